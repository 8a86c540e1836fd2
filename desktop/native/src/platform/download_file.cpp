/*
 * Opens, fills, flushes and renames a download's partial file through raw POSIX calls, each
 * turning a failing errno into an IoError and repeating a call cut short by a signal. The Fd that
 * open_partial_file returns is what write_all and sync_to_medium borrow, while rename_file works
 * on paths alone.
 */
#include "platform/download_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace pelmor {

IoResult<Fd> open_partial_file(const std::filesystem::path& path, PartialOpen how) {
    // Truncate and Append differ only in the last flag: O_TRUNC empties an existing file, while
    // O_APPEND puts every write at its current end.
    const int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | (how == PartialOpen::Truncate ? O_TRUNC : O_APPEND);
    for (;;) {
        const int fd = ::open(path.c_str(), flags, 0666);
        if (fd >= 0)
            return Fd::adopt(fd);
        if (errno != EINTR)
            return std::unexpected(IoError::last_os_error());
    }
}

IoResult<void> write_all(const Fd& fd, std::span<const char> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(IoError::last_os_error());
        }
        // A write that takes zero bytes without an error would make this loop spin forever, so it
        // ends the call as WriteZero.
        if (written == 0)
            return std::unexpected(
                IoError::with_message(IoErrorKind::WriteZero, "failed to write whole buffer"));
        // A short write is normal: with 10 bytes left and 4 written, the next pass retries the
        // remaining 6 from the fifth byte.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

IoResult<void> sync_to_medium(const Fd& fd) {
    // Linux has no F_FULLFSYNC; fsync already asks the device to empty its cache.
    while (::fsync(fd.get()) != 0) {
        if (errno != EINTR)
            return std::unexpected(IoError::last_os_error());
    }
    return {};
}

IoResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(IoError::last_os_error());
    return {};
}

} // namespace pelmor
