import { cleanup } from "@testing-library/preact";
import { afterEach, vi } from "vitest";

// happy-dom answers true for every CSS.supports question; the macOS web view draws no reveal
// control of its own in password fields.
vi.stubGlobal("CSS", { supports: () => false });

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
  window.localStorage.clear();
  delete window.__shell;
});
