#include "flashing/raw_disk.hpp"

#include "disks/diskutil.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "platform/tool_paths.hpp"

#include <cerrno>
#include <variant>

namespace pelmor {

namespace {

CommandError authopen_failure(std::string detail) {
    return CommandError::command_failed(std::string(AUTHOPEN_COMMAND_TEXT), std::move(detail));
}

// What the wait for the descriptor ended with, before authopen has been reaped.
using Pending = std::variant<Fd, CommandError>;

bool is_canceled_outcome(const Pending& pending) {
    const auto* error = std::get_if<CommandError>(&pending);
    return error != nullptr && error->kind() == CommandError::Kind::FlashCanceled;
}

} // namespace

Result<std::optional<Fd>> receive_privileged_fd(int parent_end) {
    char data[1];
    auto received = receive_with_descriptor(parent_end, data);
    if (!received) {
        const auto code = received.error().os_code();
        if (code && (*code == EINTR || *code == EAGAIN || *code == EWOULDBLOCK))
            return std::optional<Fd>{};
        return std::unexpected(authopen_failure("failed to receive privileged descriptor: " +
                                                os_error_name_and_text(code.value_or(EIO))));
    }
    if (received->control_truncated)
        return std::unexpected(authopen_failure("failed to decode descriptor message: " +
                                                os_error_name_and_text(ENOBUFS)));
    for (auto& message : received->control)
        if (message.carries_descriptors && !message.descriptors.empty())
            return std::optional<Fd>(std::move(message.descriptors.front()));
    return std::unexpected(authopen_failure("did not receive privileged descriptor from authopen"));
}

Result<Fd> open_privileged_raw_disk(const std::string& raw_path, const CancelToken& cancel) {
    SpawnOptions options;
    options.program = tool_path(AUTHOPEN_PROGRAM);
    options.arguments = {"-stdoutpipe", "-w", raw_path};

    // Set-up failures close both ends as the owners go.
    SocketPair pair = TRY(make_unix_stream_pair());
    Fd parent_end = std::move(pair.first);
    Fd child_end = std::move(pair.second);
    TRY(set_close_on_exec(parent_end.get()));
    TRY(set_close_on_exec(child_end.get()));
    TRY(set_receive_timeout(parent_end.get(), AUTHOPEN_RECV_TIMEOUT));
    options.stdout_fd = child_end.get();
    Child child = TRY(Child::spawn(options));
    // From now on only authopen holds the child end, so the job reads end of file once
    // authopen has closed it.
    child_end.reset();

    bool exit_seen = false;
    Pending pending = CommandError::flash_canceled();
    bool have_descriptor = false;
    for (;;) {
        if (cancel.is_canceled()) {
            pending = CommandError::flash_canceled();
            break;
        }
        // The wait for the descriptor also reads authopen's standard error: a tool that writes
        // more there than the pipe holds before it answers would otherwise never answer.
        auto readable = child.wait_readable_reading_stderr(parent_end.get(), AUTHOPEN_RECV_TIMEOUT);
        if (!readable) {
            pending = std::move(readable.error());
            break;
        }
        if (*readable) {
            auto received = receive_privileged_fd(parent_end.get());
            if (!received) {
                pending = std::move(received.error());
                break;
            }
            if (*received) {
                pending = std::move(**received);
                have_descriptor = true;
                break;
            }
        }
        auto exited = child.try_wait();
        if (!exited) {
            pending = std::move(exited.error());
            break;
        }
        if (!*exited)
            continue;
        exit_seen = true;
        auto last = receive_privileged_fd(parent_end.get());
        if (!last) {
            pending = std::move(last.error());
        } else if (*last) {
            pending = std::move(**last);
            have_descriptor = true;
        } else {
            pending = authopen_failure("authopen exited without sending a privileged descriptor");
        }
        break;
    }

    // Holding the descriptor: authopen must still end, and a cancel still counts.
    while (have_descriptor && !exit_seen) {
        auto exited = child.try_wait();
        if (!exited) {
            pending = std::move(exited.error());
            have_descriptor = false;
            break;
        }
        if (*exited) {
            exit_seen = true;
            break;
        }
        if (cancel.is_canceled()) {
            pending = CommandError::flash_canceled();
            have_descriptor = false;
            break;
        }
        // The pause between exit checks reads standard error too, for the same reason.
        auto waited = child.wait_readable_reading_stderr(-1, AUTHOPEN_EXIT_POLL);
        if (!waited) {
            pending = std::move(waited.error());
            have_descriptor = false;
            break;
        }
    }

    if (!exit_seen)
        (void)child.kill();
    // Its standard output is the socket, so only standard error is collected.
    auto output = child.collect();

    if (have_descriptor) {
        Fd descriptor = std::get<Fd>(std::move(pending));
        if (!output)
            return std::unexpected(std::move(output.error()));
        if (!output->success())
            return std::unexpected(authopen_failure(command_failure_detail(*output)));
        return descriptor;
    }
    if (is_canceled_outcome(pending))
        return std::unexpected(CommandError::flash_canceled());
    CommandError failure = std::get<CommandError>(std::move(pending));
    if (output && !output->success() && !output->stderr_bytes.empty())
        return std::unexpected(authopen_failure(command_failure_detail(*output)));
    return std::unexpected(std::move(failure));
}

} // namespace pelmor
