#pragma once

#include "core/command_error.hpp"
#include "platform/fd.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace pelmor {

// Thin wrappers over the calls that create and write files. Each reads errno itself and gives the
// error number as an IoError; an interrupted call (EINTR) is repeated.

// Creates or empties a file for writing, refusing anything but a regular file with one link that
// the path names itself: open(2) with O_WRONLY, O_CREAT, O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC (a
// new file gets read and write permission for everyone, less the process's file-creation mask),
// then the checks of open_partial_file, and only then ftruncate(2) to empty it. A symbolic link
// fails with ELOOP, a FIFO without a reader with ENXIO; a FIFO with one, a device or a file with
// a second link fails as open_partial_file says, and nothing is written to it. The descriptor is
// left blocking.
[[nodiscard]] IoResult<Fd> create_file(const std::filesystem::path& path);
// The same for the file `path` in `folder`, which holds the folder of `path` open: only the file
// name is looked up, through the folder (openat(2)), so the file lands in that folder of that file
// system whatever its path names by now; the messages name the whole path.
[[nodiscard]] IoResult<Fd> create_file_in(const Fd& folder, const std::filesystem::path& path);

// Opens a folder to create files in (create_file_in): open(2) with O_RDONLY, O_DIRECTORY,
// O_NOFOLLOW and O_CLOEXEC.
[[nodiscard]] IoResult<Fd> open_directory(const std::filesystem::path& path);

// How open_partial_file treats the partial file.
enum class PartialOpen {
    OpenExisting, // a missing file fails with ENOENT
    CreateEmpty,  // created when missing, emptied when present: a download that starts over
};

// Opens a download's partial file for appending, refusing anything but a regular file with one
// link that the path names itself: O_RDWR, O_APPEND, O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC (with
// O_CREAT for CreateEmpty; a new file gets read and write permission for everyone, less the
// file-creation mask), then fstat(2). A symbolic link fails with ELOOP, a folder with EISDIR; a
// FIFO or a device neither blocks the open nor is used: it fails at once with InvalidInput
// "<path> is not a regular file". A file with a second (hard) link, which would write the image
// into a file elsewhere, fails with InvalidInput "<path> has more than one link". Then the file is
// locked with lock_exclusive, so that it has one writer: a file another open description holds
// locked (another run, of this process or another) fails with EWOULDBLOCK and is not changed. A
// file system that has no such locks (some network file systems answer ENOTSUP, EOPNOTSUPP or
// ENOLCK) leaves the file unlocked, and the caller's own claim is then all that keeps out a
// second writer; any other failure of the lock fails the open. CreateEmpty empties the file with
// ftruncate(2) only after these checks and the lock. The descriptor is left blocking, and the lock
// lasts until its open description is closed.
[[nodiscard]] IoResult<Fd> open_partial_file(const std::filesystem::path& path, PartialOpen how);

// flock(2) with LOCK_EX and LOCK_NB: an exclusive lock on the file's open description, which two
// opens of one file do not share, within one process or across processes. A file locked
// elsewhere fails at once with EWOULDBLOCK.
[[nodiscard]] IoResult<void> lock_exclusive(const Fd& fd);

// For tests: while one lives, every lock_exclusive fails with the error number `error`, as on a
// file system that refuses locks. One at a time.
class RefuseFileLocks {
public:
    explicit RefuseFileLocks(int error);
    ~RefuseFileLocks();
    RefuseFileLocks(const RefuseFileLocks&) = delete;
    RefuseFileLocks& operator=(const RefuseFileLocks&) = delete;
};

// ftruncate(2) to 0 bytes.
[[nodiscard]] IoResult<void> empty_file(const Fd& fd);

// ftruncate(2) to `length` bytes.
[[nodiscard]] IoResult<void> truncate_file(const Fd& fd, std::uint64_t length);

// One write(2) of at most `bytes.size()` bytes at the descriptor's position; the count written,
// which may be less (0 when the file takes nothing more).
[[nodiscard]] IoResult<std::size_t> write_some(const Fd& fd, std::span<const std::uint8_t> bytes);

// write(2) until every byte is written, at most `max_per_call` bytes per call. A write that takes
// nothing fails with WriteZero "failed to write whole buffer".
[[nodiscard]] IoResult<void> write_all(const Fd& fd, std::span<const std::uint8_t> bytes,
                                       std::size_t max_per_call = SIZE_MAX);

// rename(2): `to` is replaced when it exists.
[[nodiscard]] IoResult<void> rename_file(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

// unlink(2): removes the name, never what a link at it points to. A name that does not exist
// fails with ENOENT.
[[nodiscard]] IoResult<void> remove_file(const std::filesystem::path& path);

} // namespace pelmor
