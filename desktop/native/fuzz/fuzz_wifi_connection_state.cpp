// The connected-SSID readers (scutil, networksetup -getairportnetwork, ipconfig getsummary) on
// arbitrary tool output: an answer is always a usable SSID.
#include "core/text.hpp"
#include "wifi/network_merge.hpp"
#include "wifi/scan_readers.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text =
        pelmor::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& ssid :
         {pelmor::read_ssid_scutil(text), pelmor::read_ssid_airport_network(text),
          pelmor::read_ssid_ipconfig_summary(text)})
        if (ssid && pelmor::usable_ssid(*ssid) != *ssid)
            std::abort();
    return 0;
}
