import { act, fireEvent, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { deferred, installShell, target, version } from "./fakeShell";
import type { FakeShell } from "./fakeShell";
import { renderApp, settle, startButton, statusLine, type } from "./helpers";

// The in-page dialogs hold the keyboard while they are open: the backdrop covers the form, so no
// key may reach a control under it.

const IMAGE = "/Users/me/pelmor-1.4-0123456789abcdef.img";

function shellWithCard(): FakeShell {
  return installShell().answer("list_flash_targets", [target("disk6", "Card Reader")]);
}

function focused(): string {
  const element = document.activeElement;
  if (element === null || element === document.body) return "(nothing)";
  if (element.id !== "") return `#${element.id}`;
  return element.getAttribute("aria-label") ?? element.textContent ?? element.tagName;
}

// A key as the web view delivers it: to the focused element, bubbling. Tab moves nothing by itself
// here (the dialogs move the focus); a button that gets an Enter nobody prevented is pressed, as a
// browser does.
async function press(key: string, shiftKey = false): Promise<void> {
  await act(async () => {
    const element = document.activeElement ?? document.body;
    const unhandled = fireEvent.keyDown(element, { key, shiftKey });
    if (unhandled && key === "Enter" && element instanceof HTMLButtonElement && !element.disabled) element.click();
  });
  await settle();
}

async function tabs(count: number, shiftKey = false): Promise<string[]> {
  const seen: string[] = [];
  for (let i = 0; i < count; i += 1) {
    await press("Tab", shiftKey);
    seen.push(focused());
  }
  return seen;
}

async function startFromKeyboard(): Promise<void> {
  startButton().focus();
  await press("Enter");
}

describe("the result dialog", () => {
  it("takes the focus on Close, keeps it there and gives it back to Start, which Enter does not press again", async () => {
    window.localStorage.setItem("pelmor.lastImagePath", IMAGE);
    const shell = shellWithCard();
    await renderApp(shell);
    await startFromKeyboard();
    expect(screen.getByRole("dialog", { name: "Flashing failed" })).toBeDefined();
    expect(shell.count("start_flash")).toBe(1);
    expect(focused()).toBe("Close");

    expect(await tabs(2)).toEqual(["Close", "Close"]);
    expect(await tabs(2, true)).toEqual(["Close", "Close"]);

    await press("Enter");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(startButton());
    expect(shell.count("plugin:dialog|confirm")).toBe(1);
    expect(shell.count("start_flash")).toBe(1);
  });

  it("starts on the primary button, cycles between its two buttons and pulls stray focus back", async () => {
    window.localStorage.setItem("pelmor.lastImagePath", IMAGE);
    const shell = shellWithCard().fail("start_flash", "Verification failed: mismatch at byte 4096");
    await renderApp(shell);
    await startFromKeyboard();
    expect(focused()).toBe("Re-flash");
    expect(await tabs(3)).toEqual(["Close", "Re-flash", "Close"]);
    expect(await tabs(3, true)).toEqual(["Re-flash", "Close", "Re-flash"]);

    // A control under the backdrop cannot keep the focus.
    await act(async () => startButton().focus());
    expect(focused()).toBe("Re-flash");

    // Re-flash does what it always did: a new start without the confirmation.
    await press("Enter");
    expect(shell.count("start_flash")).toBe(2);
    expect(shell.count("plugin:dialog|confirm")).toBe(1);
    expect(focused()).toBe("Re-flash");
  });

  it("after a failed download gives the focus back to the panel's button", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const shell = shellWithCard()
      .answer("list_pelmor_versions", [version("2.0")])
      .fail("download_pelmor_version", "failed to download https://images.example/2.0.img: HTTP 404");
    await renderApp(shell);
    await startFromKeyboard();
    expect(screen.getByRole("dialog", { name: "Download failed" })).toBeDefined();
    expect(focused()).toBe("Close");
    await press("Enter");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(startButton());
  });
});

describe("the credentials dialog", () => {
  function catalogueShell(): FakeShell {
    return shellWithCard()
      .answer("list_pelmor_versions", [version("2.0", true)])
      .answer("download_pelmor_version", { imagePath: "/Users/me/Downloads/pelmor-2.0-0123456789abcdef.img", alreadyDownloaded: true })
      .answer("start_flash", { wifiFilePath: null, hotspotMode: true });
  }

  it("takes the focus on the user name and Tab walks only its own controls", async () => {
    const shell = catalogueShell();
    await renderApp(shell);
    await startFromKeyboard();
    expect(screen.getByRole("dialog", { name: "Credentials required" })).toBeDefined();
    expect(focused()).toBe("#auth-username");

    // OK is disabled and left out until both fields hold something.
    expect(await tabs(5)).toEqual(["#auth-password", "Show password", "Cancel", "#auth-username", "#auth-password"]);
    await type(document.getElementById("auth-username")!, "jane");
    await type(document.getElementById("auth-password")!, "pw");
    expect(await tabs(4)).toEqual(["Show password", "Cancel", "OK", "#auth-username"]);
    expect(await tabs(2, true)).toEqual(["OK", "Cancel"]);

    // Enter presses the dialog's own Cancel, never the Cancel of panel 04 under the backdrop.
    await press("Enter");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(statusLine()).toBe("Download canceled.");
    expect(shell.count("cancel_download")).toBe(0);
    expect(shell.count("download_pelmor_version")).toBe(0);
  });

  it("answers OK on Enter in either field once OK is enabled, and not before", async () => {
    const download = deferred<unknown>();
    const shell = catalogueShell().answer("download_pelmor_version", () => download.promise);
    await renderApp(shell);
    await startFromKeyboard();
    const cancelOfPanel = document.querySelector(".cancel-action");

    await press("Enter");
    await type(document.getElementById("auth-username")!, "  jane  doe ");
    await press("Enter");
    document.getElementById("auth-password")!.focus();
    await press("Enter");
    expect(screen.getByRole("dialog", { name: "Credentials required" })).toBeDefined();
    expect(shell.count("download_pelmor_version")).toBe(0);
    expect(shell.count("cancel_download")).toBe(0);

    await type(document.getElementById("auth-password")!, "s3cret");
    await press("Enter");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(shell.argsOf("download_pelmor_version")).toEqual([
      { request: { versionName: "2.0", url: "https://images.example/2.0.img", auth: { username: "jane doe", password: "s3cret" } } },
    ]);
    // Back on the panel's button, which reads Cancel while the download runs.
    expect(document.activeElement).toBe(cancelOfPanel);
    expect(focused()).toBe("Cancel");

    await act(async () => download.resolve({ imagePath: "/Users/me/Downloads/pelmor-2.0-0123456789abcdef.img", alreadyDownloaded: false }));
    await settle();
    expect(screen.getByRole("dialog", { name: "Flash completed" })).toBeDefined();
    expect(focused()).toBe("Close");
  });

  it("Enter in the user name field with OK enabled answers the same as OK", async () => {
    const shell = catalogueShell();
    await renderApp(shell);
    await startFromKeyboard();
    await type(document.getElementById("auth-password")!, "pw");
    await type(document.getElementById("auth-username")!, "jane");
    expect(focused()).toBe("#auth-username");
    await press("Enter");
    expect(shell.argsOf("download_pelmor_version")[0].request.auth).toEqual({ username: "jane", password: "pw" });
    expect(shell.count("start_flash")).toBe(1);
  });
});
