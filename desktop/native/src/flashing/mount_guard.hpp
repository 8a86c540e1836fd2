#pragma once

#include "core/command_error.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

namespace pelmor {

// How long the guard waits for Disk Arbitration to report the target, from the moment its
// session is scheduled.
inline constexpr std::chrono::seconds MOUNT_GUARD_READY_TIMEOUT{5};
// The longest single run of the guard's run loop between two looks at the stop flag.
inline constexpr std::chrono::milliseconds MOUNT_GUARD_LOOP_SLICE{100};
// The thread's name; Linux shows its first 15 bytes.
inline constexpr std::string_view MOUNT_GUARD_THREAD_NAME = "pelmor-mount-guard";

// A running mount guard: a thread "pelmor-mount-guard" with a Disk Arbitration session that
// refuses every mount of the target disk or one of its partitions, until stop_mount_guard.
// Move-only. A guard dropped without stop_mount_guard is stopped by its destructor.
class MountGuard {
public:
    MountGuard(MountGuard&&) noexcept = default;
    MountGuard& operator=(MountGuard&&) = delete;
    MountGuard(const MountGuard&) = delete;
    ~MountGuard();

private:
    friend Result<MountGuard> start_mount_guard(std::string_view target);
    friend void stop_mount_guard(MountGuard guard);
    MountGuard(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
        : m_stop(std::move(stop)), m_thread(std::move(thread)) {}
    void stop();

    std::shared_ptr<std::atomic<bool>> m_stop;
    std::thread m_thread;
};

// Starts the guard for the whole disk `target` ("disk" and one or more ASCII digits) and returns
// once Disk Arbitration has reported the target. Failures, all Io, and every one of them with a
// started thread already stopped again:
//   - "mount guard requires a whole-disk identifier such as disk6" (invalid input; no thread);
//   - the system's error when the thread cannot be started;
//   - "could not create Disk Arbitration session", "could not create mount refusal object";
//   - "Disk Arbitration did not observe the target disk; refusing to flash" (timed out, after
//     MOUNT_GUARD_READY_TIMEOUT);
//   - "Disk Arbitration mount guard stopped before becoming ready".
[[nodiscard]] Result<MountGuard> start_mount_guard(std::string_view target);

// Sets the stop flag and waits for the guard thread to end (at most about one loop slice). After
// it returns the guard's callbacks are unregistered and its session released, so mounts are
// approved again.
void stop_mount_guard(MountGuard guard);

// Whether a BSD name is the target or one of its partitions: the target's bytes, then nothing or
// one or more groups of "s" and ASCII digits (disk6, disk6s1, disk6s1s2 for disk6; not disk61,
// disk6s, disk7s1).
bool matches_mount_guard_target(std::string_view name, std::string_view target);

} // namespace pelmor
