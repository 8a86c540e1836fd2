#pragma once

#include "core/records.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// Texts that stand for a network name the system withholds; compared after trimming and ASCII
// lower-casing.
inline constexpr std::array<std::string_view, 3> UNUSABLE_SSIDS = {"<unknown>", "<redacted>",
                                                                   "redacted"};

// The SSID trimmed of Unicode white space, with its letter case kept; nothing when that is empty
// or one of UNUSABLE_SSIDS.
std::optional<std::string> usable_ssid(std::string_view text);

// Exactly six ":"-separated groups of two ASCII hexadecimal digits. The text is not trimmed.
bool is_bssid(std::string_view text);

// What a scan knows of one SSID.
struct ScanEntry {
    std::optional<std::string> bssid;
    std::optional<std::int32_t> signalDbm;
    std::optional<float> bandGhz;
};

// All rows of one scan folded by SSID (compared byte for byte, so "Net" and "NET" are two).
using ScanMap = std::map<std::string, ScanEntry>;

// Folds one row into the map. A new SSID is added as it is. For a known one, a stronger signal
// (strictly greater) takes over the signal and whatever BSSID and band the row has; otherwise the
// row only fills a BSSID or band the entry lacks. A row with only an SSID changes nothing known.
void merge_scanned_network(ScanMap& map, WifiNetwork row);

// The list order: a signal before none, the stronger signal first; then the SSIDs ASCII
// lower-cased, compared as bytes. SSIDs that differ only in letter case are equivalent.
bool compare_networks(const WifiNetwork& a, const WifiNetwork& b);

// The map's entries as networks, stably sorted by compare_networks.
std::vector<WifiNetwork> networks_in_order(ScanMap map);

} // namespace pelmor
