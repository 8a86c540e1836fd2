// ctest-labels: standins tsan
// The mount guard against a simulated Mac: while it guards a card, neither diskutil nor the
// automatic mount of an inserted card can mount it; other disks mount; after stop both work.

#include "disks/diskutil.hpp"
#include "disks_test_support.hpp"
#include "flash_test_support.hpp"
#include "flashing/mount_guard.hpp"
#include "platform/disk_arbitration.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <world/da_sessions.hpp>

namespace pelmor {
namespace {

using test_support::ProcessResources;
using test_support::SimulatedMac;
using Clock = std::chrono::steady_clock;
namespace sim = pelmor::sim;

constexpr std::string_view kLinuxThreadName = "pelmor-mount-gu";

std::string error_text(const Result<MountGuard>& result) {
    return result ? std::string("started") : result.error().display_text();
}

bool has_guard_thread() {
    return test_support::thread_names().count(std::string(kLinuxThreadName)) > 0;
}

bool is_mounted(const std::string& partition) {
    const std::array<std::string, 3> arguments = {"info", "-plist", "/dev/" + partition};
    auto info = diskutil_info(arguments);
    EXPECT_TRUE(info.has_value());
    return info && info->MountPoint.has_value();
}

std::string refusal(const std::string& partition) {
    return "Volume PELMOR on " + partition +
           " failed to mount: dissented by a Disk Arbitration client (exclusive access, "
           "0xF8DA0004)";
}

TEST(MountGuardName, MatchesTheTargetAndItsPartitionsOnly) {
    const struct {
        const char* name;
        bool refused;
    } cases[] = {
        {"disk6", true},   {"disk6s1", true},   {"disk6s1s2", true}, {"disk6s12", true},
        {"disk61", false}, {"disk6s", false},   {"disk6sx", false},  {"disk7s1", false},
        {"disk", false},   {"disk6s1s", false}, {"Disk6", false},    {"disk6 ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matches_mount_guard_target(c.name, "disk6"), c.refused);
    }
}

TEST(MountGuardStart, RefusesWhatIsNotAWholeDiskBeforeAnyThreadStarts) {
    for (const char* target : {"disk6s1", "Disk6", "disk", "", "disk6 ", " disk6", "rdisk6"}) {
        SCOPED_TRACE(target);
        const ProcessResources before;
        auto guard = start_mount_guard(target);
        EXPECT_EQ(error_text(guard),
                  "I/O error: mount guard requires a whole-disk identifier such as disk6");
        EXPECT_EQ(guard.error().io_error()->kind(), IoErrorKind::InvalidInput);
        EXPECT_EQ(ProcessResources(), before);
    }
}

TEST(MountGuardWorld, RefusesMountsOfTheCardUntilStopped) {
    SimulatedMac mac;
    const std::string card = mac.add_card({"--size", "64M"});
    const std::string other = mac.add_card({"--size", "64M"});
    const ProcessResources before;

    const auto started = Clock::now();
    auto guard = start_mount_guard(card);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    // Ready from the disks that are there when the session is scheduled, well before the time out.
    EXPECT_LT(Clock::now() - started, MOUNT_GUARD_READY_TIMEOUT / 2);
    EXPECT_TRUE(has_guard_thread());

    // diskutil mount and mountDisk of the card fail as the real tool does.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"mount", "/dev/" + card + "s1"},
          std::vector<std::string>{"mountDisk", "/dev/" + card}}) {
        SCOPED_TRACE(command.front());
        const auto output = mac.diskutil(command);
        EXPECT_EQ(output.status, (ExitStatus{ExitStatus::Kind::Exited, 1}));
        EXPECT_EQ(output.stderr_bytes, refusal(card + "s1") + "\n");
        EXPECT_FALSE(is_mounted(card + "s1"));
    }
    // Another disk mounts.
    EXPECT_TRUE(mac.diskutil({"mount", "/dev/" + other + "s1"}).success());
    EXPECT_TRUE(is_mounted(other + "s1"));
    // A volume whose own name does not match but whose whole disk is the card is refused too.
    const auto dissent = sim::ask_sessions_to_approve(mac.dir(), "volume7", card);
    ASSERT_TRUE(dissent.has_value());
    EXPECT_EQ(dissent->status, 0xF8DA0004u);
    EXPECT_FALSE(sim::ask_sessions_to_approve(mac.dir(), "volume7", other).has_value());
    // Inserting the card again: it appears, and its automatic mount is refused.
    mac.sim({"detach", card});
    const auto attach = test_support::run_sim({"attach", card});
    EXPECT_TRUE(attach.success());
    EXPECT_EQ(attach.stderr_bytes, "pelmor-sim: " + refusal(card + "s1") + "\n");
    EXPECT_FALSE(is_mounted(card + "s1"));

