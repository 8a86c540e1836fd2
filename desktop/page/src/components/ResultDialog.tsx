import type { ResultDialogState } from "../state";
import { ModalSymbol } from "./icons";

// The outcome of a download or a flash. Only its buttons close it.
export function ResultDialog({ dialog, onClose }: { dialog: ResultDialogState; onClose: () => void }) {
  const tone = dialog.tone ?? "success";
  return (
    <div class="modal-backdrop" role="dialog" aria-modal="true" aria-label={dialog.title}>
      <div class="modal-card">
        <div class={`modal-symbol ${tone}`}>
          <ModalSymbol kind={tone} />
        </div>
        <h2>{dialog.title}</h2>
        <p class="modal-message">{dialog.message}</p>
        {dialog.details !== undefined && <pre>{dialog.details}</pre>}
        <div class="row dialog-actions">
          {dialog.primaryActionLabel !== undefined && dialog.onPrimaryAction !== undefined && (
            <button type="button" class="primary-action" onClick={dialog.onPrimaryAction}>
              {dialog.primaryActionLabel}
            </button>
          )}
          <button type="button" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
