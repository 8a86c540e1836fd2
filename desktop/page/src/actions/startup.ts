// What the page asks once it has started: whether to forget the stored choices, the image lying
// beside the program, and (on Windows only) whether it may flash.
import { confirmDialog, invokeCommand } from "../platform";
import { resetStoredPreferences } from "../preferences";
import { CUSTOM_IMAGE, HOTSPOT } from "../state";
import type { PageStore } from "./store";

export interface StartupActions {
  applyResetIfAsked(): Promise<void>;
  findDefaultImage(): Promise<void>;
  checkAdministratorAtStart(isWindows: boolean): Promise<void>;
}

export function createStartupActions(store: PageStore): StartupActions {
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

  return { applyResetIfAsked, findDefaultImage, checkAdministratorAtStart };
}
