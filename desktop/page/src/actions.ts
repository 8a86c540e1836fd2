// What the page does: the three loaders, the choices of the panels, the start sequence with its
// download and dialogs, Cancel, the start-up administrator check and the progress handlers. Every
// answer is applied to the state as it stands when the answer arrives.
import { classifyDownloadError, collapseWhitespace, sameNetworkList, sameTargetList, sortTargets } from "./format";
import { confirmDialog, invokeCommand, openFileDialog } from "./platform";
import { resetStoredPreferences } from "./preferences";
import {
  applyDownloadProgress,
  applyFlashProgress,
  clearDownloadSamples,
  clearFlashSamples,
  emptyDownloadSamples,
  emptyFlashSamples,
} from "./progress";
import { CUSTOM_IMAGE, CUSTOM_SSID, HOTSPOT, deriveValues } from "./state";
import type { PageState, ResultDialogState } from "./state";
import type {
  BasicAuthConfig,
  CachedPelmorVersions,
  DownloadProgressEvent,
  DownloadVersionRequest,
  DownloadVersionResult,
  FlashProgressEvent,
  FlashTarget,
  RemoteVersion,
  StartFlashRequest,
  StartFlashResult,
  WifiScanResult,
} from "./types";

export type StatePatch = Partial<PageState> | ((state: PageState) => Partial<PageState>);

export interface PageStore {
  get(): PageState;
  set(patch: StatePatch): void;
}

export interface PageActions {
  applyResetIfAsked(): Promise<void>;
  findDefaultImage(): Promise<void>;
  refreshTargets(): Promise<void>;
  scanWifi(): Promise<void>;
  loadVersions(): Promise<void>;
  chooseImageFile(): Promise<void>;
  selectImageSource(value: string): void;
  selectWifiOption(value: string): void;
  selectTarget(device: string): void;
  runFlashSequence(options?: { skipConfirm?: boolean }): Promise<void>;
  closeCredentialsDialog(answer: BasicAuthConfig | null): void;
  cancelActive(): Promise<void>;
  checkAdministratorAtStart(isWindows: boolean): Promise<void>;
  onFlashProgress(payload: FlashProgressEvent): void;
  onDownloadProgress(payload: DownloadProgressEvent): void;
}

const CANCELED_FLASH = "Flashing canceled by user.";
const CANCELED_DOWNLOAD = "Download canceled by user.";
const FILENAME_RULE = "image filename must match `pelmor-<version>-<16 hex hash>.img`";

