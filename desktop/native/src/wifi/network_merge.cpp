/*
 * Cleans the SSIDs and BSSIDs that scans report, folds one scan's rows into a map keyed by the
 * exact SSID, and turns that map into the list shown to the user. Rows go through
 * merge_scanned_network one at a time. networks_in_order then moves every entry into a vector and
 * sorts it with compare_networks.
 */
#include "wifi/network_merge.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace pelmor {

std::optional<std::string> usable_ssid(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty())
        return std::nullopt;
    const std::string lowered = ascii_lowercase(trimmed);
    // The match runs on a lowered copy, but the trimmed original is returned, so "Redacted" is
    // dropped while "MyNet" keeps its letter case.
    for (const std::string_view unusable : UNUSABLE_SSIDS)
        if (lowered == unusable)
            return std::nullopt;
    return std::string(trimmed);
}

bool is_bssid(std::string_view text) {
    // Six groups of two digits and five separators: 17 bytes in this exact pattern.
    if (text.size() != 17)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Separators sit at indexes 2, 5, 8, 11 and 14. In "aa:bb:cc:dd:ee:ff" every such index
        // holds ':' and every other index holds a hex digit.
        if (i % 3 == 2) {
            if (c != ':')
                return false;
        } else if (!is_ascii_hex_digit(c)) {
            return false;
        }
    }
    return true;
}

void merge_scanned_network(ScanMap& map, WifiNetwork row) {
    const auto found = map.find(row.ssid);
    if (found == map.end()) {
        map.emplace(std::move(row.ssid),
                    ScanEntry{std::move(row.bssid), row.signalDbm, row.bandGhz});
        return;
    }
    ScanEntry& entry = found->second;
    // A row without a signal is never stronger. Example: the entry has -70 and the row has -60;
    // since -60 > -70 the row wins, and if the row has no BSSID the old BSSID stays.
    const bool stronger = row.signalDbm && (!entry.signalDbm || *row.signalDbm > *entry.signalDbm);
    if (stronger) {
        entry.signalDbm = row.signalDbm;
        if (row.bssid)
            entry.bssid = std::move(row.bssid);
        if (row.bandGhz)
            entry.bandGhz = row.bandGhz;
        return;
    }
    if (!entry.bssid)
        entry.bssid = std::move(row.bssid);
    if (!entry.bandGhz)
        entry.bandGhz = row.bandGhz;
}

bool compare_networks(const WifiNetwork& a, const WifiNetwork& b) {
    if (a.signalDbm && b.signalDbm && *a.signalDbm != *b.signalDbm)
        return *a.signalDbm > *b.signalDbm;
    if (a.signalDbm.has_value() != b.signalDbm.has_value())
        return a.signalDbm.has_value();
    // std::string compares through char_traits<char>, which orders bytes as unsigned values.
    return ascii_lowercase(a.ssid) < ascii_lowercase(b.ssid);
}

// The map is taken by value so that BSSIDs can be moved out of it. stable_sort keeps the map's
// byte order among equivalent SSIDs, so "NET" comes before "Net".
std::vector<WifiNetwork> networks_in_order(ScanMap map) {
    std::vector<WifiNetwork> networks;
    networks.reserve(map.size());
    for (auto& [ssid, entry] : map)
        networks.push_back(
            WifiNetwork{ssid, entry.signalDbm, std::move(entry.bssid), entry.bandGhz});
    std::stable_sort(networks.begin(), networks.end(), compare_networks);
    return networks;
}

} // namespace pelmor
