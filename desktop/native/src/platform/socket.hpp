#pragma once

#include "core/command_error.hpp"
#include "platform/fd.hpp"

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace pelmor {

// Thin wrappers over the Unix socket calls that hand a descriptor from one process to another.

struct SocketPair {
    Fd first;
    Fd second;
};

// socketpair(AF_UNIX, SOCK_STREAM): two connected stream sockets. Both are created close-on-exec,
// so a child started meanwhile by another thread inherits neither.
[[nodiscard]] IoResult<SocketPair> make_unix_stream_pair();

// Marks a descriptor close-on-exec (ioctl FIOCLEX).
[[nodiscard]] IoResult<void> set_close_on_exec(int fd);

// Sets the receive time-out of a socket (SO_RCVTIMEO): a receive that waits longer fails with
// EAGAIN.
[[nodiscard]] IoResult<void> set_receive_timeout(int fd, std::chrono::microseconds timeout);

// One control message that came with a received message.
struct ControlMessage {
    // True for a message of level SOL_SOCKET and type SCM_RIGHTS.
    bool carries_descriptors = false;
    // The descriptors it carried, owned here (closed unless taken).
    std::vector<Fd> descriptors;
};

struct ReceivedMessage {
    // Bytes of ordinary data; 0 at end of file.
    std::size_t data_bytes = 0;
    // MSG_CTRUNC: the control data did not fit into the room given.
    bool control_truncated = false;
    std::vector<ControlMessage> control;
};

// One recvmsg without flags into `data`, with control room for exactly one descriptor (a second
// descriptor of the same message does not fit and truncates the control data). A failure is Io
// with the system's error number (EINTR and EAGAIN included). The received descriptors are
// marked close-on-exec at once.
[[nodiscard]] IoResult<ReceivedMessage> receive_with_descriptor(int fd, std::span<char> data);

// An error number's symbolic name as the system headers spell it, ": " and its description, for
// example "ENOBUFS: No buffer space available".
std::string os_error_name_and_text(int code);

} // namespace pelmor
