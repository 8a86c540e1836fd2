// Argument decoders and the Wi-Fi row reader on arbitrary JSON text.
#include "core/records.hpp"
#include "wifi/scan_rows.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)pelmor::read_wifi_network_rows(text);
    // With exceptions turned off, text that is not JSON comes back as a discarded value rather
    // than a throw, so the two decoders only get parsed JSON.
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded()) {
        (void)pelmor::decode_start_flash_request(value);
        (void)pelmor::decode_download_version_requests(value);
    }
    return 0;
}
