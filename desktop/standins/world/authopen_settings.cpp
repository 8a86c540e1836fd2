/*
 * Translates authopen behaviours between the AuthopenBehaviour struct and the world's "authopen"
 * JSON section. Each key in that section is a disk name or "all", and each value is an object with
 * "mode", "delayMs" and an optional "message". Mode names go both ways through one table. Reading
 * falls back from the disk's key to "all" and then to the default behaviour, and it skips entries
 * that do not parse.
 */
#include "world/authopen_settings.hpp"

#include <array>
#include <utility>

namespace pelmor::sim {

namespace {

using Mode = AuthopenBehaviour::Mode;

// One row per Mode, eight in all. Both parse_authopen_mode and authopen_mode_name search this
// table, so a name added here works in both directions.
constexpr std::array<std::pair<Mode, std::string_view>, 8> kModeNames = {{
    {Mode::Approve, "approve"},
    {Mode::Deny, "deny"},
    {Mode::NoDescriptor, "no-descriptor"},
    {Mode::FailAfterSending, "fail-after-sending"},
    {Mode::TwoDescriptors, "two-descriptors"},
    {Mode::Hang, "hang"},
    {Mode::Talkative, "talkative"},
    {Mode::Wait, "wait"},
}};

// A missing "mode" means approve and a missing "delayMs" means 0. A mode name that is not in the
// table makes the whole entry unusable, so the lookup moves on to the next key.
std::optional<AuthopenBehaviour> from_json(const nlohmann::json& json) {
    if (!json.is_object())
        return std::nullopt;
    AuthopenBehaviour behaviour;
    const auto mode = parse_authopen_mode(json.value("mode", std::string("approve")));
    if (!mode)
        return std::nullopt;
    behaviour.mode = *mode;
    behaviour.delay_ms = json.value("delayMs", std::uint64_t{0});
    behaviour.message = json.value("message", std::string());
    return behaviour;
}

} // namespace

std::optional<Mode> parse_authopen_mode(std::string_view name) {
    for (const auto& [mode, text] : kModeNames)
        if (text == name)
            return mode;
    return std::nullopt;
}

std::string authopen_mode_name(Mode mode) {
    for (const auto& [candidate, text] : kModeNames)
        if (candidate == mode)
            return std::string(text);
    // Reached only by a Mode value that has no row in the table.
    return "approve";
}

AuthopenBehaviour authopen_behaviour(World& world, std::string_view disk) {
    nlohmann::json& section = world.section(std::string(kAuthopenSection));
    if (!section.is_object())
        return {};
    // The disk's own key is tried before "all". An entry for the disk that does not parse falls
    // through to the "all" entry rather than ending the lookup.
    for (const std::string_view key : {disk, kAllDisks}) {
        const auto it = section.find(std::string(key));
        if (it == section.end())
            continue;
        if (auto behaviour = from_json(*it))
            return *behaviour;
    }
    return {};
}

void set_authopen_behaviour(World& world, std::string_view disk,
                            const std::optional<AuthopenBehaviour>& behaviour) {
    nlohmann::json& section = world.section(std::string(kAuthopenSection));
    // A section that is missing or not an object is replaced by an empty object before it is
    // written to.
    if (!section.is_object())
        section = nlohmann::json::object();
    if (!behaviour) {
        section.erase(std::string(disk));
        return;
    }
    // "delayMs" is always written. "message" is written only when it is non-empty, which matches
    // from_json reading a missing message as empty.
    nlohmann::json entry = {{"mode", authopen_mode_name(behaviour->mode)},
                            {"delayMs", behaviour->delay_ms}};
    if (!behaviour->message.empty())
        entry["message"] = behaviour->message;
    section[std::string(disk)] = std::move(entry);
}

} // namespace pelmor::sim
