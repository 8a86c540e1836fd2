// The three loaders that fill panels 01 to 03 and the choices made in those panels.
import { sameNetworkList, sameTarget, sameTargetList, sortTargets } from "../format";
import { invokeCommand, openFileDialog } from "../platform";
import { CUSTOM_IMAGE, CUSTOM_SSID, HOTSPOT } from "../state";
import type { PageState } from "../state";
import type { CachedPelmorVersions, FlashTarget, RemoteVersion, WifiScanResult } from "../types";
import { errorText, isRecord } from "./store";
import type { PageStore } from "./store";

export interface ListingActions {
  refreshTargets(): Promise<void>;
  scanWifi(): Promise<void>;
  loadVersions(): Promise<void>;
  chooseImageFile(): Promise<void>;
  selectImageSource(value: string): void;
  selectWifiOption(value: string): void;
  selectTarget(device: string): void;
}

export function createListingActions(store: PageStore): ListingActions {
  let targetListingRunning = false;
  let versionsLoading: Promise<void> | null = null;

  async function refreshTargets(): Promise<void> {
    if (targetListingRunning) return;
    targetListingRunning = true;
    try {
      const answer = await invokeCommand<FlashTarget[]>("list_flash_targets");
      if (!Array.isArray(answer)) throw new Error("target list is not a list");
      const sorted = sortTargets(answer);
      store.set((s) => {
        let selectedTarget = s.selectedTarget;
        if (sorted.length === 0) selectedTarget = "";
        else if (!sorted.some((t) => t.device === selectedTarget)) selectedTarget = sorted[0].device;
        // Once the flashed disk is missing from a listing, a re-flash asks again even if that
        // arrival shows up later.
        const flashed = s.flashedTarget;
        return {
          targetScanError: "",
          targets: sameTargetList(s.targets, sorted) ? s.targets : sorted,
          selectedTarget,
          flashedTarget: flashed !== null && sorted.some((t) => sameTarget(t, flashed)) ? flashed : null,
        };
      });
    } catch (error) {
      store.set({ targetScanError: errorText(error, "Failed to list flash targets.") });
    } finally {
      targetListingRunning = false;
    }
  }

  async function scanWifi(): Promise<void> {
    store.set({ wifiScanning: true, errorLine: "" });
    try {
      const answer = await invokeCommand<WifiScanResult>("list_wifi_networks");
      if (!isRecord(answer) || !Array.isArray(answer.networks)) throw new Error("scan result has no networks");
      const networks = answer.networks;
      store.set((s) => {
        const choice = s.wifiChoice;
        const patch: Partial<PageState> = {
          wifiNetworks: sameNetworkList(s.wifiNetworks, networks) ? s.wifiNetworks : networks,
        };
        if (!s.firstScanDone) {
          const stored = s.customSsid.trim();
          if ((choice === HOTSPOT || choice === CUSTOM_SSID) && stored !== "" && networks.some((n) => n.ssid === stored)) {
            patch.wifiChoice = stored;
          }
          patch.firstScanDone = true;
        }
        if (choice !== HOTSPOT && choice !== CUSTOM_SSID) {
          const network = networks.find((n) => n.ssid === choice);
          if (network === undefined) {
            patch.wifiBssid = "";
            patch.customSsid = choice;
            patch.wifiChoice = CUSTOM_SSID;
          } else {
            patch.wifiBssid = network.bssid ?? "";
          }
        }
        return patch;
      });
    } catch (error) {
      store.set({ errorLine: errorText(error, "Failed to scan Wi-Fi networks.") });
    } finally {
      store.set({ wifiScanning: false });
    }
  }

  async function runVersionLoading(): Promise<void> {
    store.set({ versionsLoading: true });
    try {
      const versions = await invokeCommand<RemoteVersion[]>("list_pelmor_versions");
      if (!Array.isArray(versions)) throw new Error("version list is not a list");
      const requests = versions.map((v) => ({ versionName: v.versionName, url: v.url }));
      const cached = await invokeCommand<CachedPelmorVersions>("list_cached_pelmor_versions", { requests });
      if (!isRecord(cached)) throw new Error("cached versions missing");
      store.set((s) => ({
        versionsFailed: false,
        catalogueVersions: versions,
        downloadedSet: new Set(cached.downloadedVersions ?? []),
        resumableSet: new Set(cached.resumableVersions ?? []),
        imageSource:
          s.imageSource === CUSTOM_IMAGE || versions.some((v) => v.versionName === s.imageSource)
            ? s.imageSource
            : (versions[0]?.versionName ?? ""),
      }));
    } catch {
      store.set((s) => ({
        versionsFailed: true,
        catalogueVersions: [],
        resumableSet: new Set(),
        imageSource: s.imageSource === CUSTOM_IMAGE ? s.imageSource : "",
      }));
    } finally {
      store.set({ versionsLoading: false, versionsLoaded: true });
    }
  }

  // Loads once per page life; a second call answers the same outcome.
  function loadVersions(): Promise<void> {
    versionsLoading ??= runVersionLoading();
    return versionsLoading;
  }

  async function chooseImageFile(): Promise<void> {
    let path: string | null;
    try {
      path = await openFileDialog({
        multiple: false,
        directory: false,
        filters: [{ name: "Pelmor image", extensions: ["img", "gz", "zip"] }],
      });
    } catch {
      return;
    }
    if (path !== null) store.set({ imageSource: CUSTOM_IMAGE, chosenImagePath: path });
  }

  function selectImageSource(value: string): void {
    store.set({ imageSource: value });
    if (value === CUSTOM_IMAGE) void chooseImageFile();
  }

  function selectWifiOption(value: string): void {
    store.set((s) => {
      if (value === HOTSPOT || value === CUSTOM_SSID) return { wifiChoice: value, wifiBssid: "" };
      const network = s.wifiNetworks.find((n) => n.ssid === value);
      return { wifiChoice: value, wifiBssid: network?.bssid ?? "" };
    });
  }

  function selectTarget(device: string): void {
    store.set({ selectedTarget: device });
  }

  return {
    refreshTargets,
    scanWifi,
    loadVersions,
    chooseImageFile,
    selectImageSource,
    selectWifiOption,
    selectTarget,
  };
}
