import { memo } from "preact/compat";
import { composeStatusLine } from "../format";
import type { DerivedValues, PageState } from "../state";
import { BoltIcon } from "./icons";
import { PanelHeading } from "./PanelHeading";

// The fields of the page state that the panel shows, beside one derived value.
export const FLASH_PANEL_FIELDS = [
  "isFlashing", "isDownloading", "statusText", "speedText", "etaText", "progressPercent",
  "cancelRequested", "startAttempted", "adminNote", "errorLine",
] as const satisfies readonly (keyof PageState)[];
export type FlashPanelState = Pick<PageState, (typeof FLASH_PANEL_FIELDS)[number]> &
  Pick<DerivedValues, "missingHint">;

export interface FlashPanelProps extends FlashPanelState {
  onStart: () => void;
  onCancel: () => void;
}

// Panel 04: progress, the status line, Start or Cancel, and the hint, note and error lines. Drawn
// again only when one of its inputs changes.
export const FlashPanel = memo(function FlashPanel({ onStart, onCancel, ...state }: FlashPanelProps) {
  const busy = state.isFlashing || state.isDownloading;
  const line = composeStatusLine(
    state.statusText !== "" ? state.statusText : "Waiting to start...",
    busy ? state.speedText : "",
    busy ? state.etaText : "",
  );
  return (
    <section class={busy ? "panel flash-panel is-active" : "panel flash-panel"} aria-labelledby="flash-heading">
      <PanelHeading id="flash-heading" step="04" title="Flash SD card">
        <span class="progress-value" aria-hidden="true">{`${state.progressPercent}%`}</span>
      </PanelHeading>
      <div class="panel-body">
        <div
          class="progress-wrap"
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={state.progressPercent}
          aria-labelledby="flash-heading"
        >
          <div class="progress-fill" style={{ width: `${state.progressPercent}%` }} />
        </div>
        <p class="panel-note flash-status" role="status">
          {line}
        </p>
        <div class="row flash-actions">
          {!busy ? (
            <button type="button" class="primary-action" onClick={onStart}>
              <BoltIcon />
              Start flashing
            </button>
          ) : (
            <button type="button" class="cancel-action" disabled={state.cancelRequested} onClick={onCancel}>
              {state.cancelRequested ? "Canceling..." : "Cancel"}
            </button>
          )}
        </div>
        {!busy && state.startAttempted && state.missingHint !== "" && (
          <p class="panel-note">{`Missing: ${state.missingHint}`}</p>
        )}
        {!busy && state.adminNote !== "" && <p class="panel-note">{state.adminNote}</p>}
        {state.errorLine !== "" && <p class="error">{state.errorLine}</p>}
      </div>
    </section>
  );
});
