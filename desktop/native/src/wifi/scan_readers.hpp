#pragma once

#include "core/records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// Readers of the Wi-Fi tools' outputs. Each is a pure function of what the tool printed: a text
// (the standard output decoded as UTF-8 with U+FFFD for invalid sequences) or, for the JSON
// outputs, the bytes as printed. They report no errors: a line that does not fit is skipped, a
// field that does not read is none, and a JSON output that cannot be read gives no rows at all.
// Rows and SSIDs come out in the order in which they stand. Every SSID has passed usable_ssid.

// The device of the first Wi-Fi port ("Hardware Port: Wi-Fi" or "AirPort", any letter case) in
// `networksetup -listallhardwareports`; none when there is none or its "Device:" line is empty.
std::optional<std::string> find_wifi_interface(std::string_view text);

// The scan script's JSON array of network rows; an unusable SSID drops its row, a BSSID is
// lower-cased and otherwise kept as it is.
std::vector<WifiNetwork> read_scan_script_rows(std::string_view bytes);

// The table of `airport -s`: after the heading, each line whose tokens hold a BSSID after at
// least one SSID token. The SSID is the tokens before the BSSID joined by single blanks; then
// come the signal (RSSI) and the channel, which gives the band.
std::vector<WifiNetwork> read_airport_table(std::string_view text);

// The networks of `system_profiler -json SPAirPortDataType` seen by the interface named
// `interface`: for each of its entries, the other local networks and then the current one.
std::vector<WifiNetwork> read_system_profiler_networks(std::string_view bytes,
                                                       std::string_view interface);

// The SSIDs of `networksetup -listpreferredwirelessnetworks`, after its heading line, repeats
// included.
std::vector<std::string> read_preferred_networks(std::string_view text);

// The SSID of the first "SSID_STR :" line of scutil's AirPort state; none without one, or when
// that line's SSID is unusable.
std::optional<std::string> read_ssid_scutil(std::string_view text);

// The SSID of `networksetup -getairportnetwork`: "Current Wi-Fi Network: <SSID>"; none for any
// text that says "not associated".
std::optional<std::string> read_ssid_airport_network(std::string_view text);

// The SSID of the first "SSID :" line of `ipconfig getsummary` (the text rule of
// read_ssid_ipconfig, which runs the tool).
std::optional<std::string> read_ssid_ipconfig_summary(std::string_view text);

} // namespace pelmor
