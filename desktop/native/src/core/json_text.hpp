#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace pelmor {

// The compact JSON text of a value. Text that is not valid UTF-8 is written with U+FFFD in place
// of each bad sequence, so writing never fails.
inline std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace pelmor
