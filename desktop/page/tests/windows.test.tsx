import { act, render, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { deferred, installShell } from "./fakeShell";
import { notes, settle, statusLine } from "./helpers";

// The start-up administrator check runs only in a web view that reports Windows.
async function renderAsWindows() {
  vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
  vi.resetModules();
  const { ZavazorApp, IS_WINDOWS } = await import("../src/ZavazorApp");
  expect(IS_WINDOWS).toBe(true);
  return render(<ZavazorApp />);
}

describe("start-up administrator check on Windows", () => {
  it("shows the gate until the check ends, then the form with the outcome", async () => {
    const elevated = deferred<boolean>();
    const shell = installShell()
      .answer("is_flash_elevated", () => elevated.promise)
      .answer("plugin:dialog|confirm", false);
    await renderAsWindows();
    await settle();
    expect(document.querySelector(".startup-gate p")?.textContent).toBe("Checking administrator permissions...");
    expect(document.querySelector(".startup-gate h1")?.textContent).toBe("Pelmor Zodizer");
    expect(shell.count("plugin:window|inner_size")).toBe(0);

    await act(async () => elevated.resolve(false));
    await settle();
    expect(shell.argsOf("plugin:dialog|confirm")).toEqual([
      {
        message: "Flashing an SD card on Windows requires administrator permissions.",
        title: "Administrator permissions required",
        kind: "warning",
        okLabel: "Continue",
        cancelLabel: "Cancel",
      },
    ]);
    expect(document.querySelector(".startup-gate")).toBeNull();
    expect(statusLine()).toBe("Administrator privileges are required to start flashing.");
    expect(notes()).toEqual(["Administrator permissions are required to flash. Click Start after granting them."]);
    expect(shell.count("plugin:window|inner_size")).toBe(1);
  });

  it("asks for a relaunch when the user accepts and reports a refusal", async () => {
    const shell = installShell()
      .answer("is_flash_elevated", false)
      .answer("plugin:dialog|confirm", true)
      .fail("relaunch_as_admin", "declined");
    await renderAsWindows();
    await settle();
    expect(shell.count("relaunch_as_admin")).toBe(1);
    expect(statusLine()).toBe("Administrator privileges were not granted.");
    expect(notes()).toEqual(["Administrator permissions were not granted. Click Start and allow the Windows prompt."]);
    expect(screen.getByRole("button", { name: "Start flashing" })).toBeDefined();
  });
});
