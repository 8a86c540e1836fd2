import { act, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { deferred, installShell, network, target, version } from "./fakeShell";
import { choose, click, errorLine, optionTexts, renderApp, settle, storedKeys, targetSelect, type, versionSelect, wifiSelect } from "./helpers";

describe("panel 01: image source", () => {
  it("lists versions with their cache state and asks for the cache state of each", async () => {
    const shell = installShell()
      .answer("list_pelmor_versions", [version("3.0", true), version("2.0"), version("1.0")])
      .answer("list_cached_pelmor_versions", { downloadedVersions: ["2.0"], resumableVersions: ["3.0"] });
    await renderApp(shell);
    expect(optionTexts(versionSelect())).toEqual(["3.0 [resumable]", "2.0 [downloaded]", "1.0", "Custom image file..."]);
    expect(versionSelect().value).toBe("3.0");
    expect(shell.argsOf("list_cached_pelmor_versions")).toEqual([
      {
        requests: [
          { versionName: "3.0", url: "https://images.example/3.0.img" },
          { versionName: "2.0", url: "https://images.example/2.0.img" },
          { versionName: "1.0", url: "https://images.example/1.0.img" },
        ],
      },
    ]);
    expect(window.localStorage.getItem("pelmor.downloadedVersions")).toBe("2.0");
    expect(screen.queryByRole("button", { name: "Browse..." })).toBeNull();
  });

  it("shows the loading option while the catalogue is asked for and keeps a stored version", async () => {
    window.localStorage.setItem("pelmor.lastImageSource", "2.0");
    const versions = deferred<unknown>();
    const shell = installShell().answer("list_pelmor_versions", () => versions.promise);
    await renderApp(shell);
    expect(optionTexts(versionSelect())).toEqual(["Checking online version information...", "Custom image file..."]);
    expect(versionSelect().disabled).toBe(true);
    expect(versionSelect().getAttribute("aria-busy")).toBe("true");
    await act(async () => versions.resolve([version("3.0"), version("2.0")]));
    await settle();
    expect(versionSelect().value).toBe("2.0");
    expect(versionSelect().disabled).toBe(false);
  });

  it("warns when the catalogue cannot be read and leaves only the custom image option", async () => {
    window.localStorage.setItem("pelmor.lastImageSource", "2.0");
    const shell = installShell().fail("list_cached_pelmor_versions", "Network error: offline");
    shell.answer("list_pelmor_versions", [version("2.0")]);
    await renderApp(shell);
    expect(document.querySelector(".versions-warning")?.textContent).toBe("Unable to retrieve version information right now.");
    expect(optionTexts(versionSelect())).toEqual(["Select image source...", "Custom image file..."]);
    expect(versionSelect().value).toBe("");
    expect(window.localStorage.getItem("pelmor.lastImageSource")).toBeNull();
  });

  it("offers the file dialog for a custom image and keeps the path it gives", async () => {
    const shell = installShell()
      .answer("list_pelmor_versions", [version("2.0")])
      .answer("plugin:dialog|open", "/Users/me/Downloads/pelmor-2.0-0123456789abcdef.img.zip");
    await renderApp(shell);
    await choose(versionSelect(), "__CUSTOM_IMAGE__");
    await settle();
    expect(shell.argsOf("plugin:dialog|open")).toEqual([
      { options: { multiple: false, directory: false, filters: [{ name: "Pelmor image", extensions: ["img", "gz", "zip"] }] } },
    ]);
    expect(optionTexts(versionSelect())).toEqual(["2.0", "Custom: pelmor-2.0-0123456789abcdef.img.zip"]);
    const browse = screen.getByRole("button", { name: "Browse..." });
    expect(browse.title).toBe("/Users/me/Downloads/pelmor-2.0-0123456789abcdef.img.zip");
    expect(versionSelect().title).toBe("/Users/me/Downloads/pelmor-2.0-0123456789abcdef.img.zip");

    // Cancelling the dialog changes nothing.
    shell.answer("plugin:dialog|open", null);
    await click(browse);
    expect(window.localStorage.getItem("pelmor.lastImagePath")).toBe("/Users/me/Downloads/pelmor-2.0-0123456789abcdef.img.zip");
  });
});

describe("panel 02: targets", () => {
  it("orders targets, follows a vanished disk and disables an empty list", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    window.localStorage.setItem("pelmor.lastTargetDevice", "disk9");
    const shell = installShell().answer("list_flash_targets", [
      target("disk4", "bravo", "otherStorage", 0),
      target("disk5", "Alpha", "otherStorage", 8_000_000_000),
      target("disk6", "Reader", "likelySdCard", 31_914_983_424),
    ]);
    await renderApp(shell);
    expect(optionTexts(targetSelect())).toEqual([
      "31.9 GB · Likely SD card · Reader",
      "8 GB · Storage · Alpha",
      "Capacity unavailable · Storage · bravo",
    ]);
    // A stored target that is not attached is replaced by the first listed one.
    expect(targetSelect().value).toBe("disk6");
    expect(targetSelect().title).toBe("31.9 GB · Likely SD card · Reader");
    await choose(targetSelect(), "disk5");
    expect(window.localStorage.getItem("pelmor.lastTargetDevice")).toBe("disk5");

    shell.answer("list_flash_targets", [target("disk4", "bravo", "otherStorage", 0), target("disk6", "Reader", "likelySdCard")]);
    await act(async () => void vi.advanceTimersByTime(2000));
    await settle();
    expect(targetSelect().value).toBe("disk6");

    shell.answer("list_flash_targets", []);
    await act(async () => void vi.advanceTimersByTime(2000));
    await settle();
    expect(optionTexts(targetSelect())).toEqual(["No storage device detected (auto-refreshing...)"]);
    expect(targetSelect().disabled).toBe(true);
    expect(window.localStorage.getItem("pelmor.lastTargetDevice")).toBeNull();
  });

  it("shows a failed listing under the panel until a listing succeeds, keeping the list", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const shell = installShell().answer("list_flash_targets", [target("disk6", "Reader")]);
    await renderApp(shell);
    const panelError = () => document.querySelector("#target-heading ~ .panel-body .error")?.textContent ?? null;

    shell.fail("list_flash_targets", "Failed to run `diskutil list -plist`: busy");
    await act(async () => void vi.advanceTimersByTime(2000));
    await settle();
    expect(panelError()).toBe("Failed to run `diskutil list -plist`: busy");
    expect(targetSelect().value).toBe("disk6");

    shell.fail("list_flash_targets", { unexpected: true });
    await act(async () => void vi.advanceTimersByTime(2000));
    await settle();
    expect(panelError()).toBe("Failed to list flash targets.");

    shell.answer("list_flash_targets", [target("disk6", "Reader")]);
    await act(async () => void vi.advanceTimersByTime(2000));
    await settle();
    expect(panelError()).toBeNull();
  });
});