    stop_mount_guard(std::move(*guard));
    EXPECT_FALSE(has_guard_thread());
    EXPECT_EQ(ProcessResources(), before);
    // After stop both mount again.
    EXPECT_TRUE(mac.diskutil({"mount", "/dev/" + card + "s1"}).success());
    EXPECT_TRUE(is_mounted(card + "s1"));
    mac.sim({"detach", card});
    EXPECT_TRUE(test_support::run_sim({"attach", card}).stderr_bytes.empty());
    EXPECT_TRUE(is_mounted(card + "s1"));
}

TEST(MountGuardWorld, AbsentTargetFailsAfterTheTimeOut) {
    SimulatedMac mac;
    const ProcessResources before;
    const auto started = Clock::now();
    auto guard = start_mount_guard("disk9");
    const auto took = Clock::now() - started;
    EXPECT_EQ(error_text(guard), "I/O error: Disk Arbitration did not observe the target disk; "
                                 "refusing to flash");
    // The deadline counts from the session's scheduling; the upper bound, three times the time
    // out, leaves room for a slow machine and still catches a wait of the wrong order.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, 3 * MOUNT_GUARD_READY_TIMEOUT);
    EXPECT_EQ(ProcessResources(), before);
}

TEST(MountGuardWorld, TargetInsertedWhileWaitingMakesItReady) {
    SimulatedMac mac;
    const std::string card = mac.add_card({"--size", "64M", "--detached"});
    // The card goes in once the guard's session is scheduled and waits for the target, however
    // long the start takes; it is ready only when it heard of the card before its time out.
    std::atomic<bool> returned(false);
    std::thread insert([&] {
        const auto sessions = mac.dir() / "da-sessions";
        while (!returned.load()) {
            std::error_code ignored;
            if (std::filesystem::exists(sessions, ignored) &&
                !std::filesystem::is_empty(sessions, ignored)) {
                mac.sim({"attach", card});
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto guard = start_mount_guard(card);
    returned = true;
    insert.join();
    ASSERT_TRUE(guard.has_value()) << guard.error();
    // The automatic mount of the inserted card was refused.
    EXPECT_FALSE(is_mounted(card + "s1"));
    stop_mount_guard(std::move(*guard));
}

// The sessions registered in the world, the program's own that follows disk arrivals among them.
std::set<std::filesystem::path> registered_sessions(const SimulatedMac& mac) {
    std::set<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(mac.dir() / "da-sessions"))
        files.insert(entry.path());
    return files;
}

// A session whose process died never blocks a mount, and its registration is cleared.
TEST(MountGuardWorld, SessionOfADeadProcessDoesNotBlockMounts) {
    SimulatedMac mac;
    const std::string card = mac.add_card({"--size", "64M"});
    const auto living = registered_sessions(mac);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DASessionRef session = DASessionCreate(kCFAllocatorDefault);
        DASessionScheduleWithRunLoop(session, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(registered_sessions(mac).size(), living.size() + 1);

    // The dead session is skipped at once, not after the wait for a session's answer; the removal
    // of its file shows the same.
    const auto started = Clock::now();
    EXPECT_TRUE(mac.diskutil({"mount", "/dev/" + card + "s1"}).success());
    EXPECT_LT(Clock::now() - started, sim::kSessionAnswerTimeout);
    EXPECT_EQ(registered_sessions(mac), living);
}

} // namespace
} // namespace pelmor
