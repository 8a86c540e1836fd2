import { act } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { deferred, installShell, network, target, version } from "./fakeShell";
import { choose, optionTexts, renderApp, settle, storedKeys, targetSelect, versionSelect, wifiSelect } from "./helpers";

const DEFAULT_IMAGE = "/Applications/pelmor-2.0-0123456789abcdef.img";
const CHOSEN_IMAGE = "/Users/me/pelmor-1.0-fedcba9876543210.img.zip";

describe("start-up", () => {
  it("asks its start-up questions in order and titles the window", async () => {
    const shell = installShell();
    await renderApp(shell);
    expect(shell.calls.slice(0, 6).map((c) => c.command)).toEqual([
      "should_reset_preferences",
      "plugin:app|version",
      "list_flash_targets",
      "list_wifi_networks",
      "find_default_pelmor_image_path",
      "list_pelmor_versions",
    ]);
    expect(document.title).toBe("Pelmor Zodizer v1.2.1");
    expect(shell.argsOf("plugin:window|set_title")).toEqual([{ label: "main", value: "Pelmor Zodizer v1.2.1" }]);
    expect(shell.listenerCount("flash-progress")).toBe(1);
    expect(shell.listenerCount("download-progress")).toBe(1);
    // A first start with nothing stored stores only the Wi-Fi choice.
    expect(storedKeys()).toEqual({ "pelmor.lastWifiSelectedOption": "__HOTSPOT__" });
    // An empty catalogue and no image: nothing is selected, only a custom file can be.
    expect(optionTexts(versionSelect())).toEqual(["Select image source...", "Custom image file..."]);
    expect(versionSelect().options[0].disabled).toBe(true);
    expect(versionSelect().value).toBe("");
  });

  it("keeps the configured window title when the version cannot be read", async () => {
    const shell = installShell().fail("plugin:app|version", "no version");
    await renderApp(shell);
    expect(document.title).toBe("Pelmor Zodizer");
    expect(shell.count("plugin:window|set_title")).toBe(0);
  });

  it("starts with the stored choices and writes them back under the new keys", async () => {
    window.localStorage.setItem("pelmor.lastImagePath", "/Users/me/pelmor-1.0-0123456789abcdef.img");
    window.localStorage.setItem("pelmor.lastTargetDevice", "disk7");
    window.localStorage.setItem("pelmor.lastWifiSsid", "home");
    window.localStorage.setItem("pelmor.downloadedVersions", " 2.0 ,, 1.0,");
    const shell = installShell()
      .answer("list_flash_targets", [target("disk6", "Reader A"), target("disk7", "Reader B")])
      .answer("list_wifi_networks", { networks: [network("home", "aa:bb:cc:dd:ee:ff")], connectedSsid: null })
      .fail("list_pelmor_versions", "Network error: offline");
    await renderApp(shell);

    expect(versionSelect().value).toBe("__CUSTOM_IMAGE__");
    expect(optionTexts(versionSelect())).toEqual(["Select image source...", "Custom: pelmor-1.0-0123456789abcdef.img"]);
    expect(targetSelect().value).toBe("disk7");
    expect(wifiSelect().value).toBe("home");
    expect(shell.count("find_default_pelmor_image_path")).toBe(0);
    expect(storedKeys()).toEqual({
      "pelmor.lastImagePath": "/Users/me/pelmor-1.0-0123456789abcdef.img",
      "pelmor.lastImageSource": "__CUSTOM_IMAGE__",
      "pelmor.lastTargetDevice": "disk7",
      "pelmor.lastWifiSsid": "home",
      "pelmor.lastWifiSelectedOption": "home",
      "pelmor.lastWifiCustomSsid": "home",
      "pelmor.lastWifiBssid": "aa:bb:cc:dd:ee:ff",
      "pelmor.downloadedVersions": "1.0,2.0",
    });
  });

  it("with --reset forgets every stored choice and falls back to hotspot mode", async () => {
    const stored = {
      "pelmor.lastImagePath": "/img/pelmor-1.0-0123456789abcdef.img",
      "pelmor.lastImageSource": "__CUSTOM_IMAGE__",
      "pelmor.downloadedVersions": "1.0",
      "pelmor.lastTargetDevice": "disk6",
      "pelmor.lastWifiSelectedOption": "home",
      "pelmor.lastWifiCustomSsid": "home",
      "pelmor.lastWifiBssid": "aa:bb",
      "pelmor.lastWifiSsid": "home",
    };
    for (const [key, value] of Object.entries(stored)) window.localStorage.setItem(key, value);
    const shell = installShell()
      .answer("should_reset_preferences", true)
      .answer("list_wifi_networks", { networks: [network("home", "aa:bb")], connectedSsid: null });
    await renderApp(shell);

    expect(storedKeys()).toEqual({ "pelmor.lastWifiSelectedOption": "__HOTSPOT__" });
    expect(wifiSelect().value).toBe("__HOTSPOT__");
    expect(wifiSelect().selectedOptions[0].textContent).toBe("Hotspot mode (no Wi-Fi config)");
    // The emptied image path starts the default-image search.
    expect(shell.count("find_default_pelmor_image_path")).toBe(1);
  });

  it("runs on its state in memory when local storage cannot be used", async () => {
    window.localStorage.setItem("pelmor.lastTargetDevice", "disk7");
    vi.spyOn(window, "localStorage", "get").mockImplementation(() => {
      throw new Error("storage disabled");
    });
    const shell = installShell().answer("list_flash_targets", [target("disk6", "Reader A"), target("disk7", "Reader B")]);
    await renderApp(shell);
    expect(targetSelect().value).toBe("disk6");
    expect(wifiSelect().value).toBe("__HOTSPOT__");
  });

  it("selects a default image found beside the program even when catalogue versions are listed", async () => {
    const shell = installShell()
      .answer("find_default_pelmor_image_path", "/Applications/pelmor-2.0-0123456789abcdef.img.gz")
      .answer("list_pelmor_versions", [version("2.0"), version("1.0")]);
    await renderApp(shell);
    expect(versionSelect().value).toBe("__CUSTOM_IMAGE__");
    expect(optionTexts(versionSelect())).toEqual(["2.0", "1.0", "Custom: pelmor-2.0-0123456789abcdef.img.gz"]);
    expect(window.localStorage.getItem("pelmor.lastImagePath")).toBe("/Applications/pelmor-2.0-0123456789abcdef.img.gz");
  });

  it.each([
    ["after the versions: the default image is still selected", null, "__CUSTOM_IMAGE__", DEFAULT_IMAGE],
    ["after the user chose a file: the chosen file stays", CHOSEN_IMAGE, "__CUSTOM_IMAGE__", CHOSEN_IMAGE],
  ])("a default-image answer arriving %s", async (_case, chosen, source, path) => {
    const found = deferred<unknown>();
    const shell = installShell()
      .answer("find_default_pelmor_image_path", () => found.promise)
      .answer("list_pelmor_versions", [version("2.0")])
      .answer("plugin:dialog|open", chosen);
    await renderApp(shell);
    expect(versionSelect().value).toBe("2.0");
    if (chosen !== null) {
      await choose(versionSelect(), "__CUSTOM_IMAGE__");
      await settle();
    }
    await act(async () => found.resolve(DEFAULT_IMAGE));
    await settle();
    expect(versionSelect().value).toBe(source);
    expect(window.localStorage.getItem("pelmor.lastImagePath")).toBe(path);
  });

  it("pauses both polls while a flash runs and resumes them after it", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    window.localStorage.setItem("pelmor.lastImagePath", "/img/pelmor-1.0-0123456789abcdef.img");
    let finishFlash!: (value: unknown) => void;
    const shell = installShell()
      .answer("list_flash_targets", [target("disk6", "Reader")])
      .answer("start_flash", () => new Promise((resolve) => (finishFlash = resolve)));
    const { getByRole } = await renderApp(shell);

    await act(async () => void vi.advanceTimersByTime(2000));
    expect(shell.count("list_flash_targets")).toBe(2);
    await act(async () => void vi.advanceTimersByTime(3000));
    expect(shell.count("list_wifi_networks")).toBe(2);

    await act(async () => getByRole("button", { name: "Start flashing" }).click());
    await settle();
    expect(shell.count("start_flash")).toBe(1);
    const targetsBefore = shell.count("list_flash_targets");
    const scansBefore = shell.count("list_wifi_networks");
    await act(async () => void vi.advanceTimersByTime(20_000));
    expect(shell.count("list_flash_targets")).toBe(targetsBefore);
    expect(shell.count("list_wifi_networks")).toBe(scansBefore);

    await act(async () => finishFlash({ wifiFilePath: null, hotspotMode: true }));
    await settle();
    await act(async () => void vi.advanceTimersByTime(2000));
    expect(shell.count("list_flash_targets")).toBe(targetsBefore + 1);
    expect(shell.count("list_wifi_networks")).toBe(scansBefore);
    await act(async () => void vi.advanceTimersByTime(3000));
    expect(shell.count("list_wifi_networks")).toBe(scansBefore + 1);
  });

  it("never runs two target listings or two scans at once", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    let answerTargets!: (value: unknown) => void;
    const shell = installShell().answer("list_flash_targets", () => new Promise((resolve) => (answerTargets = resolve)));
    shell.answer("list_wifi_networks", () => new Promise(() => {}));
    await renderApp(shell);
    await act(async () => void vi.advanceTimersByTime(12_000));
    expect(shell.count("list_flash_targets")).toBe(1);
    expect(shell.count("list_wifi_networks")).toBe(1);
    await act(async () => answerTargets([]));
    await act(async () => void vi.advanceTimersByTime(2000));
    expect(shell.count("list_flash_targets")).toBe(2);
  });

  it("unsubscribes from the progress events when the page goes away", async () => {
    const shell = installShell();
    const view = await renderApp(shell);
    view.unmount();
    expect(shell.listenerCount("flash-progress")).toBe(0);
    expect(shell.listenerCount("download-progress")).toBe(0);
  });
});

