import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { createPageActions } from "./actions";
import type { PageActions, PageStore, StatePatch } from "./actions";
import { CredentialsDialog } from "./components/CredentialsDialog";
import { FLASH_PANEL_FIELDS, FlashPanel } from "./components/FlashPanel";
import { IMAGE_PANEL_FIELDS, ImagePanel } from "./components/ImagePanel";
import { ResultDialog } from "./components/ResultDialog";
import { StartupGate } from "./components/StartupGate";
import { TargetPanel } from "./components/TargetPanel";
import { WIFI_PANEL_FIELDS, WifiPanel } from "./components/WifiPanel";
import { BrandIcon } from "./components/icons";
import { getAppVersion, listenEvent, setWindowTitle } from "./platform";
import type { DownloadProgressEvent, FlashProgressEvent } from "./types";
import {
  PREF_DOWNLOADED_VERSIONS,
  PREF_IMAGE_PATH,
  PREF_IMAGE_SOURCE,
  PREF_TARGET_DEVICE,
  PREF_WIFI_BSSID,
  PREF_WIFI_CUSTOM_SSID,
  PREF_WIFI_OPTION,
  serializeVersionList,
  writePreference,
} from "./preferences";
import { DISPLAY_NAME, deriveValues, initialPageState, pickState } from "./state";
import type { PageState } from "./state";
import { fitWindowToForm } from "./windowFit";

export const IS_WINDOWS = typeof navigator !== "undefined" && navigator.userAgent.toLowerCase().includes("windows");

const TARGET_POLL_MS = 2000;
const WIFI_POLL_MS = 5000;

// True when the web view draws its own reveal control in password fields.
function detectNativePasswordReveal(): boolean {
  try {
    return typeof CSS !== "undefined" && typeof CSS.supports === "function" && CSS.supports("selector(input::-ms-reveal)");
  } catch {
    return false;
  }
}

// Holds the page state in a ref as well, so that every answer and event is applied to the state
// as it stands when it arrives, not as it stood when the call was made.
function usePageStore(): [PageState, PageStore] {
  const [state, setState] = useState(initialPageState);
  const current = useRef(state);
  const store = useRef<PageStore | null>(null);
  if (store.current === null) {
    store.current = {
      get: () => current.current,
      set: (patch: StatePatch) => {
        const changes = typeof patch === "function" ? patch(current.current) : patch;
        current.current = { ...current.current, ...changes };
        setState(current.current);
      },
    };
  }
  return [state, store.current];
}

