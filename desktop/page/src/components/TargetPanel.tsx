import { memo } from "preact/compat";
import { formatTargetLabel } from "../format";
import type { FlashTarget } from "../types";
import { PanelHeading } from "./PanelHeading";

export interface TargetPanelProps {
  targets: FlashTarget[];
  selectedTarget: string;
  selectedTargetLabel: string;
  targetScanError: string;
  isFlashing: boolean;
  onTargetChange: (device: string) => void;
}

// Panel 02. Drawn again only when one of its inputs changes, so an unchanged target list keeps
// the select as it is between polls.
export const TargetPanel = memo(function TargetPanel({
  targets,
  selectedTarget,
  selectedTargetLabel,
  targetScanError,
  isFlashing,
  onTargetChange,
}: TargetPanelProps) {
  return (
    <section class="panel" aria-labelledby="target-heading">
      <PanelHeading id="target-heading" step="02" title="Target SD card" />
      <div class="panel-body">
        <div class="row target-row">
          <div class="select-with-indicator">
            <select
              class="target-select"
              aria-labelledby="target-heading"
              value={selectedTarget}
              title={selectedTargetLabel !== "" ? selectedTargetLabel : undefined}
              disabled={targets.length === 0 || isFlashing}
              onChange={(event) => onTargetChange(event.currentTarget.value)}
            >
              {targets.length === 0 ? (
                <option value="">No storage device detected (auto-refreshing...)</option>
              ) : (
                targets.map((target) => (
                  <option key={target.device} value={target.device}>
                    {formatTargetLabel(target)}
                  </option>
                ))
              )}
            </select>
            <span
              class="target-refresh-indicator"
              role="img"
              aria-label="Storage devices update automatically"
              title="Storage devices update automatically"
            />
          </div>
        </div>
        {targetScanError !== "" && (
          <p class="error" role="status">
            {targetScanError}
          </p>
        )}
      </div>
    </section>
  );
});
