// ctest-labels: standins tsan
// The privileged raw-disk descriptor from the stand-in authopen, for each way its authorization
// can go; after every outcome no descriptor, socket or child process is left.

#include "disks_test_support.hpp"
#include "flash_test_support.hpp"
#include "flashing/raw_disk.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace pelmor {
namespace {

using test_support::ProcessResources;
using test_support::SimulatedMac;
using Clock = std::chrono::steady_clock;

// Every failure's display text starts with this, naming the authopen command whose run failed.
const std::string kFailed = "Failed to run `authopen -stdoutpipe -w`: ";

// Folds a result into one comparable string, "descriptor" or the error's display text, so success
// and failures share one table.
std::string outcome_text(const Result<Fd>& result) {
    return result ? std::string("descriptor") : result.error().display_text();
}

TEST(RawDisk, EachAuthorizationOutcome) {
    SimulatedMac mac;
    const std::string card = mac.add_card({"--size", "64M", "--blank"});
    const std::string locked = mac.add_card({"--size", "64M", "--blank", "--read-only"});
    // A reply carrying two descriptors is refused as a decode error rather than one of them being
    // used.
    const struct {
        std::vector<std::string> setting; // pelmor-sim authopen ...
        std::string raw_path;
        std::string outcome;
    } cases[] = {
        {{"all", "approve"}, "/dev/r" + card, "descriptor"},
        {{"all", "approve", "--delay", "300"}, "/dev/r" + card, "descriptor"},
        // 1 MiB of standard error before the descriptor, far more than the pipe holds.
        {{"all", "talkative"}, "/dev/r" + card, "descriptor"},
        {{"all", "deny"},
         "/dev/r" + card,
         kFailed + "authopen: authorization for /dev/r" + card + " was denied (the user canceled)"},
        {{"all", "no-descriptor"},
         "/dev/r" + card,
         kFailed + "did not receive privileged descriptor from authopen"},
        {{"all", "fail-after-sending", "device busy"}, "/dev/r" + card, kFailed + "device busy"},
        {{"all", "fail-after-sending"},
         "/dev/r" + card,
         kFailed + "command failed without details"},
        {{"all", "two-descriptors"},
         "/dev/r" + card,
         kFailed + "failed to decode descriptor message: ENOBUFS: No buffer space available"},
        {{"all", "approve"},
         "/dev/rdisk9",
         kFailed + "authopen: /dev/rdisk9: No such file or directory"},
        {{"all", "approve"},
         "/dev/r" + locked,
         kFailed + "authopen: /dev/r" + locked + ": Read-only file system"},
    };
    // Never set, so no case here is canceled.
    const std::atomic<bool> never(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting[1] + " " + c.raw_path);
        std::vector<std::string> arguments = {"authopen"};
        arguments.insert(arguments.end(), c.setting.begin(), c.setting.end());
        mac.sim(arguments);
        // Snapshot of open descriptors, sockets and child processes, compared once the inner scope
        // has closed any descriptor received, so a leak on any path fails the case.
        const ProcessResources before;
        {
            auto descriptor = open_privileged_raw_disk(c.raw_path, CancelToken(&never));
            EXPECT_EQ(outcome_text(descriptor), c.outcome);
            if (descriptor) {
                // Read-write, and unbuffered like a raw disk.
                const int flags = ::fcntl(descriptor->get(), F_GETFL);
                EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
                EXPECT_NE(flags & O_DIRECT, 0);
                // Close-on-exec keeps children started later from inheriting the disk.
                EXPECT_NE(::fcntl(descriptor->get(), F_GETFD) & FD_CLOEXEC, 0);
            }
        }
        EXPECT_EQ(ProcessResources(), before);
    }
}

