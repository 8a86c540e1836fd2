// ctest-labels: standins tsan
#include "disks_test_support.hpp"
#include "platform/process.hpp"
#include "result_matchers.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelmor {
namespace {

using test_support::IsOk;

// Runs the script through sh -c with no input text; -1 as the last field keeps standard output on
// the runner's own pipe, unlike the socket test below.
SpawnOptions shell(const std::string& script) {
    return {"sh", {"-c", script}, std::nullopt, -1};
}

// A script that signals $$ kills its own shell, so those cases end Signaled with the signal number
// rather than an exit code.
TEST(Process, CollectsOutputsAndEnding) {
    struct Case {
        std::string script;
        std::string out, err;
        ExitStatus status;
    };
    const Case cases[] = {
        {"printf 'out\\n'; printf err >&2", "out\n", "err", {ExitStatus::Kind::Exited, 0}},
        {"printf x; exit 3", "x", "", {ExitStatus::Kind::Exited, 3}},
        {"printf partial; kill -TERM $$", "partial", "", {ExitStatus::Kind::Signaled, SIGTERM}},
        {"kill -KILL $$", "", "", {ExitStatus::Kind::Signaled, SIGKILL}},
        // Standard input is the null device when no text is given.
        {"cat; echo end", "end\n", "", {ExitStatus::Kind::Exited, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // Ok means only that the child was started and read to its end; exit 3 and deaths by
        // signal still arrive as values.
        const auto output = run_process(shell(c.script));
        ASSERT_THAT(output, IsOk());
        EXPECT_EQ(output->stdout_bytes, c.out);
        EXPECT_EQ(output->stderr_bytes, c.err);
        EXPECT_EQ(output->status, c.status);
        EXPECT_EQ(output->success(), c.status == ExitStatus{});
    }
}

TEST(Process, LargeOutputsOnBothPipesAndLargeInput) {
    // The child fills standard error first: a runner that read standard output to its end
    // before looking at standard error would wait forever.
    auto output = run_process(shell("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero"));
    ASSERT_THAT(output, IsOk());
    EXPECT_EQ(output->stderr_bytes, std::string(3000000, '\0'));
    EXPECT_EQ(output->stdout_bytes, std::string(2000000, '\0'));

    // cat echoes its input while it is still being fed.
    std::string input(4 << 20, 'a');
    // Marks the 4 MiB (4194304-byte) input every 4097 bytes, so a lost or reordered chunk changes
    // it; for example i = 4097 gets 'A' + 4097 % 26 = 'A' + 15 = 'P'.
    for (std::size_t i = 0; i < input.size(); i += 4097)
        input[i] = static_cast<char>('A' + i % 26);
    // With cat writing back 4 MiB, a runner that wrote all input before reading would stall once
    // cat blocked on a full output pipe.
    output = run_process({"cat", {}, input, -1});
    ASSERT_THAT(output, IsOk());
    EXPECT_TRUE(output->success());
    EXPECT_EQ(output->stdout_bytes, input);
}

// A program that cannot start gives the error branch with the OS errno: ENOENT for an unknown
// name, EACCES for a file that std::ofstream created without execute permission.
TEST(Process, StartFailuresAreIoErrors) {
    EXPECT_EQ(run_process({"pelmor-no-such-tool", {}, std::nullopt, -1}).error(),
              CommandError(IoError::from_os(ENOENT)));
    test_support::ScratchDir dir;
    const auto not_executable = dir.path() / "tool";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    EXPECT_EQ(run_process({not_executable.string(), {}, std::nullopt, -1}).error(),
              CommandError(IoError::from_os(EACCES)));
}

TEST(Process, ChildThatStopsReadingItsInputIsAWriteError) {
    // As the program does from its start.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    // true exits without reading and 1 MiB exceeds what a pipe holds, so the write meets a closed
    // reader; with SIGPIPE ignored it fails with EPIPE rather than killing the test.
    const auto output = run_process({"true", {}, std::string(1 << 20, 'x'), -1});
    std::signal(SIGPIPE, previous);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error(), CommandError(IoError::from_os(EPIPE)));
}

TEST(Process, ChildStartsWithDefaultSigpipe) {
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    // Ignored signals stay ignored across exec, so the runner must reset SIGPIPE itself; grep
    // reads the child's own SigIgn mask from /proc/self/status.
    const auto output = run_process({"grep", {"SigIgn", "/proc/self/status"}, std::nullopt, -1});
    std::signal(SIGPIPE, previous);
    ASSERT_THAT(output, IsOk());
    // The mask is hex after the colon; bit n - 1 stands for signal n, so SIGPIPE (13 on Linux) is
    // bit 12, value 0x1000.
    const auto mask =
        std::stoull(output->stdout_bytes.substr(output->stdout_bytes.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << output->stdout_bytes;
}

TEST(Process, StandardOutputOnAGivenSocket) {
    int sockets[2];
    // Close-on-exec keeps the pair from leaking into the child, whose only copy is the one
    // installed as standard output, so the last read can see end of stream.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    Fd ours = Fd::adopt(sockets[0]);
    Fd theirs = Fd::adopt(sockets[1]);
    auto child =
        Child::spawn({"sh", {"-c", "printf hi; printf e >&2"}, std::nullopt, theirs.get()});
    ASSERT_THAT(child, IsOk());
    theirs.reset();
    const auto output = child->collect();
    ASSERT_THAT(output, IsOk());
    EXPECT_EQ(output->stdout_bytes, "");
    EXPECT_EQ(output->stderr_bytes, "e");
    char buffer[8] = {};
    EXPECT_EQ(::read(ours.get(), buffer, sizeof buffer), 2);
    EXPECT_EQ(std::string(buffer), "hi");
    // The child's copy is gone: the socket reads its end.
    EXPECT_EQ(::read(ours.get(), buffer, sizeof buffer), 0);
}

TEST(Process, KillingAndDroppingAChildReapsIt) {
    auto child = Child::spawn({"sleep", {"30"}, std::nullopt, -1});
    ASSERT_THAT(child, IsOk());
    // try_wait must report the same status even after wait has reaped the child, so the status is
    // kept once known.
    auto status = child->try_wait();
    ASSERT_THAT(status, IsOk());
    EXPECT_FALSE(status->has_value());
    ASSERT_TRUE(child->kill().has_value());
    EXPECT_EQ(child->wait().value(), (ExitStatus{ExitStatus::Kind::Signaled, SIGKILL}));
    EXPECT_EQ(child->try_wait().value(), (ExitStatus{ExitStatus::Kind::Signaled, SIGKILL}));

    pid_t pid;
    {
        auto dropped = Child::spawn({"sleep", {"30"}, std::nullopt, -1});
        ASSERT_THAT(dropped, IsOk());
        pid = dropped->pid();
    }
    // Reaped, not merely killed: no zombie is left under that id.
    EXPECT_EQ(::kill(pid, 0), -1);
    // Signal 0 only probes whether the id exists, and a zombie still does, so ESRCH shows the
    // dropped Child waited for it.
    EXPECT_EQ(errno, ESRCH);
}

TEST(Fd, OwnsAndMovesADescriptor) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Fd read_end = Fd::adopt(fds[0]);
    {
        Fd write_end = Fd::adopt(fds[1]);
        Fd moved = std::move(write_end);
        EXPECT_FALSE(write_end.is_open());
        EXPECT_EQ(moved.get(), fds[1]);
    }
    // The write end was closed exactly once, by the owner that held it last.
    char byte;
    EXPECT_EQ(::read(read_end.get(), &byte, 1), 0);
    // release returns the number without closing it, so this close must succeed.
    const int raw = read_end.release();
    EXPECT_FALSE(read_end.is_open());
    EXPECT_EQ(::close(raw), 0);
}

} // namespace
} // namespace pelmor
