import { memo } from "preact/compat";
import { baseName } from "../format";
import { CUSTOM_IMAGE } from "../state";
import type { PageState } from "../state";
import { PanelHeading } from "./PanelHeading";

// The fields of the page state that the panel shows.
export const IMAGE_PANEL_FIELDS = [
  "catalogueVersions", "downloadedSet", "resumableSet", "imageSource", "chosenImagePath",
  "versionsLoading", "versionsLoaded", "versionsFailed", "isFlashing", "isDownloading",
] as const satisfies readonly (keyof PageState)[];
export type ImagePanelState = Pick<PageState, (typeof IMAGE_PANEL_FIELDS)[number]>;

export interface ImagePanelProps extends ImagePanelState {
  onSelectSource: (value: string) => void;
  onBrowse: () => void;
}

function versionLabel(name: string, state: ImagePanelState): string {
  if (state.downloadedSet.has(name)) return `${name} [downloaded]`;
  if (state.resumableSet.has(name)) return `${name} [resumable]`;
  return name;
}

// Panel 01: a catalogue version or a local image file. Drawn again only when one of its inputs
// changes.
export const ImagePanel = memo(function ImagePanel({ onSelectSource, onBrowse, ...state }: ImagePanelProps) {
  const firstLoading = state.versionsLoading && !state.versionsLoaded;
  const isCustom = state.imageSource === CUSTOM_IMAGE;
  return (
    <section class="panel" aria-labelledby="image-heading">
      <PanelHeading id="image-heading" step="01" title="Pelmor version" />
      <div class="panel-body">
        {!state.versionsLoading && state.versionsFailed && state.catalogueVersions.length === 0 && (
          <div class="step1-status-box versions-warning" role="status">
            Unable to retrieve version information right now.
          </div>
        )}
        <div class="row image-source-row">
          <div class="select-fixed-width">
            <select
              class="target-select"
              aria-labelledby="image-heading"
              value={firstLoading ? "" : state.imageSource}
              aria-busy={state.versionsLoading ? "true" : undefined}
              title={isCustom ? state.chosenImagePath : undefined}
              disabled={state.isFlashing || state.isDownloading || state.versionsLoading}
              onChange={(event) => onSelectSource(event.currentTarget.value)}
            >
              {state.catalogueVersions.length === 0 && (
                <option value="" disabled>
                  {firstLoading ? "Checking online version information..." : "Select image source..."}
                </option>
              )}
              {state.catalogueVersions.map((version) => (
                <option key={version.versionName} value={version.versionName}>
                  {versionLabel(version.versionName, state)}
                </option>
              ))}
              <option value={CUSTOM_IMAGE}>
                {state.chosenImagePath !== "" ? `Custom: ${baseName(state.chosenImagePath)}` : "Custom image file..."}
              </option>
            </select>
          </div>
          {isCustom && (
            <button
              type="button"
              class="image-file-action"
              title={state.chosenImagePath !== "" ? state.chosenImagePath : "Choose an image file"}
              disabled={state.isFlashing || state.versionsLoading}
              onClick={onBrowse}
            >
              Browse...
            </button>
          )}
        </div>
      </div>
    </section>
  );
});
