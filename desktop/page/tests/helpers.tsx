import { act, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { expect } from "vitest";
import { ZavazorApp } from "../src/ZavazorApp";
import type { FakeShell } from "./fakeShell";

// Lets every pending answer and render settle.
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i += 1) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
}

export async function renderApp(shell: FakeShell) {
  const view = render(<ZavazorApp />);
  await settle();
  await waitFor(() => expect(shell.count("list_cached_pelmor_versions") + shell.count("list_pelmor_versions")).toBeGreaterThan(0));
  await settle();
  return view;
}

function panelSelect(headingId: string): HTMLSelectElement {
  const select = document.querySelector<HTMLSelectElement>(`select[aria-labelledby="${headingId}"]`);
  if (select === null) throw new Error(`no select for ${headingId}`);
  return select;
}

export const versionSelect = () => panelSelect("image-heading");
export const targetSelect = () => panelSelect("target-heading");
export const wifiSelect = () => panelSelect("wifi-heading");

export function optionTexts(select: HTMLSelectElement): string[] {
  return Array.from(select.options).map((o) => o.textContent ?? "");
}

export async function choose(select: HTMLSelectElement, value: string): Promise<void> {
  await act(async () => {
    fireEvent.change(select, { target: { value } });
  });
}

export async function type(input: HTMLElement, value: string): Promise<void> {
  await act(async () => {
    fireEvent.input(input, { target: { value } });
  });
}

export async function click(element: HTMLElement): Promise<void> {
  await act(async () => {
    fireEvent.click(element);
  });
  await settle();
}

export function statusLine(): string {
  return document.querySelector(".flash-status")?.textContent ?? "";
}

export function errorLine(): string | null {
  return document.querySelector(".flash-panel .error")?.textContent ?? null;
}

export function notes(): string[] {
  return Array.from(document.querySelectorAll(".flash-panel .panel-note:not(.flash-status)")).map((n) => n.textContent ?? "");
}

export function startButton(): HTMLElement {
  return screen.getByRole("button", { name: "Start flashing" });
}

export function storedKeys(): Record<string, string> {
  const stored: Record<string, string> = {};
  for (let i = 0; i < window.localStorage.length; i += 1) {
    const key = window.localStorage.key(i)!;
    stored[key] = window.localStorage.getItem(key)!;
  }
  return stored;
}

