// Records that cross the command bridge, as the native side writes and reads them.

export type StorageKind = "sdCard" | "likelySdCard" | "mmcCard" | "usbStorage" | "otherStorage";

export interface FlashTarget {
  device: string;
  displayName: string;
  sizeBytes: number;
  storageKind: StorageKind;
  // Numbers each arrival of a whole disk during the program's run: a disk that left and came
  // back, or another disk that took the device name, has a new number.
  arrival: number;
}

// What the erase question showed of a target: the native side writes only when the device still
// stands for that arrival of a disk with these values.
export interface TargetIdentity {
  displayName: string;
  sizeBytes: number;
  storageKind: StorageKind;
  arrival: number;
}

export interface WifiNetwork {
  ssid: string;
  signalDbm: number | null;
  bssid: string | null;
  bandGhz: number | null;
}

export interface WifiScanResult {
  networks: WifiNetwork[];
  connectedSsid: string | null;
}

export interface RemoteVersion {
  versionName: string;
  url: string;
  requiresAuth: boolean;
}

export interface CachedPelmorVersions {
  downloadedVersions: string[];
  resumableVersions: string[];
}

export interface BasicAuthConfig {
  username: string;
  password: string;
}

export interface DownloadVersionRequest {
  versionName: string;
  url: string;
  auth?: BasicAuthConfig;
}

export interface DownloadVersionResult {
  imagePath: string;
  alreadyDownloaded: boolean;
}

export interface StartFlashRequest {
  imagePath: string;
  targetDevice: string;
  ssid: string;
  password: string;
  bssid: string | null;
  targetIdentity: TargetIdentity;
}

export interface StartFlashResult {
  wifiFilePath: string | null;
  hotspotMode: boolean;
}

export interface FlashProgressEvent {
  phase: string;
  message: string;
  bytesWritten: number;
  totalBytes: number;
  percent: number;
}

export interface DownloadProgressEvent {
  message: string;
  bytesReceived: number;
  totalBytes: number;
  percent: number;
}
