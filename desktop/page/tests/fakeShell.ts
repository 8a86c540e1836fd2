// A stand-in for the shell's bridge object: records every call, answers per test and fires events.
import type { ShellBridge } from "../src/platform";
import type { FlashTarget, RemoteVersion, WifiNetwork } from "../src/types";

type Handler = (args: any) => unknown;

export interface Call {
  command: string;
  args: any;
}

export class FakeShell implements ShellBridge {
  calls: Call[] = [];
  private answers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor() {
    this.answer("should_reset_preferences", false);
    this.answer("plugin:app|version", "1.2.1");
    this.answer("plugin:window|set_title", null);
    this.answer("plugin:window|inner_size", { width: 600, height: 660 });
    this.answer("plugin:window|outer_size", { width: 600, height: 688 });
    this.answer("plugin:window|scale_factor", 1);
    this.answer("plugin:window|current_monitor", null);
    this.answer("plugin:window|set_size", null);
    this.answer("list_flash_targets", []);
    this.answer("list_wifi_networks", { networks: [], connectedSsid: null });
    this.answer("find_default_pelmor_image_path", null);
    this.answer("list_pelmor_versions", []);
    this.answer("list_cached_pelmor_versions", { downloadedVersions: [], resumableVersions: [] });
    this.answer("is_flash_elevated", true);
    this.answer("plugin:dialog|confirm", true);
    this.answer("cancel_flash", null);
    this.answer("cancel_download", null);
  }

  // Answers `command` with a value, or with what a function of the arguments gives (a returned
  // Promise is awaited, a thrown or rejected value is the command's error).
  answer(command: string, value: unknown): this {
    this.answers.set(command, typeof value === "function" ? (value as Handler) : () => value);
    return this;
  }

  fail(command: string, error: unknown): this {
    this.answers.set(command, () => Promise.reject(error));
    return this;
  }

  invoke = (command: string, args: unknown): Promise<unknown> => {
    this.calls.push({ command, args });
    const handler = this.answers.get(command);
    if (handler === undefined) return Promise.reject(`Command ${command} not found`);
    try {
      return Promise.resolve(handler(args));
    } catch (error) {
      return Promise.reject(error);
    }
  };

  listen = async (event: string, handler: (payload: unknown) => void): Promise<() => void> => {
    let set = this.listeners.get(event);
    if (set === undefined) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  };

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  argsOf(command: string): any[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  count(command: string): number {
    return this.argsOf(command).length;
  }
}

export function installShell(): FakeShell {
  const shell = new FakeShell();
  window.__shell = shell;
  return shell;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Each call without `arrival` stands for a disk that has just arrived: it gets a number no other
// call gets (counted from 1000, clear of the small numbers a test gives).
let nextArrival = 1000;

export function target(
  device: string,
  displayName: string,
  storageKind: FlashTarget["storageKind"] = "sdCard",
  sizeBytes = 31_914_983_424,
  arrival = nextArrival++,
): FlashTarget {
  return { device, displayName, sizeBytes, storageKind, arrival };
}

export function network(ssid: string, bssid: string | null = null, signalDbm: number | null = -50, bandGhz: number | null = 5): WifiNetwork {
  return { ssid, signalDbm, bssid, bandGhz };
}

export function version(versionName: string, requiresAuth = false): RemoteVersion {
  return { versionName, url: `https://images.example/${versionName}.img`, requiresAuth };
}
