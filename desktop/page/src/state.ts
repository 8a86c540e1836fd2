// The page's state: its items with their initial values, and the values derived from them.
import { formatTargetLabel } from "./format";
import {
  PREF_DOWNLOADED_VERSIONS,
  PREF_IMAGE_PATH,
  PREF_IMAGE_SOURCE,
  PREF_LEGACY_WIFI_SSID,
  PREF_TARGET_DEVICE,
  PREF_WIFI_BSSID,
  PREF_WIFI_CUSTOM_SSID,
  PREF_WIFI_OPTION,
  parseVersionList,
  readPreference,
} from "./preferences";
import type { FlashTarget, RemoteVersion, WifiNetwork } from "./types";

export const HOTSPOT = "__HOTSPOT__";
export const CUSTOM_SSID = "__CUSTOM__";
export const CUSTOM_IMAGE = "__CUSTOM_IMAGE__";

export const DISPLAY_NAME = "Pelmor Zodizer";

export interface ResultDialogState {
  title: string;
  message: string;
  details?: string;
  tone?: "warning";
  primaryActionLabel?: string;
  onPrimaryAction?: () => void;
}

export interface PageState {
  chosenImagePath: string;
  imageSource: string;
  targets: FlashTarget[];
  selectedTarget: string;
  // The target of the last flash that was started, as listed at its press: a re-flash asks
  // nothing only for this disk. Dropped for good by the first listing that does not show it.
  flashedTarget: FlashTarget | null;
  targetScanError: string;
  wifiNetworks: WifiNetwork[];
  wifiChoice: string;
  customSsid: string;
  wifiBssid: string;
  wifiPassword: string;
  showWifiPassword: boolean;
  firstScanDone: boolean;
  wifiScanning: boolean;
  catalogueVersions: RemoteVersion[];
  versionsLoading: boolean;
  versionsFailed: boolean;
  versionsLoaded: boolean;
  downloadedSet: ReadonlySet<string>;
  resumableSet: ReadonlySet<string>;
  progressPercent: number;
  statusText: string;
  speedText: string;
  etaText: string;
  resultDialog: ResultDialogState | null;
  errorLine: string;
  adminNote: string;
  isDownloading: boolean;
  isFlashing: boolean;
  cancelRequested: boolean;
  startAttempted: boolean;
  reflashRequested: boolean;
  startupCheckPending: boolean;
  credentialsOpen: boolean;
  credentialsVersion: string;
  credentialsUser: string;
  credentialsPassword: string;
  showCredentialsPassword: boolean;
}

export function initialPageState(): PageState {
  const imagePath = readPreference(PREF_IMAGE_PATH);
  const legacySsid = readPreference(PREF_LEGACY_WIFI_SSID);
  return {
    chosenImagePath: imagePath,
    imageSource: readPreference(PREF_IMAGE_SOURCE) || (imagePath !== "" ? CUSTOM_IMAGE : ""),
    targets: [],
    selectedTarget: readPreference(PREF_TARGET_DEVICE),
    flashedTarget: null,
    targetScanError: "",
    wifiNetworks: [],
    wifiChoice: readPreference(PREF_WIFI_OPTION) || legacySsid || HOTSPOT,
    customSsid: readPreference(PREF_WIFI_CUSTOM_SSID) || legacySsid,
    wifiBssid: readPreference(PREF_WIFI_BSSID),
    wifiPassword: "",
    showWifiPassword: false,
    firstScanDone: false,
    wifiScanning: false,
    catalogueVersions: [],
    versionsLoading: false,
    versionsFailed: false,
    versionsLoaded: false,
    downloadedSet: parseVersionList(readPreference(PREF_DOWNLOADED_VERSIONS)),
    resumableSet: new Set(),
    progressPercent: 0,
    statusText: "",
    speedText: "",
    etaText: "",
    resultDialog: null,
    errorLine: "",
    adminNote: "",
    isDownloading: false,
    isFlashing: false,
    cancelRequested: false,
    startAttempted: false,
    reflashRequested: false,
    startupCheckPending: true,
    credentialsOpen: false,
    credentialsVersion: "",
    credentialsUser: "",
    credentialsPassword: "",
    showCredentialsPassword: false,
  };
}

// The named fields of the state: what a panel that shows only those is given.
export function pickState<K extends keyof PageState>(s: PageState, keys: readonly K[]): Pick<PageState, K> {
  const slice = {} as Pick<PageState, K>;
  for (const key of keys) slice[key] = s[key];
  return slice;
}

export interface DerivedValues {
  selectedTargetLabel: string;
  effectiveSsid: string;
  isHotspot: boolean;
  showSavedOption: boolean;
  missingHint: string;
}

export function deriveValues(s: PageState): DerivedValues {
  const selected = s.targets.find((t) => t.device === s.selectedTarget);
  const effectiveSsid =
    s.wifiChoice === HOTSPOT ? "" : s.wifiChoice === CUSTOM_SSID ? s.customSsid.trim() : s.wifiChoice;
  const showSavedOption =
    s.wifiChoice !== HOTSPOT &&
    s.wifiChoice !== CUSTOM_SSID &&
    !s.wifiNetworks.some((n) => n.ssid === s.wifiChoice);

  let missingHint = "";
  if (s.catalogueVersions.length > 0) {
    if (s.imageSource === "") missingHint = "select a Pelmor version";
    else if (s.imageSource === CUSTOM_IMAGE && s.chosenImagePath === "") missingHint = "select an image file";
  } else if (s.chosenImagePath === "") {
    missingHint = "select an image file";
  }
  if (missingHint === "") {
    if (s.selectedTarget === "") missingHint = "select an SD target";
    else if (s.wifiChoice === CUSTOM_SSID && effectiveSsid === "")
      missingHint = "enter a custom SSID or use hotspot mode";
  }

  return {
    selectedTargetLabel: selected ? formatTargetLabel(selected) : "",
    effectiveSsid,
    isHotspot: effectiveSsid === "",
    showSavedOption,
    missingHint,
  };
}
