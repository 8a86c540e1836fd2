#include "platform/file_write.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmor {

IoResult<Fd> create_file(const std::filesystem::path& path) {
    for (;;) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0)
            return Fd::adopt(fd);
        if (errno != EINTR)
            return std::unexpected(IoError::last_os_error());
    }
}

IoResult<std::size_t> write_some(const Fd& fd, std::span<const std::uint8_t> bytes) {
    for (;;) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return std::unexpected(IoError::last_os_error());
    }
}

IoResult<Fd> open_partial_file(const std::filesystem::path& path, PartialOpen how) {
    int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (how == PartialOpen::CreateEmpty)
        flags |= O_CREAT | O_TRUNC;
    Fd fd;
    for (;;) {
        fd = Fd::adopt(::open(path.c_str(), flags, 0666));
        if (fd)
            break;
        if (errno != EINTR)
            return std::unexpected(IoError::last_os_error());
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return std::unexpected(IoError::last_os_error());
    if (!S_ISREG(status.st_mode))
        return std::unexpected(IoError::with_message(IoErrorKind::InvalidInput,
                                                     path.string() + " is not a regular file"));
    const int status_flags = ::fcntl(fd.get(), F_GETFL);
    if (status_flags == -1 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) == -1)
        return std::unexpected(IoError::last_os_error());
    return fd;
}

IoResult<void> write_all(const Fd& fd, std::span<const std::uint8_t> bytes,
                         std::size_t max_per_call) {
    while (!bytes.empty()) {
        const std::size_t written =
            TRY(write_some(fd, bytes.first(std::min(bytes.size(), max_per_call))));
        if (written == 0)
            return std::unexpected(
                IoError::with_message(IoErrorKind::WriteZero, "failed to write whole buffer"));
        bytes = bytes.subspan(written);
    }
    return {};
}

IoResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(IoError::last_os_error());
    return {};
}

} // namespace pelmor
