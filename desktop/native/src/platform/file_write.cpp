#include "platform/file_write.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmor {

namespace {

// The error number every lock_exclusive fails with while a RefuseFileLocks lives; 0 for none.
std::atomic<int> g_refused_lock_error{0};

// Whether a failed lock says that the file system has no locks at all, rather than that another
// holds one.
bool locks_unsupported(const IoError& error) {
    const std::optional<int> code = error.os_code();
    return code && (*code == ENOTSUP || *code == EOPNOTSUPP || *code == ENOLCK);
}

enum class Emptied { No, Yes };
enum class Locked { No, Yes };

} // namespace

IoResult<void> truncate_file(const Fd& fd, std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return std::unexpected(IoError::from_os(EFBIG));
    for (;;) {
        if (::ftruncate(fd.get(), static_cast<off_t>(length)) == 0)
            return {};
        if (errno != EINTR)
            return std::unexpected(IoError::last_os_error());
    }
}

namespace {

// Opens a file the program writes, `name` in the folder `dir` (AT_FDCWD: the current one) whose
// whole path is `path` (for the messages), with `flags` and O_NOFOLLOW, O_NONBLOCK and
// O_CLOEXEC, and keeps it only when it is a regular file with one link: a link is not followed, a
// FIFO neither blocks the open nor is written, and a second link would carry the bytes into a
// file elsewhere. O_TRUNC is never given, so nothing is emptied before these checks; `emptied`
// does it through the descriptor after them, and after the lock that `locked` asks for. The
// descriptor is made blocking again.
IoResult<Fd> open_checked(int dir, const std::filesystem::path& name,
                          const std::filesystem::path& path, int flags, Emptied emptied,
                          Locked locked) {
    Fd fd;
    for (;;) {
        fd = Fd::adopt(
            ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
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
    if (status.st_nlink > 1)
        return std::unexpected(IoError::with_message(IoErrorKind::InvalidInput,
                                                     path.string() + " has more than one link"));
    const int status_flags = ::fcntl(fd.get(), F_GETFL);
    if (status_flags == -1 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) == -1)
        return std::unexpected(IoError::last_os_error());
    if (locked == Locked::Yes) {
        if (auto lock = lock_exclusive(fd); !lock && !locks_unsupported(lock.error()))
            return std::unexpected(std::move(lock).error());
    }
    if (emptied == Emptied::Yes)
        TRY(truncate_file(fd, 0));
    return fd;
}

} // namespace

IoResult<Fd> create_file(const std::filesystem::path& path) {
    return open_checked(AT_FDCWD, path, path, O_WRONLY | O_CREAT, Emptied::Yes, Locked::No);
}

IoResult<Fd> create_file_in(const Fd& folder, const std::filesystem::path& path) {
    return open_checked(folder.get(), path.filename(), path, O_WRONLY | O_CREAT, Emptied::Yes,
                        Locked::No);
}

IoResult<Fd> open_directory(const std::filesystem::path& path) {
    for (;;) {
        Fd dir = Fd::adopt(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir)
            return dir;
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
    if (how == PartialOpen::CreateEmpty)
        return open_checked(AT_FDCWD, path, path, O_RDWR | O_APPEND | O_CREAT, Emptied::Yes,
                            Locked::Yes);
    return open_checked(AT_FDCWD, path, path, O_RDWR | O_APPEND, Emptied::No, Locked::Yes);
}

IoResult<void> lock_exclusive(const Fd& fd) {
    if (const int refused = g_refused_lock_error.load(); refused != 0)
        return std::unexpected(IoError::from_os(refused));
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            return {};
        if (errno != EINTR)
            return std::unexpected(IoError::last_os_error());
    }
}

RefuseFileLocks::RefuseFileLocks(int error) {
    g_refused_lock_error.store(error);
}

RefuseFileLocks::~RefuseFileLocks() {
    g_refused_lock_error.store(0);
}

IoResult<void> empty_file(const Fd& fd) {
    return truncate_file(fd, 0);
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

IoResult<void> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0)
        return std::unexpected(IoError::last_os_error());
    return {};
}

} // namespace pelmor