describe("panel 03: Wi-Fi", () => {
  it("lists networks after the hotspot option and follows the chosen network's BSSID", async () => {
    const shell = installShell().answer("list_wifi_networks", {
      // A BSSID with blanks around it is stored trimmed.
      networks: [network("home", " aa:aa ", -52, 5), network("cafe", null, null, 2.4)],
      connectedSsid: "home",
    });
    await renderApp(shell);
    expect(optionTexts(wifiSelect())).toEqual(["Hotspot mode (no Wi-Fi config)", "[5] home (-52 dBm)", "[2.4] cafe", "Custom SSID..."]);
    const password = document.getElementById("password") as HTMLInputElement;
    expect(password.disabled).toBe(true);
    expect(password.placeholder).toBe("Not needed in hotspot mode");

    await choose(wifiSelect(), "home");
    expect(window.localStorage.getItem("pelmor.lastWifiBssid")).toBe("aa:aa");
    expect(password.placeholder).toBe("Wi-Fi password");
    await type(password, "secret pass");
    await choose(wifiSelect(), "__HOTSPOT__");
    expect(password.value).toBe("");
    expect(window.localStorage.getItem("pelmor.lastWifiBssid")).toBeNull();
    await choose(wifiSelect(), "cafe");
    expect(password.value).toBe("secret pass");

    const toggle = screen.getByRole("button", { name: "Show password" });
    expect(password.type).toBe("password");
    await click(toggle);
    expect(password.type).toBe("text");
    expect(toggle.title).toBe("Hide password");
    expect(Object.values(storedKeys()).some((v) => v.includes("secret"))).toBe(false);
  });

  it("turns a vanished network into a custom SSID and stores a typed SSID trimmed", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    window.localStorage.setItem("pelmor.lastWifiSelectedOption", "office");
    window.localStorage.setItem("pelmor.lastWifiBssid", "bb:bb");
    const scan = deferred<unknown>();
    const shell = installShell().answer("list_wifi_networks", () => scan.promise);
    await renderApp(shell);
    // Restored before the first scan: shown as saved.
    expect(wifiSelect().selectedOptions[0].textContent).toBe("office (saved)");
    expect(wifiSelect().disabled).toBe(true);

    await act(async () => scan.resolve({ networks: [network("home")], connectedSsid: null }));
    await settle();
    expect(wifiSelect().value).toBe("__CUSTOM__");
    const custom = document.getElementById("custom-ssid") as HTMLInputElement;
    expect(custom.value).toBe("office");
    expect(storedKeys()).toMatchObject({ "pelmor.lastWifiSelectedOption": "__CUSTOM__", "pelmor.lastWifiCustomSsid": "office" });
    expect(window.localStorage.getItem("pelmor.lastWifiBssid")).toBeNull();

    await type(custom, "  my  net  ");
    expect(window.localStorage.getItem("pelmor.lastWifiCustomSsid")).toBe("my  net");
  });

  it("on the first scan picks the stored custom SSID when it is visible", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    window.localStorage.setItem("pelmor.lastWifiSelectedOption", "__HOTSPOT__");
    window.localStorage.setItem("pelmor.lastWifiCustomSsid", "home");
    const shell = installShell().answer("list_wifi_networks", { networks: [network("home", "cc:cc")], connectedSsid: null });
    await renderApp(shell);
    expect(wifiSelect().value).toBe("home");
    // Its BSSID follows with the next scan.
    expect(window.localStorage.getItem("pelmor.lastWifiBssid")).toBeNull();
    await act(async () => void vi.advanceTimersByTime(5000));
    await settle();
    expect(window.localStorage.getItem("pelmor.lastWifiBssid")).toBe("cc:cc");
  });

  it("shows a failed scan in the error line until the next scan begins", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const shell = installShell().fail("list_wifi_networks", "Wi-Fi interface not found");
    await renderApp(shell);
    expect(errorLine()).toBe("Wi-Fi interface not found");
    expect(document.querySelector(".target-refresh-indicator.is-refreshing")).toBeNull();
    const scan = deferred<unknown>();
    shell.answer("list_wifi_networks", () => scan.promise);
    await act(async () => void vi.advanceTimersByTime(5000));
    expect(errorLine()).toBeNull();
    const indicator = document.querySelector("#wifi-heading ~ .panel-body .target-refresh-indicator")!;
    expect(indicator.className).toBe("target-refresh-indicator is-refreshing");
    expect(indicator.getAttribute("title")).toBe("Refreshing Wi-Fi list");
    await act(async () => scan.reject(42));
    await settle();
    expect(errorLine()).toBe("Failed to scan Wi-Fi networks.");
    expect(indicator.getAttribute("title")).toBe("Wi-Fi list idle");
  });
});
