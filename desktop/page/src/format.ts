// Pure text and list rules of the page: option labels, target order, list equality, progress
// texts and the short reason of a failed download.
import type { FlashTarget, StorageKind, WifiNetwork } from "./types";

export const STORAGE_KIND_LABELS: Record<StorageKind, string> = {
  sdCard: "SD card",
  likelySdCard: "Likely SD card",
  mmcCard: "MMC card",
  usbStorage: "USB storage",
  otherStorage: "Storage",
};

const SIZE_UNITS = ["B", "kB", "MB", "GB", "TB"];

function storageKindLabel(kind: StorageKind): string {
  return STORAGE_KIND_LABELS[kind] ?? STORAGE_KIND_LABELS.otherStorage;
}

export function formatTargetLabel(target: FlashTarget): string {
  const tail = `${storageKindLabel(target.storageKind)} · ${target.displayName}`;
  const size = target.sizeBytes;
  if (typeof size !== "number" || !Number.isFinite(size) || size <= 0) {
    return `Capacity unavailable · ${tail}`;
  }
  let value = size;
  let unit = 0;
  while (value >= 1000 && unit < SIZE_UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const number = new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 }).format(value);
  return `${number} ${SIZE_UNITS[unit]} · ${tail}`;
}

export function formatNetworkLabel(network: WifiNetwork): string {
  let label = "";
  if (typeof network.bandGhz === "number") {
    const band = network.bandGhz;
    label += `[${band < 3 ? band.toFixed(1) : band.toFixed(0)}] `;
  }
  label += network.ssid;
  if (typeof network.signalDbm === "number") label += ` (${network.signalDbm} dBm)`;
  return label;
}

function kindRank(kind: StorageKind): number {
  if (kind === "sdCard") return 0;
  if (kind === "likelySdCard") return 1;
  return 2;
}

// SD cards first, then likely SD cards, then the rest; by name within a group, ignoring case and
// accents. Sorts a copy; the sort is stable.
export function sortTargets(targets: readonly FlashTarget[]): FlashTarget[] {
  const collator = new Intl.Collator(undefined, { sensitivity: "base" });
  return [...targets].sort(
    (a, b) =>
      kindRank(a.storageKind) - kindRank(b.storageKind) || collator.compare(a.displayName, b.displayName),
  );
}

// The same device standing for the same arrival of a disk with the same name, size and kind.
// Name, size and kind alone do not tell two cards of one model apart; the arrival does.
export function sameTarget(a: FlashTarget, b: FlashTarget): boolean {
  return (
    a.device === b.device &&
    a.displayName === b.displayName &&
    a.sizeBytes === b.sizeBytes &&
    a.storageKind === b.storageKind &&
    a.arrival === b.arrival
  );
}

export function sameTargetList(a: readonly FlashTarget[], b: readonly FlashTarget[]): boolean {
  return a.length === b.length && a.every((t, i) => sameTarget(t, b[i]));
}

// Missing values (null or absent) count as equal to each other.
function sameOptional<T>(a: T | null | undefined, b: T | null | undefined): boolean {
  return (a ?? null) === (b ?? null);
}

export function sameNetworkList(a: readonly WifiNetwork[], b: readonly WifiNetwork[]): boolean {
  return (
    a.length === b.length &&
    a.every(
      (n, i) =>
        n.ssid === b[i].ssid &&
        sameOptional(n.signalDbm, b[i].signalDbm) &&
        sameOptional(n.bssid, b[i].bssid) &&
        sameOptional(n.bandGhz, b[i].bandGhz),
    )
  );
}

export function formatSpeed(bytesPerSecond: number): string {
  const v = bytesPerSecond / 1_048_576;
  const digits = v >= 100 ? 0 : v >= 10 ? 1 : 2;
  return `${v.toFixed(digits)} MB/s`;
}

export function formatDuration(seconds: number): string {
  const rounded = Number.isFinite(seconds) ? Math.floor(seconds + 0.5) : 0;
  const t = Math.max(0, rounded);
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const r = t % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  if (h > 0) return `${h}h ${two(m)}m`;
  if (m > 0) return `${m}m ${two(r)}s`;
  return `${r}s`;
}

export function composeStatusLine(status: string, speed: string, estimate: string): string {
  const s = status.trim();
  const v = speed.trim();
  const e = estimate.trim();
  if (s === "") return "";
  if (v !== "" && e !== "") return `${s} ${v} – ${e}`;
  if (v !== "") return `${s} ${v}`;
  if (e !== "") return `${s} ${e}`;
  return s;
}

export function collapseWhitespace(text: string): string {
  return text.replace(/\s+/g, " ").trim();
}

const MAX_REASON_LENGTH = 120;

export function classifyDownloadError(text: string): string {
  const http = /HTTP\s+(\d{3})/i.exec(text);
  if (http) return `HTTP ${http[1]}`;
  const os = /os error\s+(\d+)/i.exec(text);
  if (os) return `OS ${os[1]}`;
  const lower = text.toLowerCase();
  const has = (...words: string[]) => words.some((w) => lower.includes(w));
  if (has("timed out", "timeout")) return "TIMEOUT";
  if (has("dns", "name or service not known", "failed to lookup")) return "DNS";
  if (has("connection refused", "connection reset", "connection aborted")) return "CONNECTION";
  if (has("network")) return "NETWORK";
  if (has("ssl", "tls", "certificate")) return "TLS";
  const collapsed = collapseWhitespace(text);
  if (collapsed === "") return "E_DOWNLOAD";
  const characters = Array.from(collapsed);
  if (characters.length > MAX_REASON_LENGTH) return `${characters.slice(0, MAX_REASON_LENGTH).join("")}...`;
  return collapsed;
}

// The last part of a path, split at "/" and "\".
export function baseName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1];
}
