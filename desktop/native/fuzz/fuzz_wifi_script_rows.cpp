// The scan script's row reader on arbitrary bytes, and the fold of its rows: every SSID usable,
// the list in order.
#include "wifi/network_merge.hpp"
#include "wifi/scan_readers.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    pelmor::ScanMap map;
    for (auto& row : pelmor::read_scan_script_rows(bytes)) {
        if (pelmor::usable_ssid(row.ssid) != row.ssid)
            std::abort();
        pelmor::merge_scanned_network(map, std::move(row));
    }
    const auto networks = pelmor::networks_in_order(std::move(map));
    if (!std::is_sorted(networks.begin(), networks.end(), pelmor::compare_networks))
        std::abort();
    return 0;
}
