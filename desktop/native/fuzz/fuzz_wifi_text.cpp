// The line-based Wi-Fi readers (airport table, hardware ports, preferred list) on arbitrary tool
// output, decoded as the scan decodes it. Every row they give must hold a usable SSID, and an
// airport row a BSSID of the right shape.
#include "core/text.hpp"
#include "wifi/network_merge.hpp"
#include "wifi/scan_readers.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text =
        pelmor::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& row : pelmor::read_airport_table(text))
        if (pelmor::usable_ssid(row.ssid) != row.ssid || !row.bssid ||
            !pelmor::is_bssid(*row.bssid))
            std::abort();
    for (const auto& ssid : pelmor::read_preferred_networks(text))
        if (pelmor::usable_ssid(ssid) != ssid)
            std::abort();
    if (auto device = pelmor::find_wifi_interface(text); device && device->empty())
        std::abort();
    return 0;
}
