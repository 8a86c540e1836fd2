#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace pelmor {

// The compact JSON text of a value. Text that is not valid UTF-8 is written with U+FFFD in place
// of each bad sequence, so writing never fails.
inline std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Adds the key "percent" with the value as an unsigned number to an event object. Shared by the
// flash and download events so both write the field the same way.
inline void serialize_percent_field(nlohmann::ordered_json& object, std::uint8_t percent) {
    object["percent"] = static_cast<unsigned>(percent);
}

} // namespace pelmor
