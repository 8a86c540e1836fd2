#pragma once

#include "world/world.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::sim {

// What the stand-in authopen does once it has found the disk: the answer of the authorization
// dialog that the real tool shows, and how it hands the descriptor over. Kept in the world's
// "authopen" section, for one disk or for "all" (a disk's own setting wins).
struct AuthopenBehaviour {
    enum class Mode {
        Approve,          // sends the descriptor and exits 0
        Deny,             // the user refused: a message, status 1, nothing sent
        NoDescriptor,     // exits 0 without sending anything
        FailAfterSending, // sends the descriptor, then exits 1 (with `message`, if any)
        TwoDescriptors,   // sends two descriptors in one message and exits 0
        Hang,             // the dialog stays open until the process is killed
        Talkative,        // writes 1 MiB to standard error, then answers as Approve
        Wait,             // the dialog stays open until the disk's setting is changed, then
                          // answers as the new one says
    };
    Mode mode = Mode::Approve;
    // How long the dialog stays open before the answer, in milliseconds.
    std::uint64_t delay_ms = 0;
    // FailAfterSending: what goes to standard error (nothing when empty).
    std::string message;
};

inline constexpr std::string_view kAuthopenSection = "authopen";
inline constexpr std::string_view kAllDisks = "all";

// The mode names as the world tool takes them: approve, deny, no-descriptor, fail-after-sending,
// two-descriptors, hang, talkative, wait.
std::optional<AuthopenBehaviour::Mode> parse_authopen_mode(std::string_view name);
std::string authopen_mode_name(AuthopenBehaviour::Mode mode);

// The behaviour for `disk` in this world: its own, else the one for all disks, else Approve.
AuthopenBehaviour authopen_behaviour(World& world, std::string_view disk);

// Sets (or, for nothing, removes) the behaviour for a disk or for kAllDisks.
void set_authopen_behaviour(World& world, std::string_view disk,
                            const std::optional<AuthopenBehaviour>& behaviour);

} // namespace pelmor::sim