function errorText(error: unknown, fallback: string): string {
  return typeof error === "string" ? error : fallback;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

export function createPageActions(store: PageStore, now: () => number = Date.now): PageActions {
  let targetListingRunning = false;
  let versionsLoading: Promise<void> | null = null;
  let credentialsAnswer: ((answer: BasicAuthConfig | null) => void) | null = null;
  const flashSamples = emptyFlashSamples();
  const downloadSamples = emptyDownloadSamples();

  async function applyResetIfAsked(): Promise<void> {
    let reset: unknown;
    try {
      reset = await invokeCommand<boolean>("should_reset_preferences");
    } catch {
      return;
    }
    if (reset !== true) return;
    resetStoredPreferences();
    store.set({
      chosenImagePath: "",
      selectedTarget: "",
      customSsid: "",
      wifiBssid: "",
      downloadedSet: new Set(),
      wifiChoice: HOTSPOT,
    });
  }

  async function findDefaultImage(): Promise<void> {
    let path: unknown;
    try {
      path = await invokeCommand<string | null>("find_default_pelmor_image_path");
    } catch {
      return;
    }
    if (typeof path !== "string" || path.trim() === "") return;
    // A default stands in only for a missing image: a file chosen while the search ran stays.
    store.set((s) => (s.chosenImagePath.trim() === "" ? { imageSource: CUSTOM_IMAGE, chosenImagePath: path } : {}));
  }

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
        return {
          targetScanError: "",
          targets: sameTargetList(s.targets, sorted) ? s.targets : sorted,
          selectedTarget,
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

  function askCredentials(versionName: string): Promise<BasicAuthConfig | null> {
    return new Promise((resolve) => {
      credentialsAnswer = resolve;
      store.set({
        credentialsVersion: versionName,
        credentialsUser: "",
        credentialsPassword: "",
        showCredentialsPassword: false,
        credentialsOpen: true,
      });
    });
  }

  function closeCredentialsDialog(answer: BasicAuthConfig | null): void {
    store.set({ credentialsOpen: false, credentialsVersion: "" });
    const resolve = credentialsAnswer;
    credentialsAnswer = null;
    resolve?.(answer);
  }

  function downloadCanceled(): void {
    store.set({ statusText: "Download canceled.", speedText: "", etaText: "", progressPercent: 0 });
  }

  // The image path to flash, or null when the start must stop.
  async function prepareImage(start: PageState): Promise<string | null> {
    if (start.imageSource === CUSTOM_IMAGE || start.catalogueVersions.length === 0) {
      const path = start.chosenImagePath.trim();
      if (path !== "") return path;
      store.set({ errorLine: "Select an image file (.img, .img.gz, or .img.zip) before starting." });
      return null;
    }
    const version = start.catalogueVersions.find((v) => v.versionName === start.imageSource);
    if (version === undefined) {
      store.set({ errorLine: "Select a Pelmor version before starting." });
      return null;
    }

    clearDownloadSamples(downloadSamples);
    store.set({
      isDownloading: true,
      progressPercent: 0,
      speedText: "",
      etaText: "",
      statusText: `Downloading ${version.versionName}...`,
    });
    try {
      const request: DownloadVersionRequest = { versionName: version.versionName, url: version.url };
      if (version.requiresAuth) {
        const entered = await askCredentials(version.versionName);
        if (entered === null) {
          downloadCanceled();
          return null;
        }
        request.auth = { username: collapseWhitespace(entered.username), password: entered.password };
      }
      let result: DownloadVersionResult;
      try {
        result = await invokeCommand<DownloadVersionResult>("download_pelmor_version", { request });
      } catch (error) {
        const text = errorText(error, "Failed to download selected Pelmor version.");
        if (text === CANCELED_DOWNLOAD) {
          downloadCanceled();
          return null;
        }
        const reason = classifyDownloadError(text);
        console.error("Download failed", version.versionName, text, reason);
        const dialog: ResultDialogState = {
          title: "Download failed",
          message: `Reason: ${reason}`,
          tone: "warning",
        };
        if (text !== reason) dialog.details = text;
        store.set({ resultDialog: dialog });
        return null;
      }
      store.set((s) => {
        const downloadedSet = new Set(s.downloadedSet);
        downloadedSet.add(version.versionName);
        const resumableSet = new Set(s.resumableSet);
        resumableSet.delete(version.versionName);
        return { chosenImagePath: result.imagePath, downloadedSet, resumableSet };
      });
      return result.imagePath;
    } finally {
      store.set({ isDownloading: false });
      clearDownloadSamples(downloadSamples);
    }
  }

  function failureOutcome(text: string): { statusText: string; resultDialog: ResultDialogState | null } {
    if (text === CANCELED_FLASH) return { statusText: "Flashing canceled.", resultDialog: null };
    if (text.includes("Image integrity check failed:") || text.includes(FILENAME_RULE)) {
      return {
        statusText: "Image validation failed.",
        resultDialog: {
          title: "Image validation failed",
          message: "The selected image did not pass integrity validation. Flashing was stopped.",
          details: text,
          tone: "warning",
        },
      };
    }
    if (text.startsWith("Verification failed:")) {
      return {
        statusText: "Verification failed.",
        resultDialog: {
          title: "Verification failed",
          message: "Verification failed. The SD card cannot be used. Would you like to re-flash it now?",
          details: text,
          tone: "warning",
          primaryActionLabel: "Re-flash",
          onPrimaryAction: () => store.set({ resultDialog: null, reflashRequested: true }),
        },
      };
    }
    return {
      statusText: "Flashing failed.",
      resultDialog: { title: "Flashing failed", message: "The flashing process failed.", details: text, tone: "warning" },
    };
  }

  async function runFlashSequence(options: { skipConfirm?: boolean } = {}): Promise<void> {
    const start = store.get();
    const derived = deriveValues(start);
    store.set({ startAttempted: true, errorLine: "", etaText: "", adminNote: "", resultDialog: null });

    if (start.startupCheckPending) {
      store.set({ errorLine: "Waiting for startup permission check to complete." });
      return;
    }
    let elevated: unknown;
    try {
      elevated = await invokeCommand<boolean>("is_flash_elevated");
    } catch {
      store.set({ errorLine: "Unable to verify administrator privileges." });
      return;
    }
    if (elevated === false) {
      store.set({ adminNote: "Administrator permissions are required to flash. Please allow the Windows prompt." });
      return;
    }
    if (start.selectedTarget === "") {
      store.set({ errorLine: "Select an SD target before starting." });
      return;
    }
    if (start.wifiChoice === CUSTOM_SSID && derived.effectiveSsid === "") {
      store.set({ errorLine: "Enter a custom SSID or select hotspot mode." });
      return;
    }

    const imagePath = await prepareImage(start);
    if (imagePath === null) return;

    if (!options.skipConfirm) {
      const wifiLine = derived.isHotspot
        ? 'Wi-Fi mode: Hotspot (you will connect to "pelmor").'
        : `Wi-Fi SSID: ${derived.effectiveSsid}`;
      const message = [
        `Image: ${imagePath}`,
        `Target: ${derived.selectedTargetLabel !== "" ? derived.selectedTargetLabel : start.selectedTarget}`,
        wifiLine,
        "",
        "This operation will erase all data on the selected SD card. Continue?",
      ].join("\n");
      let confirmed = false;
      try {
        confirmed = await confirmDialog(message, {
          title: "Confirm flashing",
          kind: "warning",
          okLabel: "Start flashing",
          cancelLabel: "Cancel",
        });
      } catch {
        confirmed = false;
      }
      if (!confirmed) {
        store.set({ statusText: "Flashing canceled." });
        return;
      }
    }

    store.set({
      isFlashing: true,
      cancelRequested: false,
      progressPercent: 0,
      statusText: "Starting flash...",
      speedText: "",
    });
    const bssid = start.wifiChoice === HOTSPOT || start.wifiChoice === CUSTOM_SSID ? "" : start.wifiBssid.trim();
    const request: StartFlashRequest = {
      imagePath,
      targetDevice: start.selectedTarget,
      ssid: derived.effectiveSsid,
      password: start.wifiPassword,
      bssid: bssid !== "" ? bssid : null,
    };
    try {
      const result = await invokeCommand<StartFlashResult>("start_flash", { request });
      const hotspot = isRecord(result) && result.hotspotMode === true;
      store.set({
        progressPercent: 100,
        resultDialog: {
          title: "Flash completed",
          message: hotspot ? 'At first boot, connect to the Wi-Fi network "pelmor".' : "Done.",
        },
        statusText: "Flash completed.",
        etaText: "",
        speedText: "",
      });
    } catch (error) {
      store.set({ ...failureOutcome(errorText(error, "Flashing failed.")), etaText: "", speedText: "" });
    } finally {
      store.set({ isFlashing: false, cancelRequested: false });
      clearFlashSamples(flashSamples);
    }
  }

  async function cancelActive(): Promise<void> {
    const s = store.get();
    if (s.isDownloading) {
      store.set({ statusText: "Cancel requested..." });
      try {
        await invokeCommand("cancel_download");
      } catch {
        store.set({ statusText: "Cancel request failed." });
      }
      return;
    }
    if (s.isFlashing && !s.cancelRequested) {
      store.set({ cancelRequested: true, statusText: "Cancel requested..." });
      try {
        await invokeCommand("cancel_flash");
      } catch {
        store.set({ cancelRequested: false, statusText: "Cancel request failed." });
      }
    }
  }

  async function checkAdministratorAtStart(isWindows: boolean): Promise<void> {
    if (!isWindows) {
      store.set({ startupCheckPending: false });
      return;
    }
    try {
      if ((await invokeCommand<boolean>("is_flash_elevated")) === true) {
        store.set({ adminNote: "" });
        return;
      }
      const accepted = await confirmDialog("Flashing an SD card on Windows requires administrator permissions.", {
        title: "Administrator permissions required",
        kind: "warning",
        okLabel: "Continue",
        cancelLabel: "Cancel",
      });
      if (!accepted) {
        store.set({
          statusText: "Administrator privileges are required to start flashing.",
          adminNote: "Administrator permissions are required to flash. Click Start after granting them.",
        });
        return;
      }
      store.set({ statusText: "Requesting administrator privileges from Windows..." });
      try {
        await invokeCommand("relaunch_as_admin");
      } catch {
        store.set({
          statusText: "Administrator privileges were not granted.",
          adminNote: "Administrator permissions were not granted. Click Start and allow the Windows prompt.",
        });
      }
    } catch {
      // A failed question leaves the page as it is.
    } finally {
      store.set({ startupCheckPending: false });
    }
  }

  function onFlashProgress(payload: FlashProgressEvent): void {
    if (!isRecord(payload)) return;
    const texts = applyFlashProgress(flashSamples, payload, now(), store.get().speedText);
    store.set(texts);
  }

  function onDownloadProgress(payload: DownloadProgressEvent): void {
    if (!isRecord(payload)) return;
    store.set(applyDownloadProgress(downloadSamples, payload, now()));
  }

  return {
    applyResetIfAsked,
    findDefaultImage,
    refreshTargets,
    scanWifi,
    loadVersions,
    chooseImageFile,
    selectImageSource,
    selectWifiOption,
    selectTarget,
    runFlashSequence,
    closeCredentialsDialog,
    cancelActive,
    checkAdministratorAtStart,
    onFlashProgress,
    onDownloadProgress,
  };
}
