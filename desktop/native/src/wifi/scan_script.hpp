#pragma once

#include <string_view>

namespace pelmor {

// The Swift script that the scan hands to `swift -e`. It prints the visible networks as one
// compact JSON array of {"ssid", "signalDbm", "bssid", "bandGhz"} objects, without a line feed,
// and "[]" with a line feed when the Mac has no Wi-Fi interface; a failed scan prints
// "CoreWLAN scan error: " and the error to standard error and exits with status 1. The
// simulated Mac's swift runs this exact text and refuses any other.
extern const std::string_view CORE_WLAN_SCAN_SCRIPT;

} // namespace pelmor