describe("fitting the window to the form", () => {
  const FRAME = 28;

  function layout(formHeight: number, viewportHeight: number) {
    Object.defineProperty(window, "innerHeight", { value: viewportHeight, configurable: true });
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const height = this.classList.contains("app-shell") ? formHeight : 0;
      return { x: 0, y: 0, top: 0, left: 0, right: 0, bottom: height, width: 600, height, toJSON: () => ({}) } as DOMRect;
    });
  }

  function monitor(workAreaHeight: number) {
    return {
      name: "Built-in",
      size: { width: 3000, height: workAreaHeight + 100 },
      position: { x: 0, y: 0 },
      workArea: { size: { width: 3000, height: workAreaHeight }, position: { x: 0, y: 50 } },
      scaleFactor: 2,
    };
  }

  it.each([
    // [case, form height, viewport height, inner height (logical), work area (physical) or none, new size]
    ["a tall screen gives the form's height", 700.2, 660, 660, monitor(2000), { width: 600, height: 701 }],
    ["inner area above the page is added", 700, 640, 660, monitor(2000), { width: 600, height: 720 }],
    ["a low work area limits it to the area less the frame", 800, 660, 660, monitor(1400), { width: 600, height: 700 - FRAME }],
    ["no monitor: the window may become lower", 500, 660, 660, null, { width: 600, height: 500 }],
    ["no monitor: never higher", 900, 660, 660, null, null],
    ["one pixel or less is not corrected", 661, 660, 660, monitor(2000), null],
  ])("%s", async (_case, formHeight, viewport, innerHeight, shownMonitor, expected) => {
    layout(formHeight, viewport);
    const shell = installShell()
      .answer("plugin:window|scale_factor", 2)
      .answer("plugin:window|inner_size", { width: 1200, height: innerHeight * 2 })
      .answer("plugin:window|outer_size", { width: 1200, height: (innerHeight + FRAME) * 2 })
      .answer("plugin:window|current_monitor", shownMonitor);
    await renderApp(shell);
    expect(shell.argsOf("plugin:window|set_size")).toEqual(expected === null ? [] : [{ label: "main", value: expected }]);
  });

  it("warns on the console and changes nothing when the window cannot be measured", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const shell = installShell().fail("plugin:window|scale_factor", "refused");
    await renderApp(shell);
    expect(warn).toHaveBeenCalledWith("Could not fit the initial window to the form:", "refused");
    expect(shell.count("plugin:window|set_size")).toBe(0);
  });
});
