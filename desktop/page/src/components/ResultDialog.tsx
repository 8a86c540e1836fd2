import { useRef } from "preact/hooks";
import type { ResultDialogState } from "../state";
import { ModalSymbol } from "./icons";
import { useModalFocus } from "./useModalFocus";

// The outcome of a download or a flash. Only its buttons close it; it holds the focus while it is
// open, starting on its primary button, or on Close when it has none.
export function ResultDialog({ dialog, onClose }: { dialog: ResultDialogState; onClose: () => void }) {
  const tone = dialog.tone ?? "success";
  const backdrop = useRef<HTMLDivElement>(null);
  const primary = useRef<HTMLButtonElement>(null);
  const close = useRef<HTMLButtonElement>(null);
  useModalFocus(backdrop, () => primary.current ?? close.current);
  return (
    <div ref={backdrop} class="modal-backdrop" role="dialog" aria-modal="true" aria-label={dialog.title}>
      <div class="modal-card">
        <div class={`modal-symbol ${tone}`}>
          <ModalSymbol kind={tone} />
        </div>
        <h2>{dialog.title}</h2>
        <p class="modal-message">{dialog.message}</p>
        {dialog.details !== undefined && <pre>{dialog.details}</pre>}
        <div class="row dialog-actions">
          {dialog.primaryActionLabel !== undefined && dialog.onPrimaryAction !== undefined && (
            <button ref={primary} type="button" class="primary-action" onClick={dialog.onPrimaryAction}>
              {dialog.primaryActionLabel}
            </button>
          )}
          <button ref={close} type="button" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