export function ZavazorApp() {
  const [state, store] = usePageStore();
  const actionsRef = useRef<PageActions | null>(null);
  actionsRef.current ??= createPageActions(store);
  const actions = actionsRef.current;
  const nativePasswordReveal = useRef(detectNativePasswordReveal()).current;
  const fitStarted = useRef(false);
  const gone = useRef(false);

  const derived = deriveValues(state);
  const imagePathBlank = state.chosenImagePath.trim() === "";
  const showForm = !(IS_WINDOWS && state.startupCheckPending);

  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  // 1. Reset.
  useEffect(() => {
    void actions.applyResetIfAsked();
  }, []);

  // 2. Title.
  useEffect(() => {
    getAppVersion().then(
      (version) => {
        const title = `${DISPLAY_NAME} v${version}`;
        document.title = title;
        setWindowTitle(title).catch(() => {});
      },
      () => {
        document.title = DISPLAY_NAME;
      },
    );
  }, []);

  // 3. First listings.
  useEffect(() => {
    void actions.refreshTargets();
    void actions.scanWifi();
  }, []);

  // 4. Default image, whenever the image path is blank.
  useEffect(() => {
    if (imagePathBlank) void actions.findDefaultImage();
  }, [imagePathBlank]);

  // 5. Target polling, paused while a flash runs.
  useEffect(() => {
    if (state.isFlashing) return;
    const timer = setInterval(() => void actions.refreshTargets(), TARGET_POLL_MS);
    return () => clearInterval(timer);
  }, [state.isFlashing]);

  // 6. Wi-Fi polling: restarted whenever a scan begins or ends, so the next scan follows 5 s
  // after the previous one ended; paused while a flash runs.
  useEffect(() => {
    if (state.isFlashing) return;
    const timer = setInterval(() => {
      if (!store.get().wifiScanning) void actions.scanWifi();
    }, WIFI_POLL_MS);
    return () => clearInterval(timer);
  }, [state.wifiScanning, state.isFlashing]);

  // 7. Versions.
  useEffect(() => {
    void actions.loadVersions();
  }, []);

  // 8. Administrator check (Windows only).
  useEffect(() => {
    void actions.checkAdministratorAtStart(IS_WINDOWS);
  }, []);

  // 9. Window fit, once, when the form is first shown.
  useEffect(() => {
    if (!showForm || fitStarted.current) return;
    fitStarted.current = true;
    void fitWindowToForm(() => gone.current);
  }, [showForm]);

  // 10. Progress events.
  useEffect(() => {
    let disposed = false;
    const unsubscribes: Array<() => void> = [];
    const subscribe = <T,>(event: string, handler: (payload: T) => void) => {
      listenEvent<T>(event, handler).then(
        (unsubscribe) => {
          if (disposed) unsubscribe();
          else unsubscribes.push(unsubscribe);
        },
        (error) => console.warn(`Could not subscribe to ${event}:`, error),
      );
    };
    subscribe<FlashProgressEvent>("flash-progress", actions.onFlashProgress);
    subscribe<DownloadProgressEvent>("download-progress", actions.onDownloadProgress);
    return () => {
      disposed = true;
      for (const unsubscribe of unsubscribes) unsubscribe();
    };
  }, []);

  // 11. Stored preferences, written at start and after every change.
  useEffect(() => writePreference(PREF_IMAGE_PATH, state.chosenImagePath), [state.chosenImagePath]);
  useEffect(() => writePreference(PREF_IMAGE_SOURCE, state.imageSource), [state.imageSource]);
  useEffect(
    () => writePreference(PREF_DOWNLOADED_VERSIONS, serializeVersionList(state.downloadedSet)),
    [state.downloadedSet],
  );
  useEffect(() => writePreference(PREF_TARGET_DEVICE, state.selectedTarget), [state.selectedTarget]);
  useEffect(() => writePreference(PREF_WIFI_OPTION, state.wifiChoice), [state.wifiChoice]);
  useEffect(() => writePreference(PREF_WIFI_CUSTOM_SSID, state.customSsid.trim()), [state.customSsid]);
  useEffect(() => writePreference(PREF_WIFI_BSSID, state.wifiBssid.trim()), [state.wifiBssid]);

  // Re-flash as soon as it is asked for and no flash runs.
  useEffect(() => {
    if (state.reflashRequested && !state.isFlashing) {
      store.set({ reflashRequested: false });
      void actions.runFlashSequence({ skipConfirm: true });
    }
  }, [state.reflashRequested, state.isFlashing]);

  // The panels' handlers keep their identity across draws, so that a memoised panel is drawn
  // again only when what it shows changes.
  const onTargetChange = useCallback((device: string) => actions.selectTarget(device), []);
  const onBrowse = useCallback(() => void actions.chooseImageFile(), []);
  const onCustomSsid = useCallback((value: string) => store.set({ customSsid: value }), []);
  const onWifiPassword = useCallback((value: string) => store.set({ wifiPassword: value }), []);
  const onToggleWifiPassword = useCallback(
    () => store.set((s) => ({ showWifiPassword: !s.showWifiPassword })),
    [],
  );
  const onStart = useCallback(() => void actions.runFlashSequence(), []);
  const onCancel = useCallback(() => void actions.cancelActive(), []);

  if (!showForm) return <StartupGate statusText={state.statusText} />;

  return (
    <main class="app-shell">
      <header class="hero">
        <div class="hero-brand">
          <BrandIcon />
          <h1 class="hero-title">
            {"Pelmor "}
            <span class="hero-title-accent">Zodizer</span>
          </h1>
        </div>
        <p class="hero-caption">SD card installer</p>
      </header>
      <ImagePanel
        {...pickState(state, IMAGE_PANEL_FIELDS)}
        onSelectSource={actions.selectImageSource}
        onBrowse={onBrowse}
      />
      <TargetPanel
        targets={state.targets}
        selectedTarget={state.selectedTarget}
        selectedTargetLabel={derived.selectedTargetLabel}
        targetScanError={state.targetScanError}
        isFlashing={state.isFlashing}
        onTargetChange={onTargetChange}
      />
      <WifiPanel
        {...pickState(state, WIFI_PANEL_FIELDS)}
        showSavedOption={derived.showSavedOption}
        nativeReveal={nativePasswordReveal}
        onSelectOption={actions.selectWifiOption}
        onCustomSsid={onCustomSsid}
        onPassword={onWifiPassword}
        onTogglePassword={onToggleWifiPassword}
      />
      <FlashPanel
        {...pickState(state, FLASH_PANEL_FIELDS)}
        missingHint={derived.missingHint}
        onStart={onStart}
        onCancel={onCancel}
      />
      {state.credentialsOpen && (
        <CredentialsDialog
          versionName={state.credentialsVersion}
          username={state.credentialsUser}
          password={state.credentialsPassword}
          showPassword={state.showCredentialsPassword}
          nativeReveal={nativePasswordReveal}
          onUsername={(value) => store.set({ credentialsUser: value })}
          onPassword={(value) => store.set({ credentialsPassword: value })}
          onTogglePassword={() => store.set((s) => ({ showCredentialsPassword: !s.showCredentialsPassword }))}
          onCancel={() => actions.closeCredentialsDialog(null)}
          onConfirm={() =>
            actions.closeCredentialsDialog({ username: state.credentialsUser, password: state.credentialsPassword })
          }
        />
      )}
      {state.resultDialog !== null && (
        <ResultDialog dialog={state.resultDialog} onClose={() => store.set({ resultDialog: null })} />
      )}
    </main>
  );
}
