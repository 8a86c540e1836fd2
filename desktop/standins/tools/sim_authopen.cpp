/*
 * Handles the arguments of `pelmor-sim authopen`. --delay is taken out first; the rest must then
 * be a whole disk or kAllDisks and a mode, plus a message only for fail-after-sending. Only when
 * all of that passes does change_world check the disk against the world and record the behaviour,
 * with none for "default".
 */
#include "sim_authopen.hpp"

#include "world/authopen_settings.hpp"

namespace pelmor::sim {

SimResult<void> authopen_command(const std::filesystem::path& dir,
                                 const std::vector<std::string>& args) {
    const auto usage = [] { return std::unexpected("usage:\n" + std::string(kAuthopenUsage)); };
    std::vector<std::string> rest = args;
    std::optional<std::uint64_t> delay;
    for (auto it = rest.begin(); it != rest.end(); ++it) {
        if (*it != "--delay")
            continue;
        // Digits only and at most nine of them, so the value stays below 10^9 and stoull cannot
        // overflow.
        if (it + 1 == rest.end() || it[1].empty() ||
            it[1].find_first_not_of("0123456789") != std::string::npos || it[1].size() > 9)
            return std::unexpected(std::string("--delay takes a number of milliseconds"));
        delay = std::stoull(it[1]);
        // erase invalidates the iterator, so the loop stops here; a second --delay stays in rest
        // and is then refused as extra arguments.
        rest.erase(it, it + 2);
        break;
    }
    if (rest.size() < 2)
        return usage();
    const std::string target = rest[0];
    if (target != kAllDisks) {
        const auto name = parse_device_name(target);
        // The text must parse as a device with no partition and give back the same disk name, so
        // partitions are refused.
        if (!name || name->partition || name->disk != target)
            return std::unexpected("not a whole disk: " + target);
    }
    std::optional<AuthopenBehaviour> behaviour;
    if (rest[1] != "default") {
        const auto mode = parse_authopen_mode(rest[1]);
        if (!mode)
            return usage();
        behaviour = AuthopenBehaviour{*mode, delay.value_or(0), {}};
        if (*mode == AuthopenBehaviour::Mode::FailAfterSending && rest.size() == 3)
            behaviour->message = rest[2];
        else if (rest.size() != 2)
            return usage();
    } else if (rest.size() != 2 || delay) {
        return usage();
    }
    return change_world(dir, [&](World& world) -> SimResult<void> {
        if (target != kAllDisks && world.find_disk(target) == nullptr)
            return std::unexpected("no disk " + target + " in this world");
        // For "default" behaviour stays empty and is passed on as nullopt.
        set_authopen_behaviour(world, target, behaviour);
        return {};
    });
}

} // namespace pelmor::sim
