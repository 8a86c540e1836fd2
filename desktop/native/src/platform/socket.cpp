#include "platform/socket.hpp"

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace pelmor {

namespace {

std::unexpected<IoError> last_os_failure() {
    return std::unexpected(IoError::last_os_error());
}

// Room for one control-message header carrying one descriptor. On Linux CMSG_SPACE(sizeof(int))
// would also hold a second descriptor (the header is 16 bytes, the space rounded to 8), so the
// exact length of one is given instead; on macOS CMSG_SPACE of one int is exactly that.
#if defined(__APPLE__)
constexpr std::size_t kOneDescriptorControl = CMSG_SPACE(sizeof(int));
#else
constexpr std::size_t kOneDescriptorControl = CMSG_LEN(sizeof(int));
#endif

} // namespace

IoResult<SocketPair> make_unix_stream_pair() {
    int fds[2];
#if defined(__APPLE__)
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return last_os_failure();
#else
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return last_os_failure();
#endif
    return SocketPair{Fd::adopt(fds[0]), Fd::adopt(fds[1])};
}

IoResult<void> set_close_on_exec(int fd) {
    if (::ioctl(fd, FIOCLEX) != 0)
        return last_os_failure();
    return {};
}

IoResult<void> set_receive_timeout(int fd, std::chrono::microseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
    value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0)
        return last_os_failure();
    return {};
}

IoResult<ReceivedMessage> receive_with_descriptor(int fd, std::span<char> data) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec io{data.data(), data.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = kOneDescriptorControl;
    const ssize_t n = ::recvmsg(fd, &message, 0);
    if (n < 0)
        return last_os_failure();

    ReceivedMessage received;
    received.data_bytes = static_cast<std::size_t>(n);
    received.control_truncated = (message.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        ControlMessage item;
        item.carries_descriptors =
            header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS;
        if (item.carries_descriptors && header->cmsg_len >= CMSG_LEN(0)) {
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof passed);
                item.descriptors.push_back(Fd::adopt(passed));
                // A descriptor that grants raw-disk access must not leak into the tools the
                // program starts while it holds it.
                (void)::ioctl(passed, FIOCLEX);
            }
        }
        received.control.push_back(std::move(item));
    }
    return received;
}

namespace {

const char* error_name(int code) {
#if defined(__GLIBC__)
    return ::strerrorname_np(code);
#else
    switch (code) {
    case EBADF:
        return "EBADF";
    case EINVAL:
        return "EINVAL";
    case ENOBUFS:
        return "ENOBUFS";
    case ENOMEM:
        return "ENOMEM";
    case ENOTSOCK:
        return "ENOTSOCK";
    case ENOTCONN:
        return "ENOTCONN";
    case ECONNRESET:
        return "ECONNRESET";
    case EFAULT:
        return "EFAULT";
    case EIO:
        return "EIO";
    default:
        return nullptr;
    }
#endif
}

} // namespace

std::string os_error_name_and_text(int code) {
    const char* name = error_name(code);
    const std::string description = IoError::from_os(code).text();
    // The description without its " (os error N)" ending.
    const auto cut = description.rfind(" (os error ");
    return std::string(name != nullptr ? name : "E?") + ": " + description.substr(0, cut);
}

} // namespace pelmor
