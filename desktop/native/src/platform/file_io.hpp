#pragma once

#include "core/command_error.hpp"
#include "platform/fd.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace pelmor {

// Thin wrappers over the file system calls the program makes. Each names one call, reads errno
// itself and gives the error number as an IoError. An interrupted call (EINTR) is repeated,
// except for the reads, whose callers say what an interruption means to them.

// What a status call reports of a file.
struct FileStatus {
    std::uint64_t size = 0;
    bool regular = false;
    bool directory = false;
    // The modification time; absent when the system gives none that is valid.
    struct Time {
        std::int64_t seconds = 0;
        std::uint32_t nanoseconds = 0;
        bool operator==(const Time&) const = default;
    };
    std::optional<Time> modified;
};

// How a file is opened.
enum class OpenMode { ReadOnly, ReadWrite };

// open(2) with O_CLOEXEC.
[[nodiscard]] IoResult<Fd> open_file(const std::filesystem::path& path, OpenMode mode);
// stat(2): the file a path names, links followed.
[[nodiscard]] IoResult<FileStatus> file_status(const std::filesystem::path& path);
// fstat(2).
[[nodiscard]] IoResult<FileStatus> file_status(const Fd& fd);
// What a read does when a signal interrupts it (EINTR).
enum class OnInterrupt { Retry, Fail };

// One read(2) of at most `buffer.size()` bytes; 0 at the end of the file.
[[nodiscard]] IoResult<std::size_t> read_some(const Fd& fd, std::span<std::uint8_t> buffer,
                                              OnInterrupt on_interrupt);
// One pread(2) at `offset`; 0 at the end of the file.
[[nodiscard]] IoResult<std::size_t> pread_some(const Fd& fd, std::span<std::uint8_t> buffer,
                                               std::uint64_t offset, OnInterrupt on_interrupt);
// lseek(2) to `offset` from the start.
[[nodiscard]] IoResult<void> seek_to(const Fd& fd, std::uint64_t offset);
// posix_fadvise(2) with POSIX_FADV_SEQUENTIAL where the system has it: a hint for a larger
// read-ahead. A refused hint changes nothing, so it reports nothing.
void advise_sequential(const Fd& fd);

} // namespace pelmor
