/*
 * Wraps the open, stat, read, seek and read-ahead calls used to read files, turning a failing
 * errno into an IoError. open_file returns an owning Fd, and every other call borrows one without
 * taking ownership. The two file_status overloads share status_of to convert struct stat. open
 * repeats a call interrupted by a signal, while the reads let their caller choose to retry or
 * report it.
 */
#include "platform/file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmor {

namespace {

FileStatus status_of(const struct stat& status) {
    FileStatus out;
    out.size = static_cast<std::uint64_t>(status.st_size);
    out.regular = S_ISREG(status.st_mode);
    out.directory = S_ISDIR(status.st_mode);
    // A tv_nsec outside 0..999999999 is not a valid time, so modified stays empty rather than
    // carrying an out-of-range count into the uint32_t field.
    if (status.st_mtim.tv_nsec >= 0 && status.st_mtim.tv_nsec < 1'000'000'000) {
        out.modified = FileStatus::Time{static_cast<std::int64_t>(status.st_mtim.tv_sec),
                                        static_cast<std::uint32_t>(status.st_mtim.tv_nsec)};
    }
    return out;
}

} // namespace

IoResult<Fd> open_file(const std::filesystem::path& path, OpenMode mode) {
    // O_CLOEXEC keeps the descriptor from passing into a program started with exec.
    const int flags = (mode == OpenMode::ReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    for (;;) {
        const int fd = ::open(path.c_str(), flags);
        if (fd >= 0)
            return Fd::adopt(fd);
        if (errno != EINTR)
            return std::unexpected(IoError::last_os_error());
    }
}

IoResult<FileStatus> file_status(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::unexpected(IoError::last_os_error());
    return status_of(status);
}

IoResult<FileStatus> file_status(const Fd& fd) {
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return std::unexpected(IoError::last_os_error());
    return status_of(status);
}

IoResult<std::size_t> read_some(const Fd& fd, std::span<std::uint8_t> buffer,
                                OnInterrupt on_interrupt) {
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count >= 0)
            return static_cast<std::size_t>(count);
        // With Fail, EINTR comes back as an error so the caller can react to the signal instead of
        // the read quietly restarting.
        if (errno != EINTR || on_interrupt == OnInterrupt::Fail)
            return std::unexpected(IoError::last_os_error());
    }
}

IoResult<std::size_t> pread_some(const Fd& fd, std::span<std::uint8_t> buffer, std::uint64_t offset,
                                 OnInterrupt on_interrupt) {
    // off_t is signed, so a larger offset would turn negative in the cast; with a 64-bit off_t, an
    // offset of 2^63 is refused here as EINVAL before any call.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return std::unexpected(IoError::from_os(EINVAL));
    for (;;) {
        const ssize_t count =
            ::pread(fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (errno != EINTR || on_interrupt == OnInterrupt::Fail)
            return std::unexpected(IoError::last_os_error());
    }
}

IoResult<void> seek_to(const Fd& fd, std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return std::unexpected(IoError::from_os(EINVAL));
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected(IoError::last_os_error());
    return {};
}

// An offset and length of 0 apply the hint to the whole file; the result is dropped, and where the
// constant is undefined nothing happens.
void advise_sequential(const Fd& fd) {
#ifdef POSIX_FADV_SEQUENTIAL
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#else
    (void)fd;
#endif
}

} // namespace pelmor
