#pragma once

#include "core/command_error.hpp"
#include "core/records.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// The airport tool, run by this absolute macOS path (mapped by tool_path where the tools are
// stand-ins).
inline constexpr std::string_view AIRPORT_TOOL_PATH =
    "/System/Library/PrivateFrameworks/Apple80211.framework/Versions/Current/Resources/airport";

// The job behind `list_wifi_networks`. Finds the Wi-Fi interface (networksetup); collects the
// networks from the first source that yields a usable one: the CoreWLAN script through swift, then
// the airport tool when it exists or else system_profiler, then the preferred list; finds the
// joined SSID (scutil, then networksetup -getairportnetwork, then ipconfig getsummary) and lists it
// too; and returns every SSID once, strongest first. Without a Wi-Fi interface no other tool runs
// and the result is empty.
//
// Failures of swift and system_profiler (not started, a failure status, an unusable output) only
// mean no rows. Any other tool that cannot be started ends the scan with Io, and one that ends
// with a failure status with CommandFailed (its command text and its trimmed standard error);
// nothing gathered before is returned then. Blocks until its last tool has ended; nothing is kept
// from one call to the next.
[[nodiscard]] Result<WifiScanResult> scan_wifi_networks();

// The same scan with the airport tool looked for and run at `airport_program`, a path on this
// machine; its command text stays AIRPORT_TOOL_PATH. The tests point it at a simulated Mac's own
// tool folder, where the tool can be missing.
[[nodiscard]] Result<WifiScanResult> scan_wifi_networks(const std::string& airport_program);

// The joined SSID from `ipconfig getsummary <interface>` (read_ssid_ipconfig_summary), or the
// tool's failure.
[[nodiscard]] Result<std::optional<std::string>> read_ssid_ipconfig(const std::string& interface);

} // namespace pelmor
