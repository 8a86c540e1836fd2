// The system_profiler reader on arbitrary bytes: rows only with usable SSIDs and well-formed
// BSSIDs.
#include "wifi/network_merge.hpp"
#include "wifi/scan_readers.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const auto& row : pelmor::read_system_profiler_networks(bytes, "en0"))
        if (pelmor::usable_ssid(row.ssid) != row.ssid ||
            (row.bssid && !pelmor::is_bssid(*row.bssid)))
            std::abort();
    return 0;
}