TEST(RawDisk, CancelWhileTheDialogIsOpenKillsAuthopen) {
    SimulatedMac mac;
    const std::string card = mac.add_card({"--size", "64M", "--blank"});
    mac.sim({"authopen", card, "hang"});
    const ProcessResources before;
    std::atomic<bool> canceled(false);
    Clock::time_point canceled_at;
    std::thread user([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // canceled_at is written before the flag is set, and join() below makes it visible to this
        // thread before it is read.
        canceled_at = Clock::now();
        canceled.store(true, std::memory_order_release);
    });
    auto descriptor = open_privileged_raw_disk("/dev/r" + card, CancelToken(&canceled));
    // Taken before join, so the wait for the thread is not counted.
    const auto returned = Clock::now();
    user.join();
    EXPECT_EQ(outcome_text(descriptor), "Flashing canceled by user.");
    // The cancel is noticed within a receive time-out (100 ms); ten of them for a slow machine.
    EXPECT_LT(returned - canceled_at, std::chrono::seconds(1));
    // authopen was killed and reaped: no child, socket or pipe is left.
    EXPECT_EQ(ProcessResources(), before);
}

TEST(RawDisk, DescriptorWritesTheCard) {
    SimulatedMac mac;
    const std::string card = mac.add_card({"--size", "64M", "--blank"});
    const std::atomic<bool> never(false);
    auto descriptor = open_privileged_raw_disk("/dev/r" + card, CancelToken(&never));
    ASSERT_TRUE(descriptor.has_value()) << descriptor.error();
    void* sector = nullptr;
    // The buffer is 4096-aligned and a whole 4096-byte sector, as the O_DIRECT descriptor
    // requires; offset 8192 is the third such sector, read back with substr(8192, 4096).
    ASSERT_EQ(::posix_memalign(&sector, 4096, 4096), 0);
    std::memset(sector, 'P', 4096);
    EXPECT_EQ(::pwrite(descriptor->get(), sector, 4096, 8192), 4096);
    // Not a whole sector from aligned memory: refused as a raw disk refuses it.
    EXPECT_LT(::pwrite(descriptor->get(), static_cast<char*>(sector) + 1, 100, 0), 0);
    std::free(sector);
    // The descriptor is closed before the card's image file is read back.
    descriptor->reset();
    EXPECT_EQ(test_support::read_bytes(mac.dir() / "disks" / (card + ".img")).substr(8192, 4096),
              std::string(4096, 'P'));
}

// A bad descriptor and a pipe each fail to receive, naming the errno symbol and its text, wrapped
// as a failure of authopen -stdoutpipe -w.
TEST(RawDisk, ReceiveFailuresNameTheError) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const struct {
        int fd;
        std::string detail;
    } cases[] = {
        {-1, "failed to receive privileged descriptor: EBADF: Bad file descriptor"},
        {pipe_ends[0],
         "failed to receive privileged descriptor: ENOTSOCK: Socket operation on non-socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        auto received = receive_privileged_fd(c.fd);
        ASSERT_FALSE(received.has_value());
        EXPECT_EQ(received.error(),
                  CommandError::command_failed("authopen -stdoutpipe -w", c.detail));
    }
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

TEST(RawDisk, AuthopenRefusesOtherArgumentForms) {
    SimulatedMac mac;
    const std::string card = mac.add_card({"--size", "64M", "--blank"});
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-w", "/dev/r" + card},
          std::vector<std::string>{"-stdoutpipe", "/dev/r" + card},
          std::vector<std::string>{"-stdoutpipe", "-w", "/dev/r" + card, "extra"}}) {
        SpawnOptions options;
        options.program = test_support::standins_bin().parent_path() / "usr/libexec/authopen";
        options.arguments = arguments;
        auto output = run_process(options);
        // A value means only that it ran; the refusal shows as exit 1 with the usage line on
        // standard error and nothing on standard output.
        ASSERT_TRUE(output.has_value());
        EXPECT_EQ(output->status, (ExitStatus{ExitStatus::Kind::Exited, 1}));
        EXPECT_EQ(output->stderr_bytes, "usage: authopen [-stdoutpipe] [-w] pathname\n");
        EXPECT_EQ(output->stdout_bytes, "");
    }
}

} // namespace
} // namespace pelmor
