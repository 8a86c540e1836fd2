/*
 * Reads typed arguments from a plugin call's JSON object payload, and answers the call with an
 * invalid-args rejection when one is unusable. The constructor keeps a pointer only when the
 * payload is an object. Every reader goes through value, which falls back to one shared null, so
 * absent keys and a non-object payload look alike to the type checks.
 */
#include "shell/plugin_args.hpp"

#include "core/json_decode.hpp"

namespace pelmor {

namespace {

// One static null lets value return a reference for an absent key without building a temporary.
const nlohmann::json& null_json() {
    static const nlohmann::json value;
    return value;
}

} // namespace

PluginArgs::PluginArgs(CommandCall& call) : m_call(call) {
    // The pointer aims into call.payload, so the call must outlive this reader.
    if (const auto* json = std::get_if<nlohmann::json>(&call.payload); json && json->is_object())
        m_object = json;
}

bool PluginArgs::valid() {
    if (m_object)
        return true;
    m_call.resolver.reject("invalid args for command `" + m_call.name +
                           "`: the arguments are not a JSON object");
    return false;
}

const nlohmann::json& PluginArgs::value(std::string_view key) const {
    if (!m_object)
        return null_json();
    const auto found = m_object->find(key);
    return found == m_object->end() ? null_json() : *found;
}

void PluginArgs::reject(std::string_view key, std::string_view reason) {
    m_call.resolver.reject(invalid_args_message(key, m_call.name, reason));
}

std::optional<std::string> PluginArgs::required_string(std::string_view key) {
    const auto& found = value(key);
    // An explicit JSON null counts as missing, the same as an absent key.
    if (found.is_null()) {
        reject(key, missing_required_key_message(m_call.name, key));
        return std::nullopt;
    }
    if (!found.is_string()) {
        reject(key, "expected a string");
        return std::nullopt;
    }
    return found.get<std::string>();
}

bool PluginArgs::optional_string(std::string_view key, std::optional<std::string>& out) {
    out.reset();
    const auto& found = value(key);
    if (found.is_null())
        return true;
    if (!found.is_string()) {
        reject(key, "expected a string");
        return false;
    }
    out = found.get<std::string>();
    return true;
}

std::optional<std::int64_t> PluginArgs::required_integer(std::string_view key) {
    const auto& found = value(key);
    if (found.is_null()) {
        reject(key, missing_required_key_message(m_call.name, key));
        return std::nullopt;
    }
    // A float such as 3.0 fails here, since it is not stored as an integer.
    if (!found.is_number_integer()) {
        reject(key, "expected an integer");
        return std::nullopt;
    }
    return found.get<std::int64_t>();
}

} // namespace pelmor
