// The user's last choices, kept in the web view's local storage. Passwords are never stored.

export const PREF_IMAGE_PATH = "pelmor.lastImagePath";
export const PREF_IMAGE_SOURCE = "pelmor.lastImageSource";
export const PREF_DOWNLOADED_VERSIONS = "pelmor.downloadedVersions";
export const PREF_TARGET_DEVICE = "pelmor.lastTargetDevice";
export const PREF_WIFI_OPTION = "pelmor.lastWifiSelectedOption";
export const PREF_WIFI_CUSTOM_SSID = "pelmor.lastWifiCustomSsid";
export const PREF_WIFI_BSSID = "pelmor.lastWifiBssid";
// An older single key: read as a fall-back, never written, removed by a reset.
export const PREF_LEGACY_WIFI_SSID = "pelmor.lastWifiSsid";

const RESET_ORDER = [
  PREF_IMAGE_PATH,
  PREF_IMAGE_SOURCE,
  PREF_DOWNLOADED_VERSIONS,
  PREF_TARGET_DEVICE,
  PREF_WIFI_OPTION,
  PREF_WIFI_CUSTOM_SSID,
  PREF_WIFI_BSSID,
  PREF_LEGACY_WIFI_SSID,
];

// The stored text, or "" when the key is missing or storage cannot be used.
export function readPreference(key: string): string {
  try {
    return window.localStorage.getItem(key) ?? "";
  } catch {
    return "";
  }
}

// A value that is blank after trimming removes the key; any other is stored as given.
export function writePreference(key: string, value: string): void {
  try {
    if (value.trim() === "") window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // Storage that cannot be written leaves the page running on its state in memory.
  }
}

export function resetStoredPreferences(): void {
  try {
    for (const key of RESET_ORDER) window.localStorage.removeItem(key);
  } catch {
    // A failing removal stops at that key; the page goes on.
  }
}

export function parseVersionList(text: string): Set<string> {
  return new Set(
    text
      .split(",")
      .map((name) => name.trim())
      .filter((name) => name !== ""),
  );
}

// Sorted by UTF-16 code units and joined by ",".
export function serializeVersionList(names: ReadonlySet<string>): string {
  return [...names].sort().join(",");
}
