import { memo } from "preact/compat";
import { formatNetworkLabel } from "../format";
import { CUSTOM_SSID, HOTSPOT } from "../state";
import type { DerivedValues, PageState } from "../state";
import { PanelHeading } from "./PanelHeading";
import { PasswordInput } from "./PasswordInput";

// The fields of the page state that the panel shows, beside one derived value.
export const WIFI_PANEL_FIELDS = [
  "wifiChoice", "wifiNetworks", "wifiScanning", "customSsid", "wifiPassword", "showWifiPassword",
  "isFlashing",
] as const satisfies readonly (keyof PageState)[];
export type WifiPanelState = Pick<PageState, (typeof WIFI_PANEL_FIELDS)[number]> &
  Pick<DerivedValues, "showSavedOption">;

export interface WifiPanelProps extends WifiPanelState {
  nativeReveal: boolean;
  onSelectOption: (value: string) => void;
  onCustomSsid: (value: string) => void;
  onPassword: (value: string) => void;
  onTogglePassword: () => void;
}

// Panel 03: the network the device joins, or its own hotspot. Drawn again only when one of its
// inputs changes, so a progress event leaves the form as it is.
export const WifiPanel = memo(function WifiPanel({
  nativeReveal,
  onSelectOption,
  onCustomSsid,
  onPassword,
  onTogglePassword,
  ...state
}: WifiPanelProps) {
  const on = { onSelectOption, onCustomSsid, onPassword, onTogglePassword };
  const hotspot = state.wifiChoice === HOTSPOT;
  const indicatorLabel = state.wifiScanning ? "Refreshing Wi-Fi list" : "Wi-Fi list idle";
  return (
    <section class="panel" aria-labelledby="wifi-heading">
      <PanelHeading id="wifi-heading" step="03" title="Wi-Fi configuration" />
      <div class="panel-body">
        <p class="panel-note">
          {"Choose Wi-Fi, or use the "}
          <strong>pelmor</strong>
          {" hotspot after first boot."}
        </p>
        <div class="row target-row">
          <div class="select-with-indicator">
            <select
              class="target-select"
              aria-labelledby="wifi-heading"
              value={state.wifiChoice}
              disabled={state.wifiScanning || state.isFlashing}
              onChange={(event) => on.onSelectOption(event.currentTarget.value)}
            >
              <option value={HOTSPOT}>Hotspot mode (no Wi-Fi config)</option>
              {state.showSavedOption && <option value={state.wifiChoice}>{`${state.wifiChoice} (saved)`}</option>}
              {state.wifiNetworks.map((network, index) => (
                <option key={`${index}:${network.ssid}`} value={network.ssid}>
                  {formatNetworkLabel(network)}
                </option>
              ))}
              <option value={CUSTOM_SSID}>Custom SSID...</option>
            </select>
            <span
              class={state.wifiScanning ? "target-refresh-indicator is-refreshing" : "target-refresh-indicator"}
              role="img"
              aria-label={indicatorLabel}
              title={indicatorLabel}
            />
          </div>
        </div>
        <div class="wifi-form">
          {state.wifiChoice === CUSTOM_SSID && (
            <div class="wifi-field">
              <label for="custom-ssid">Custom SSID</label>
              <input
                id="custom-ssid"
                type="text"
                value={state.customSsid}
                placeholder="Wi-Fi network name"
                disabled={state.isFlashing}
                onInput={(event) => on.onCustomSsid(event.currentTarget.value)}
              />
            </div>
          )}
          <div class="wifi-field">
            <label for="password">Password</label>
            <PasswordInput
              id="password"
              value={hotspot ? "" : state.wifiPassword}
              placeholder={hotspot ? "Not needed in hotspot mode" : "Wi-Fi password"}
              disabled={state.isFlashing || hotspot}
              toggleDisabled={state.isFlashing || hotspot}
              shown={state.showWifiPassword}
              nativeReveal={nativeReveal}
              onInput={on.onPassword}
              onToggle={on.onTogglePassword}
            />
          </div>
        </div>
      </div>
    </section>
  );
});
