#pragma once

#include "core/records.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// Reads the Wi-Fi scan script's output: one JSON array of `WifiNetwork` rows, with only white
// space around it. Keys are taken in text order; a known key given twice, a missing or non-text
// `ssid`, a `signalDbm` that is not an integer within 32 bits, a `bandGhz` that is not a number,
// or a row array without exactly four elements fails the whole text. Null and absent optional
// fields hold nothing; unknown keys are skipped whatever they hold. Never throws.
[[nodiscard]] std::expected<std::vector<WifiNetwork>, std::string>
read_wifi_network_rows(std::string_view text);

} // namespace pelmor
