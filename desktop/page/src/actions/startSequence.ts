// "Start flashing" and what follows it: the checks, the download of a catalogue version, the
// erase confirmation, the flash and its outcome; Cancel; and the two progress events, whose speed
// and time samples the sequence clears when a download or a flash ends.
//
// A device name may stand for another disk by the time the question is asked (macOS gives a freed
// name to the next disk that appears, and cards of one model share name and size), so the target
// is kept as the listing showed it at the press, arrival included, checked against the listing
// before the question, and sent with the request.
import { classifyDownloadError, collapseWhitespace, sameTarget } from "../format";
import { confirmDialog, invokeCommand } from "../platform";
import {
  applyDownloadProgress,
  applyFlashProgress,
  clearDownloadSamples,
  clearFlashSamples,
  emptyDownloadSamples,
  emptyFlashSamples,
} from "../progress";
import { CUSTOM_IMAGE, CUSTOM_SSID, HOTSPOT, deriveValues } from "../state";
import type { PageState, ResultDialogState } from "../state";
import type {
  DownloadProgressEvent,
  DownloadVersionRequest,
  DownloadVersionResult,
  FlashProgressEvent,
  FlashTarget,
  StartFlashRequest,
  StartFlashResult,
} from "../types";
import type { CredentialsActions } from "./credentials";
import { errorText, isRecord } from "./store";
import type { PageStore } from "./store";

export interface StartSequenceActions {
  runFlashSequence(options?: { skipConfirm?: boolean }): Promise<void>;
  cancelActive(): Promise<void>;
  onFlashProgress(payload: FlashProgressEvent): void;
  onDownloadProgress(payload: DownloadProgressEvent): void;
}

const CANCELED_FLASH = "Flashing canceled by user.";
const CANCELED_DOWNLOAD = "Download canceled by user.";
const FILENAME_RULE = "image filename must match `pelmor-<version>-<16 hex hash>.img`";
const TARGET_CHANGED = "The selected SD card changed. Select it again before starting.";

export function createStartSequence(
  store: PageStore,
  credentials: Pick<CredentialsActions, "askCredentials">,
  now: () => number,
): StartSequenceActions {
  const flashSamples = emptyFlashSamples();
  const downloadSamples = emptyDownloadSamples();
  // True from a press until that start has ended.
  let startRunning = false;

  function targetChanged(): void {
    store.set({
      errorLine: TARGET_CHANGED,
      statusText: "Flashing canceled: the SD card changed.",
      speedText: "",
      etaText: "",
    });
  }

  // True when the listing as it stands now still shows `target` under its device.
  function stillListed(target: FlashTarget): boolean {
    const now = store.get().targets.find((t) => t.device === target.device);
    return now !== undefined && sameTarget(now, target);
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
        const entered = await credentials.askCredentials(version.versionName);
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

  // A press while a start runs (its checks, its download or its question) does nothing.
  async function runFlashSequence(options: { skipConfirm?: boolean } = {}): Promise<void> {
    if (startRunning) return;
    startRunning = true;
    try {
      await runStart(options.skipConfirm === true);
    } finally {
      startRunning = false;
    }
  }

  async function runStart(reflash: boolean): Promise<void> {
    const start = store.get();
    const derived = deriveValues(start);
    const target = start.targets.find((t) => t.device === start.selectedTarget);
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
    if (target === undefined) {
      targetChanged();
      return;
    }
    if (start.wifiChoice === CUSTOM_SSID && derived.effectiveSsid === "") {
      store.set({ errorLine: "Enter a custom SSID or select hotspot mode." });
      return;
    }

    const imagePath = await prepareImage(start);
    if (imagePath === null) return;

    // The download may have taken minutes while the listing went on.
    if (!stillListed(target)) {
      targetChanged();
      return;
    }
    const flashed = store.get().flashedTarget;
    if (!reflash || flashed === null || !sameTarget(flashed, target)) {
      const wifiLine = derived.isHotspot
        ? 'Wi-Fi mode: Hotspot (you will connect to "pelmor").'
        : `Wi-Fi SSID: ${derived.effectiveSsid}`;
      const message = [
        `Image: ${imagePath}`,
        `Target: ${derived.selectedTargetLabel}`,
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
      targetIdentity: {
        displayName: target.displayName,
        sizeBytes: target.sizeBytes,
        storageKind: target.storageKind,
        arrival: target.arrival,
      },
    };
    store.set({ flashedTarget: target });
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

  function onFlashProgress(payload: FlashProgressEvent): void {
    if (!isRecord(payload)) return;
    const texts = applyFlashProgress(flashSamples, payload, now(), store.get().speedText);
    store.set(texts);
  }

  function onDownloadProgress(payload: DownloadProgressEvent): void {
    if (!isRecord(payload)) return;
    store.set(applyDownloadProgress(downloadSamples, payload, now()));
  }

  return { runFlashSequence, cancelActive, onFlashProgress, onDownloadProgress };
}
