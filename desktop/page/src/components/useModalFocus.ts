import type { RefObject } from "preact";
import { useLayoutEffect } from "preact/hooks";

const FOCUSABLE = [
  "a[href]",
  "button:not([disabled])",
  'input:not([disabled]):not([type="hidden"])',
  "select:not([disabled])",
  "textarea:not([disabled])",
  '[tabindex]:not([tabindex="-1"])',
].join(", ");

// The open dialogs, the last one opened on top; only the top one holds the focus.
const openDialogs: HTMLElement[] = [];

function focusableIn(dialog: HTMLElement): HTMLElement[] {
  return Array.from(dialog.querySelectorAll<HTMLElement>(FOCUSABLE));
}

function isTop(dialog: HTMLElement): boolean {
  return openDialogs[openDialogs.length - 1] === dialog;
}

// Keeps the keyboard inside a modal dialog for as long as it is shown: on opening, the focus moves
// to what `initialFocus` answers (or to the dialog's first control); Tab and Shift+Tab cycle
// through the dialog's own controls; focus that lands outside it is brought back; and on closing,
// the focus returns to the element that had it before. The backdrop covers the form, so a key
// must never reach a control under it.
export function useModalFocus(dialogRef: RefObject<HTMLElement>, initialFocus: () => HTMLElement | null): void {
  useLayoutEffect(() => {
    const dialog = dialogRef.current;
    if (dialog === null) return;
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    openDialogs.push(dialog);
    (initialFocus() ?? focusableIn(dialog)[0])?.focus();

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Tab" || !isTop(dialog)) return;
      event.preventDefault();
      const controls = focusableIn(dialog);
      if (controls.length === 0) return;
      const count = controls.length;
      const at = controls.indexOf(document.activeElement as HTMLElement);
      const next = at < 0 ? (event.shiftKey ? count - 1 : 0) : (at + (event.shiftKey ? count - 1 : 1)) % count;
      controls[next].focus();
    };
    const onFocusIn = (event: FocusEvent) => {
      if (!isTop(dialog) || (event.target instanceof Node && dialog.contains(event.target))) return;
      focusableIn(dialog)[0]?.focus();
    };
    document.addEventListener("keydown", onKeyDown, true);
    document.addEventListener("focusin", onFocusIn, true);

    return () => {
      document.removeEventListener("keydown", onKeyDown, true);
      document.removeEventListener("focusin", onFocusIn, true);
      openDialogs.splice(openDialogs.indexOf(dialog), 1);
      const active = document.activeElement;
      const focusInside = active === null || active === document.body || dialog.contains(active);
      if (focusInside && previous !== null && previous.isConnected) previous.focus();
    };
  }, []);
}
