#pragma once

#include "core/command_call.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// Reads the arguments of a plugin call. Each reader answers the call with the invalid-args text
// and returns empty when the argument is unusable; an absent optional argument is not an error.
class PluginArgs {
public:
    explicit PluginArgs(CommandCall& call);

    // False (and the call answered) when the payload is not a JSON object.
    bool valid();

    std::optional<std::string> required_string(std::string_view key);
    // Sets `out` to the value, or to nothing when it is absent or null. False when the value has
    // the wrong type (the call has then been answered).
    bool optional_string(std::string_view key, std::optional<std::string>& out);
    std::optional<std::int64_t> required_integer(std::string_view key);
    // The value of `key` (null when absent).
    const nlohmann::json& value(std::string_view key) const;

    // Answers the call with the invalid-args text for `key`.
    void reject(std::string_view key, std::string_view reason);

private:
    CommandCall& m_call;
    const nlohmann::json* m_object = nullptr;
};

} // namespace pelmor
