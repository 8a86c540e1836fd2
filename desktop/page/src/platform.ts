// The one place that knows about the shell's bridge object. Everything the page asks of the
// native side, the window or the native dialogs goes through these functions.

export interface ShellBridge {
  invoke(command: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __shell?: ShellBridge;
  }
}

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface Monitor {
  name: string | null;
  size: PhysicalSize;
  position: { x: number; y: number };
  workArea: { size: PhysicalSize; position: { x: number; y: number } };
  scaleFactor: number;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple: false;
  directory: false;
  filters: DialogFilter[];
}

export interface ConfirmOptions {
  title: string;
  kind: "info" | "warning" | "error";
  okLabel: string;
  cancelLabel: string;
}

const WINDOW_LABEL = "main";

function bridge(): ShellBridge {
  const shell = window.__shell;
  if (!shell) throw new Error("The shell bridge is not available.");
  return shell;
}

// Resolves with the command's JSON result; rejects with the command's error value.
export async function invokeCommand<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await bridge().invoke(command, args)) as T;
}

// Resolves with a function that ends the subscription.
export async function listenEvent<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return bridge().listen(event, (payload) => handler(payload as T));
}

export function getAppVersion(): Promise<string> {
  return invokeCommand<string>("plugin:app|version");
}

export async function setWindowTitle(value: string): Promise<void> {
  await invokeCommand("plugin:window|set_title", { label: WINDOW_LABEL, value });
}

export function getInnerSize(): Promise<PhysicalSize> {
  return invokeCommand<PhysicalSize>("plugin:window|inner_size", { label: WINDOW_LABEL });
}

export function getOuterSize(): Promise<PhysicalSize> {
  return invokeCommand<PhysicalSize>("plugin:window|outer_size", { label: WINDOW_LABEL });
}

export function getScaleFactor(): Promise<number> {
  return invokeCommand<number>("plugin:window|scale_factor", { label: WINDOW_LABEL });
}

export async function getCurrentMonitor(): Promise<Monitor | null> {
  return (await invokeCommand<Monitor | null>("plugin:window|current_monitor", { label: WINDOW_LABEL })) ?? null;
}

// Width and height in logical pixels.
export async function setWindowSize(width: number, height: number): Promise<void> {
  await invokeCommand("plugin:window|set_size", { label: WINDOW_LABEL, value: { width, height } });
}

// The chosen path, or null when the user cancels.
export async function openFileDialog(options: OpenDialogOptions): Promise<string | null> {
  const answer = await invokeCommand<unknown>("plugin:dialog|open", { options });
  return typeof answer === "string" ? answer : null;
}

export async function confirmDialog(message: string, options: ConfirmOptions): Promise<boolean> {
  const answer = await invokeCommand<unknown>("plugin:dialog|confirm", { message, ...options });
  return answer === true;
}
