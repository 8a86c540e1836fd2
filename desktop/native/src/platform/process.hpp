#pragma once

#include "core/command_error.hpp"
#include "platform/fd.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pelmor {

// How a child process ended.
struct ExitStatus {
    enum class Kind { Exited, Signaled };
    Kind kind = Kind::Exited;
    // The exit code for Exited, the signal number for Signaled.
    int value = 0;

    // A normal exit with status 0; any other ending, death by a signal included, is a failure.
    bool success() const { return kind == Kind::Exited && value == 0; }
    bool operator==(const ExitStatus&) const = default;
};

// Everything a finished child wrote, as bytes, and how it ended.
struct ProcessOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    ExitStatus status;

    bool success() const { return status.success(); }
};

// What to start and how to connect it. No shell is involved: the arguments reach the program as
// they are. The environment and working folder are the caller's own.
struct SpawnOptions {
    // A name without "/" is looked up on PATH; anything else is used as a path.
    std::string program;
    // The arguments after the program name.
    std::vector<std::string> arguments;
    // Standard input: the null device when absent, otherwise a pipe that is fed this text and
    // then closed.
    std::optional<std::string> stdin_text;
    // Standard output: collected through a pipe when negative; otherwise this descriptor (for
    // example one end of a socket pair) becomes the child's standard output. The descriptor
    // stays the caller's; the child gets its own copy.
    int stdout_fd = -1;
};

// One started child process. It is always reaped: a child that is still running when its owner
// lets go of it is killed (SIGKILL) and waited for, so a set-up step that fails after the start,
// or a caller that gives up, leaves no process behind.
class Child {
public:
    // Starts the program. A program that cannot be found or executed is an Io error with the
    // system's error number; nothing is left running then.
    [[nodiscard]] static Result<Child> spawn(const SpawnOptions& options);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return m_pid; }

    // Feeds the standard input text, reads standard output (when it is a pipe) and standard error
    // to their ends, all at once so that neither side can stall the other, then waits for the
    // child to exit. A failure to write, read or wait is Io. The caller's process must ignore
    // SIGPIPE (the program does from its start), so that a child that stops reading its input
    // turns into an error rather than ending the process.
    [[nodiscard]] Result<ProcessOutput> collect();

    // Waits at most `timeout` until `fd`, a descriptor of the caller's (such as a socket the child
    // writes to), is readable or at its end, and reads what the child writes to its standard
    // error meanwhile, so that a child that writes more there than the pipe holds is never
    // stalled by a caller waiting for something else; collect gives that text at the start of
    // its standard error. True when `fd` is readable; false when the time ran out, standard error
    // gave something first, or a signal interrupted the wait. A negative `fd` waits on standard
    // error alone. A failure to wait or read is Io.
    [[nodiscard]] Result<bool> wait_readable_reading_stderr(int fd,
                                                            std::chrono::milliseconds timeout);
    // The exit status if the child has exited, without waiting; nothing while it runs.
    [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();
    // Waits for the child to exit.
    [[nodiscard]] Result<ExitStatus> wait();
    // Sends SIGKILL unless the child has already been reaped.
    [[nodiscard]] Result<void> kill();

private:
    Child() = default;
    void kill_and_reap();

    pid_t m_pid = -1;
    std::optional<ExitStatus> m_status;
    Fd m_stdin;
    Fd m_stdout;
    Fd m_stderr;
    std::string m_stdin_text;
    // Standard error read before collect, by wait_readable_reading_stderr.
    std::string m_stderr_read;
};

// Starts the program, collects both outputs and waits for it. Every child is reaped before this
// returns.
[[nodiscard]] Result<ProcessOutput> run_process(const SpawnOptions& options);

} // namespace pelmor
