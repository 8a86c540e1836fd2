import { act, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { deferred, installShell, network, target, version } from "./fakeShell";
import type { Deferred } from "./fakeShell";
import type { FakeShell } from "./fakeShell";
import { choose, click, errorLine, notes, renderApp, settle, startButton, statusLine, storedKeys, targetSelect, type, versionSelect, wifiSelect } from "./helpers";

const IMAGE = "/Users/me/pelmor-1.4-0123456789abcdef.img";
const CARD = target("disk6", "Card Reader", "sdCard", 31_914_983_424, 11);
const CARD_LABEL = "31.9 GB · SD card · Card Reader";
const CARD_IDENTITY = { displayName: "Card Reader", sizeBytes: 31_914_983_424, storageKind: "sdCard", arrival: 11 };

function readyShell(): FakeShell {
  return installShell()
    .answer("list_flash_targets", [CARD])
    .answer("list_wifi_networks", {
      networks: [network("home", "aa:bb:cc:dd:ee:ff", -52, 5), network("nobssid", null)],
      connectedSsid: null,
    })
    .answer("start_flash", { wifiFilePath: "/Volumes/BOOT/wifi.txt", hotspotMode: false });
}

function dialog() {
  const card = document.querySelector(".modal-backdrop");
  if (card === null) return null;
  return {
    label: card.getAttribute("aria-label"),
    symbol: card.querySelector(".modal-symbol")?.className,
    title: card.querySelector("h2")?.textContent,
    message: card.querySelector(".modal-message")?.textContent,
    details: card.querySelector("pre")?.textContent ?? null,
    buttons: Array.from(card.querySelectorAll("button")).map((b) => b.textContent),
  };
}

describe("start checks", () => {
  it.each([
    ["no target", { "pelmor.lastImagePath": IMAGE }, () => readyShell().answer("list_flash_targets", []), "Select an SD target before starting.", "select an SD target"],
    [
      "a custom SSID of blanks",
      { "pelmor.lastImagePath": IMAGE, "pelmor.lastWifiSelectedOption": "__CUSTOM__", "pelmor.lastWifiCustomSsid": "  " },
      readyShell,
      "Enter a custom SSID or select hotspot mode.",
      "enter a custom SSID or use hotspot mode",
    ],
    ["no image and no catalogue", {}, readyShell, "Select an image file (.img, .img.gz, or .img.zip) before starting.", "select an image file"],
  ])("%s: stops with the error line and then names what is missing", async (_case, stored, shellFor, error, missing) => {
    for (const [key, value] of Object.entries(stored)) window.localStorage.setItem(key, value);
    const shell = shellFor();
    await renderApp(shell);
    expect(notes()).toEqual([]);
    await click(startButton());
    expect(errorLine()).toBe(error);
    expect(notes()).toEqual([`Missing: ${missing}`]);
    expect(shell.count("start_flash")).toBe(0);
    expect(shell.count("plugin:dialog|confirm")).toBe(0);
  });

  it("a custom image chosen without a path, with catalogue versions listed, asks for an image file", async () => {
    const shell = readyShell()
      .answer("list_pelmor_versions", [version("1.4")])
      .answer("plugin:dialog|open", null);
    await renderApp(shell);
    await choose(versionSelect(), "__CUSTOM_IMAGE__");
    await click(startButton());
    expect(errorLine()).toBe("Select an image file (.img, .img.gz, or .img.zip) before starting.");
    expect(notes()).toEqual(["Missing: select an image file"]);
  });

  it("stops when administrator rights are refused or cannot be checked", async () => {
    window.localStorage.setItem("pelmor.lastImagePath", IMAGE);
    const shell = readyShell().answer("is_flash_elevated", false);
    await renderApp(shell);
    await click(startButton());
    expect(notes()).toEqual(["Administrator permissions are required to flash. Please allow the Windows prompt."]);
    shell.fail("is_flash_elevated", "boom");
    await click(startButton());
    expect(errorLine()).toBe("Unable to verify administrator privileges.");
    expect(shell.count("plugin:dialog|confirm")).toBe(0);
  });
});

describe("flashing a local image", () => {
  it.each([
    [
      "Wi-Fi mode",
      "home",
      "secret",
      "Wi-Fi SSID: home",
      { imagePath: IMAGE, targetDevice: "disk6", ssid: "home", password: "secret", bssid: "aa:bb:cc:dd:ee:ff", targetIdentity: CARD_IDENTITY },
      { wifiFilePath: "/Volumes/BOOT/wifi.txt", hotspotMode: false },
      "Done.",
    ],
    [
      "hotspot mode",
      "__HOTSPOT__",
      "kept",
      'Wi-Fi mode: Hotspot (you will connect to "pelmor").',
      { imagePath: IMAGE, targetDevice: "disk6", ssid: "", password: "kept", bssid: null, targetIdentity: CARD_IDENTITY },
      { wifiFilePath: null, hotspotMode: true },
      'At first boot, connect to the Wi-Fi network "pelmor".',
    ],
    [
      "a network without BSSID",
      "nobssid",
      "",
      "Wi-Fi SSID: nobssid",
      { imagePath: IMAGE, targetDevice: "disk6", ssid: "nobssid", password: "", bssid: null, targetIdentity: CARD_IDENTITY },
      { wifiFilePath: "/Volumes/BOOT/wifi.txt", hotspotMode: false },
      "Done.",
    ],
  ])("%s: confirms the erase, sends the request and reports completion", async (_case, choice, password, wifiLine, request, result, message) => {
    window.localStorage.setItem("pelmor.lastImagePath", `  ${IMAGE} `);
    const shell = readyShell().answer("start_flash", result);
    await renderApp(shell);
    await choose(wifiSelect(), "home");
    await type(document.getElementById("password")!, password);
    await choose(wifiSelect(), choice);
    await click(startButton());

    expect(shell.argsOf("plugin:dialog|confirm")).toEqual([
      {
        message: `Image: ${IMAGE}\nTarget: ${CARD_LABEL}\n${wifiLine}\n\nThis operation will erase all data on the selected SD card. Continue?`,
        title: "Confirm flashing",
        kind: "warning",
        okLabel: "Start flashing",
        cancelLabel: "Cancel",
      },
    ]);
    expect(shell.argsOf("start_flash")).toEqual([{ request }]);
    expect(Object.keys(shell.argsOf("start_flash")[0].request)).toEqual(["imagePath", "targetDevice", "ssid", "password", "bssid", "targetIdentity"]);
    expect(Object.keys(shell.argsOf("start_flash")[0].request.targetIdentity)).toEqual(["displayName", "sizeBytes", "storageKind", "arrival"]);
    expect(dialog()).toEqual({
      label: "Flash completed",
      symbol: "modal-symbol success",
      title: "Flash completed",
      message,
      details: null,
      buttons: ["Close"],
    });
    expect(statusLine()).toBe("Flash completed.");
    expect(document.querySelector(".progress-value")?.textContent).toBe("100%");
    expect(Object.values(storedKeys()).some((v) => v.includes("secret"))).toBe(false);

    await click(screen.getByRole("button", { name: "Close" }));
    expect(dialog()).toBeNull();
  });

  it("declining the confirmation starts nothing", async () => {
    window.localStorage.setItem("pelmor.lastImagePath", IMAGE);
    const shell = readyShell().answer("plugin:dialog|confirm", false);
    await renderApp(shell);
    await click(startButton());
    expect(statusLine()).toBe("Flashing canceled.");
    expect(shell.count("start_flash")).toBe(0);
  });

  it.each([
    ["Flashing canceled by user.", "Flashing canceled.", null],
    [
      "Image integrity check failed: expected 0123456789abcdef, got fedcba9876543210",
      "Image validation failed.",
      {
        title: "Image validation failed",
        message: "The selected image did not pass integrity validation. Flashing was stopped.",
        buttons: ["Close"],
      },
    ],
    [
      "Invalid input: image filename must match `pelmor-<version>-<16 hex hash>.img`",
      "Image validation failed.",
      {
        title: "Image validation failed",
        message: "The selected image did not pass integrity validation. Flashing was stopped.",
        buttons: ["Close"],
      },
    ],
    [
      "Verification failed: Forced verification failure for test.",
      "Verification failed.",
      {
        title: "Verification failed",
        message: "Verification failed. The SD card cannot be used. Would you like to re-flash it now?",
        buttons: ["Re-flash", "Close"],
      },
    ],
    ["I/O error: Input/output error (os error 5)", "Flashing failed.", { title: "Flashing failed", message: "The flashing process failed.", buttons: ["Close"] }],
  ])("the failure %j gives the status %j", async (error, status, shown) => {
    window.localStorage.setItem("pelmor.lastImagePath", IMAGE);
    const shell = readyShell().fail("start_flash", error);
    await renderApp(shell);
    await click(startButton());
    expect(statusLine()).toBe(status);
    expect(dialog()).toEqual(
      shown === null
        ? null
        : { label: shown.title, symbol: "modal-symbol warning", details: error, ...shown },
    );
    expect(startButton()).toBeDefined();
  });

  it("re-flashes after a failed verification without asking again", async () => {
    window.localStorage.setItem("pelmor.lastImagePath", IMAGE);
    const shell = readyShell().fail("start_flash", "Verification failed: mismatch at byte 4096");
    await renderApp(shell);
    await click(startButton());
    expect(shell.count("plugin:dialog|confirm")).toBe(1);

    shell.answer("start_flash", { wifiFilePath: null, hotspotMode: true });
    await click(screen.getByRole("button", { name: "Re-flash" }));
    expect(shell.count("start_flash")).toBe(2);
    expect(shell.count("plugin:dialog|confirm")).toBe(1);
    expect(shell.count("is_flash_elevated")).toBe(2);
    expect(dialog()?.title).toBe("Flash completed");
  });

  it("cancels a running flash once and shows the outcome", async () => {
    window.localStorage.setItem("pelmor.lastImagePath", IMAGE);
    const flash = deferred<unknown>();
    const shell = readyShell().answer("start_flash", () => flash.promise);
    await renderApp(shell);
    await click(startButton());
    expect(statusLine()).toBe("Starting flash...");
    expect(wifiSelect().disabled).toBe(true);
    const cancel = screen.getByRole("button", { name: "Cancel" });
    await click(cancel);
    expect(shell.count("cancel_flash")).toBe(1);
    expect(cancel.textContent).toBe("Canceling...");
    expect((cancel as HTMLButtonElement).disabled).toBe(true);
    expect(statusLine()).toBe("Cancel requested...");

    await act(async () => flash.reject("Flashing canceled by user."));
    await settle();
    expect(statusLine()).toBe("Flashing canceled.");
    expect(dialog()).toBeNull();
    expect(startButton()).toBeDefined();
  });

  it("lets Cancel be pressed again when the cancel request fails", async () => {
    window.localStorage.setItem("pelmor.lastImagePath", IMAGE);
    const shell = readyShell().answer("start_flash", () => new Promise(() => {}));
    shell.fail("cancel_flash", "not now");
    await renderApp(shell);
    await click(startButton());
    await click(screen.getByRole("button", { name: "Cancel" }));
    expect(statusLine()).toBe("Cancel request failed.");
    expect((screen.getByRole("button", { name: "Cancel" }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("flashing a catalogue version", () => {
  const DOWNLOADED = "/Users/me/Downloads/pelmor-2.0-0123456789abcdef.img";

  function catalogueShell(requiresAuth = false): FakeShell {
    return readyShell()
      .answer("list_pelmor_versions", [version("2.0", requiresAuth), version("1.0")])
      .answer("list_cached_pelmor_versions", { downloadedVersions: [], resumableVersions: ["2.0"] })
      .answer("download_pelmor_version", { imagePath: DOWNLOADED, alreadyDownloaded: false });
  }

  it("downloads the version, remembers it and flashes the downloaded image", async () => {
    const shell = catalogueShell();
    await renderApp(shell);
    await click(startButton());
    expect(shell.argsOf("download_pelmor_version")).toEqual([
      { request: { versionName: "2.0", url: "https://images.example/2.0.img" } },
    ]);
    expect(shell.argsOf("start_flash")[0].request.imagePath).toBe(DOWNLOADED);
    expect(shell.argsOf("plugin:dialog|confirm")[0].message.split("\n")[0]).toBe(`Image: ${DOWNLOADED}`);
    expect(versionSelect().options[0].textContent).toBe("2.0 [downloaded]");
    expect(storedKeys()).toMatchObject({ "pelmor.downloadedVersions": "2.0", "pelmor.lastImagePath": DOWNLOADED, "pelmor.lastImageSource": "2.0" });
  });

  it("asks for credentials at every start: OK waits for both fields and the user name is collapsed", async () => {
    const shell = catalogueShell(true);
    await renderApp(shell);
    await click(startButton());
    expect(statusLine()).toBe("Downloading 2.0...");
    const credentials = screen.getByRole("dialog", { name: "Credentials required" });
    expect(credentials.querySelector(".modal-message")?.textContent).toBe("Enter credentials for 2.0.");
    const ok = screen.getByRole("button", { name: "OK" }) as HTMLButtonElement;
    expect(ok.disabled).toBe(true);
    await type(document.getElementById("auth-username")!, "   ");
    await type(document.getElementById("auth-password")!, " pa ss ");
    expect(ok.disabled).toBe(true);
    await type(document.getElementById("auth-username")!, "  jane   doe ");
    expect(ok.disabled).toBe(false);
    await type(document.getElementById("auth-password")!, "");
    expect(ok.disabled).toBe(true);
    await type(document.getElementById("auth-password")!, " pa ss ");
    await click(ok);

    expect(screen.queryByRole("dialog", { name: "Credentials required" })).toBeNull();
    expect(shell.argsOf("download_pelmor_version")).toEqual([
      {
        request: {
          versionName: "2.0",
          url: "https://images.example/2.0.img",
          auth: { username: "jane doe", password: " pa ss " },
        },
      },
    ]);
    expect(shell.count("start_flash")).toBe(1);
    expect(Object.values(storedKeys()).some((v) => v.includes("jane") || v.includes("pa ss"))).toBe(false);

    // Already downloaded: asked again all the same, and Cancel stops quietly.
    await click(screen.getByRole("button", { name: "Close" }));
    await click(startButton());
    expect((document.getElementById("auth-username") as HTMLInputElement).value).toBe("");
    await click(document.querySelector<HTMLElement>(".cancel-action")!);
    expect(statusLine()).toBe("Cancel requested...");
    await click(screen.getByRole("dialog", { name: "Credentials required" }).querySelector<HTMLElement>(".dialog-actions button")!);
    expect(statusLine()).toBe("Download canceled.");
    expect(dialog()).toBeNull();
    expect(shell.count("download_pelmor_version")).toBe(1);
    // The Cancel of panel 04 pressed while the dialog was open only asked the native side.
    expect(shell.count("cancel_download")).toBe(1);
  });

  it.each([
    ["failed to download https://images.example/2.0.img: HTTP 404", "HTTP 404"],
    ["I/O error: No space left on device (os error 28)", "OS 28"],
    ["Network error: Connection refused", "CONNECTION"],
    ["quota exceeded", "quota exceeded"],
  ])("a download failing with %j shows the reason %j", async (error, reason) => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    const shell = catalogueShell().fail("download_pelmor_version", error);
    await renderApp(shell);
    await click(startButton());
    expect(dialog()).toEqual({
      label: "Download failed",
      symbol: "modal-symbol warning",
      title: "Download failed",
      message: `Reason: ${reason}`,
      details: error === reason ? null : error,
      buttons: ["Close"],
    });
    expect(consoleError).toHaveBeenCalledWith("Download failed", "2.0", error, reason);
    expect(statusLine()).toBe("Downloading 2.0...");
    expect(shell.count("start_flash")).toBe(0);
    expect(shell.count("plugin:dialog|confirm")).toBe(0);
  });

  it("cancels a running download", async () => {
    const download = deferred<unknown>();
    const shell = catalogueShell().answer("download_pelmor_version", () => download.promise);
    await renderApp(shell);
    await click(startButton());
    await act(async () => shell.emit("download-progress", { message: "Downloading Pelmor image", bytesReceived: 10, totalBytes: 100, percent: 10 }));
    expect(document.querySelector(".progress-value")?.textContent).toBe("10%");
    const cancel = screen.getByRole("button", { name: "Cancel" });
    await click(cancel);
    expect(shell.count("cancel_download")).toBe(1);
    expect(statusLine()).toBe("Cancel requested...");
    expect((cancel as HTMLButtonElement).disabled).toBe(false);

    await act(async () => download.reject("Download canceled by user."));
    await settle();
    expect(statusLine()).toBe("Download canceled.");
    expect(document.querySelector(".progress-value")?.textContent).toBe("0%");
    expect(dialog()).toBeNull();
    expect(shell.count("start_flash")).toBe(0);
  });

  it("uses the choices of the moment Start was pressed, not changes made while downloading", async () => {
    const download = deferred<unknown>();
    const shell = catalogueShell().answer("download_pelmor_version", () => download.promise);
    await renderApp(shell);
    await choose(wifiSelect(), "home");
    await click(startButton());
    await choose(wifiSelect(), "__HOTSPOT__");
    await act(async () => download.resolve({ imagePath: DOWNLOADED, alreadyDownloaded: true }));
    await settle();
    expect(shell.argsOf("start_flash")[0].request).toMatchObject({ ssid: "home", bssid: "aa:bb:cc:dd:ee:ff" });
  });
});

describe("progress display", () => {
  it("turns flash events into the status line with speed and time estimate", async () => {
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
    window.localStorage.setItem("pelmor.lastImagePath", IMAGE);
    const flash = deferred<unknown>();
    const shell = readyShell().answer("start_flash", () => flash.promise);
    await renderApp(shell);
    await click(startButton());
    const MiB = 1_048_576;
    const emit = async (ms: number, phase: string, bytesWritten: number, percent: number, message = `${phase} message`) => {
      vi.setSystemTime(ms);
      await act(async () => shell.emit("flash-progress", { phase, message, bytesWritten, totalBytes: 100 * MiB, percent }));
      return statusLine();
    };

    expect(await emit(0, "prepare", 0, 0, "Checking image")).toBe("Checking image");
    expect(await emit(100, "flash", 0, 0)).toBe("Preparing SD card...");
    expect(await emit(1000, "flash", 10 * MiB, 10)).toBe("flash message");
    expect(await emit(1400, "flash", 12 * MiB, 12)).toBe("flash message");
    expect(await emit(2000, "flash", 30 * MiB, 30)).toBe("flash message 20.0 MB/s – ETA: 4s");
    expect(await emit(3000, "flash", 100 * MiB, 100)).toBe("flash message 45.0 MB/s");
    expect(await emit(3100, "flush", 0, 100, "Flushing")).toBe("Flushing");
    expect(await emit(4000, "verify", 5 * MiB, 5)).toBe("verify message");
    expect(await emit(4400, "verify", 9 * MiB, 9)).toBe("verify message");
    expect(await emit(4600, "verify", 11 * MiB, 11)).toBe("verify message 10.0 MB/s");
    expect(document.querySelector(".progress-value")?.textContent).toBe("11%");
    expect(document.querySelector(".progress-fill")?.getAttribute("style")).toBe("width: 11%;");

    await act(async () => flash.resolve({ wifiFilePath: null, hotspotMode: true }));
    await settle();
    expect(statusLine()).toBe("Flash completed.");
  });

  it("turns download events into speed and estimate only when the size is known", async () => {
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
    const shell = readyShell()
      .answer("list_pelmor_versions", [version("2.0")])
      .answer("download_pelmor_version", () => new Promise(() => {}));
    await renderApp(shell);
    await click(startButton());
    const MiB = 1_048_576;
    const emit = async (ms: number, bytesReceived: number, totalBytes: number, percent: number) => {
      vi.setSystemTime(ms);
      await act(async () => shell.emit("download-progress", { message: "Downloading Pelmor image", bytesReceived, totalBytes, percent }));
      return statusLine();
    };
    // Resumed at 50 MiB: only the bytes since the first event count.
    expect(await emit(0, 50 * MiB, 300 * MiB, 17)).toBe("Downloading Pelmor image");
    expect(await emit(400, 60 * MiB, 300 * MiB, 20)).toBe("Downloading Pelmor image");
    expect(await emit(2000, 136.42 * MiB, 300 * MiB, 45)).toBe("Downloading Pelmor image 43.2 MB/s – ETA: 4s");
    expect(await emit(2500, 140 * MiB, 0, 0)).toBe("Downloading Pelmor image");
    expect(document.querySelector(".progress-value")?.textContent).toBe("0%");
  });

  it("says it is waiting before anything ran", async () => {
    const shell = readyShell();
    await renderApp(shell);
    expect(statusLine()).toBe("Waiting to start...");
    expect(document.querySelector("#flash-heading")?.textContent).toBe("04 Flash SD card 0%");
  });
});

describe("the disk that is flashed is the disk that was confirmed", () => {
  const DOWNLOADED = "/Users/me/Downloads/pelmor-2.0-0123456789abcdef.img";
  const STICK = target("disk7", "USB Stick", "usbStorage", 15_931_539_456);
  const STICK_LABEL = "15.9 GB · USB storage · USB Stick";
  const BACKUP = target("disk6", "Backup Drive", "usbStorage", 16_008_609_792);
  const BACKUP_LABEL = "16 GB · USB storage · Backup Drive";
  // Another card of the card's model in the same reader: only its arrival differs.
  const TWIN = target("disk6", "Card Reader", "sdCard", 31_914_983_424, 12);
  const CHANGED_ERROR = "The selected SD card changed. Select it again before starting.";
  const CHANGED_STATUS = "Flashing canceled: the SD card changed.";
  const identity = ({ displayName, sizeBytes, storageKind, arrival }: ReturnType<typeof target>) => ({ displayName, sizeBytes, storageKind, arrival });

  // The 2 s target poll, run by hand: the listing now answers `targets`.
  async function relist(shell: FakeShell, targets: ReturnType<typeof target>[]): Promise<void> {
    shell.answer("list_flash_targets", targets);
    await act(async () => void vi.advanceTimersByTime(2000));
    await settle();
  }

  type Change = (shell: FakeShell) => Promise<void>;
  const unchanged: Change = async (shell) => relist(shell, [CARD, STICK]);
  const cardGone: Change = async (shell) => relist(shell, [STICK]);
  const cardOutAndBack: Change = async (shell) => {
    await relist(shell, [STICK]);
    await relist(shell, [CARD, STICK]);
  };
  const renamedTo = (other: ReturnType<typeof target>): Change => async (shell) => relist(shell, [other, STICK]);
  const stickChosen: Change = async () => choose(targetSelect(), "disk7");
  const cardOutAndBackChosen: Change = async (shell) => {
    await cardOutAndBack(shell);
    await choose(targetSelect(), "disk6");
  };

  // A start, or a re-flash after a verification failure of a confirmed flash of CARD, with the
  // catalogue download of that start held while `during` changes things; `before` runs between the
  // failed flash and the re-flash.
  const rows: { case: string; reflash: boolean; before?: Change; during?: Change; decline?: boolean; asked: string | null; flashed: ReturnType<typeof target> | null }[] = [
    { case: "a start, the same disk listed again", reflash: false, during: unchanged, asked: CARD_LABEL, flashed: CARD },
    { case: "a start, the card gone and the selection moved to the stick", reflash: false, during: cardGone, asked: null, flashed: null },
    { case: "a start, another disk under the card's name", reflash: false, during: renamedTo(BACKUP), asked: null, flashed: null },
    { case: "a start, the name with another size", reflash: false, during: renamedTo({ ...CARD, sizeBytes: 63_864_569_856 }), asked: null, flashed: null },
    { case: "a start, the name with another kind", reflash: false, during: renamedTo({ ...CARD, storageKind: "likelySdCard" }), asked: null, flashed: null },
    { case: "a start, the name with another media name", reflash: false, during: renamedTo({ ...CARD, displayName: "Card Reader 2" }), asked: null, flashed: null },
    { case: "a start, another target chosen while downloading", reflash: false, during: stickChosen, asked: CARD_LABEL, flashed: CARD },
    { case: "a start, a card of the same model swapped in under the card's name", reflash: false, during: renamedTo(TWIN), asked: null, flashed: null },
    { case: "a re-flash of the same card", reflash: true, during: unchanged, asked: null, flashed: CARD },
    { case: "a re-flash after the card was out, the selection left on the stick", reflash: true, before: cardOutAndBack, asked: STICK_LABEL, flashed: STICK },
    { case: "a re-flash after a listing lacked the card, though it is listed again and chosen", reflash: true, before: cardOutAndBackChosen, asked: CARD_LABEL, flashed: CARD },
    { case: "a re-flash with a card of the same model swapped in", reflash: true, before: renamedTo(TWIN), asked: CARD_LABEL, flashed: TWIN },
    { case: "a re-flash with a card of the same model swapped in, declined", reflash: true, before: renamedTo(TWIN), decline: true, asked: CARD_LABEL, flashed: null },
    { case: "a re-flash with another disk under the card's name", reflash: true, before: renamedTo(BACKUP), asked: BACKUP_LABEL, flashed: BACKUP },
    { case: "a re-flash with another target chosen", reflash: true, before: stickChosen, asked: STICK_LABEL, flashed: STICK },
    { case: "a re-flash whose card is swapped while it downloads", reflash: true, during: renamedTo(BACKUP), asked: null, flashed: null },
    { case: "a re-flash with another target chosen, declined", reflash: true, before: stickChosen, decline: true, asked: STICK_LABEL, flashed: null },
  ];
  it.each(rows.map((row) => [row.case, row] as const))("%s", async (_case, { reflash, before, during, decline, asked, flashed }) => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    let held: Deferred<unknown> | null = null;
    const shell = readyShell()
      .answer("list_flash_targets", [CARD, STICK])
      .answer("list_pelmor_versions", [version("2.0")])
      .answer("download_pelmor_version", () => held?.promise ?? { imagePath: DOWNLOADED, alreadyDownloaded: true });
    await renderApp(shell);

    if (reflash) {
      shell.fail("start_flash", "Verification failed: mismatch at byte 4096");
      await click(startButton());
      expect(shell.argsOf("start_flash")[0].request).toMatchObject({ targetDevice: "disk6", targetIdentity: identity(CARD) });
      shell.answer("start_flash", { wifiFilePath: null, hotspotMode: true });
      await before?.(shell);
    }
    const confirmsBefore = shell.count("plugin:dialog|confirm");
    const flashesBefore = shell.count("start_flash");
    if (decline) shell.answer("plugin:dialog|confirm", false);

    held = deferred();
    await click(reflash ? screen.getByRole("button", { name: "Re-flash" }) : startButton());
    expect(statusLine()).toBe("Downloading 2.0...");
    await during?.(shell);
    await act(async () => held!.resolve({ imagePath: DOWNLOADED, alreadyDownloaded: true }));
    await settle();

    const questions = shell.argsOf("plugin:dialog|confirm").slice(confirmsBefore);
    expect(questions.map((q) => q.message.split("\n")[1])).toEqual(asked === null ? [] : [`Target: ${asked}`]);
    const requests = shell.argsOf("start_flash").slice(flashesBefore).map((a) => a.request);
    expect(requests.map((r) => [r.targetDevice, r.targetIdentity])).toEqual(flashed === null ? [] : [[flashed.device, identity(flashed)]]);
    if (flashed !== null) {
      expect(statusLine()).toBe("Flash completed.");
      expect(errorLine()).toBeNull();
    } else if (decline) {
      expect(statusLine()).toBe("Flashing canceled.");
      expect(errorLine()).toBeNull();
    } else {
      expect(statusLine()).toBe(CHANGED_STATUS);
      expect(errorLine()).toBe(CHANGED_ERROR);
    }
  });

  it("a target that is not listed at the press ends the start before any download", async () => {
    window.localStorage.setItem("pelmor.lastTargetDevice", "disk6");
    const shell = readyShell()
      .fail("list_flash_targets", "Failed to run `diskutil list -plist`: busy")
      .answer("list_pelmor_versions", [version("2.0")])
      .answer("download_pelmor_version", { imagePath: DOWNLOADED, alreadyDownloaded: true });
    await renderApp(shell);
    await click(startButton());
    expect(errorLine()).toBe(CHANGED_ERROR);
    expect(statusLine()).toBe(CHANGED_STATUS);
    expect(shell.count("download_pelmor_version")).toBe(0);
    expect(shell.count("plugin:dialog|confirm")).toBe(0);
    expect(shell.count("start_flash")).toBe(0);
  });

  it.each([
    ["the administrator check", "is_flash_elevated", true],
    ["the question", "plugin:dialog|confirm", true],
  ])("a second press while %s is pending starts nothing", async (_case, command, answer) => {
    window.localStorage.setItem("pelmor.lastImagePath", IMAGE);
    const pending = deferred<unknown>();
    const shell = readyShell().answer(command, () => pending.promise);
    await renderApp(shell);
    await click(startButton());
    const callsAfterFirst = shell.calls.length;
    await click(startButton());
    expect(shell.calls.slice(callsAfterFirst).map((c) => c.command)).not.toContain(command);
    expect(shell.count("is_flash_elevated")).toBe(1);

    await act(async () => pending.resolve(answer));
    await settle();
    expect(shell.count("plugin:dialog|confirm")).toBe(1);
    expect(shell.count("start_flash")).toBe(1);
    expect(statusLine()).toBe("Flash completed.");

    // Once that start has ended, a press starts again.
    shell.answer(command, answer);
    await click(screen.getByRole("button", { name: "Close" }));
    await click(startButton());
    expect(shell.count("plugin:dialog|confirm")).toBe(2);
    expect(shell.count("start_flash")).toBe(2);
  });
});
