#pragma once

#include "core/cancel.hpp"
#include "core/command_error.hpp"
#include "platform/fd.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// The system tool that opens the raw disk with administrator rights obtained from the user.
inline constexpr std::string_view AUTHOPEN_PROGRAM = "/usr/libexec/authopen";
// The command text of every failure of the raw-disk access, whatever the raw path.
inline constexpr std::string_view AUTHOPEN_COMMAND_TEXT = "authopen -stdoutpipe -w";
// The receive time-out of the job's end of the socket: how late a cancel is seen while the
// authorization dialog is open.
inline constexpr std::chrono::milliseconds AUTHOPEN_RECV_TIMEOUT{100};
// The pause between exit checks once the descriptor has arrived.
inline constexpr std::chrono::milliseconds AUTHOPEN_EXIT_POLL{100};

// Runs `authopen -stdoutpipe -w <raw path>` with its standard output on a Unix socket and waits
// for the read-write descriptor of the raw disk that it sends there, then for authopen to end.
// Blocks for as long as the authorization dialog is open, looking at `cancel` about every 100 ms.
// authopen's standard error is read all the while, so however much it writes there it is never
// stalled; the text counts only as described below.
// The caller owns the returned descriptor. Failures (authopen is always reaped first, and no
// socket or descriptor stays open):
//   - FlashCanceled when `cancel` is seen while waiting (authopen is killed);
//   - CommandFailed "authopen -stdoutpipe -w" with one of the details
//       "failed to receive privileged descriptor: <ENAME>: <description>",
//       "failed to decode descriptor message: ENOBUFS: No buffer space available",
//       "did not receive privileged descriptor from authopen" (also at end of file),
//       "authopen exited without sending a privileged descriptor",
//     or, when authopen ended with a failure status and wrote to its standard error (and always
//     when the descriptor had arrived), command_failure_detail of its output;
//   - Io when the socket cannot be set up, authopen cannot be started or waited for.
[[nodiscard]] Result<Fd> open_privileged_raw_disk(const std::string& raw_path,
                                                  const CancelToken& cancel);

// One receive attempt on the job's end of the socket: nothing yet (the receive was interrupted
// or timed out), the first descriptor of the first descriptor message, or CommandFailed as above.
[[nodiscard]] Result<std::optional<Fd>> receive_privileged_fd(int parent_end);

} // namespace pelmor
