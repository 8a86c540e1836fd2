#pragma once

#include "core/command_error.hpp"
#include "platform/fd.hpp"

#include <cstddef>
#include <filesystem>
#include <span>

namespace pelmor {

// Thin wrappers over the calls that keep a download's partial file. Each reads errno itself and
// gives the error number as an IoError; an interrupted call (EINTR) is repeated.

// How a partial file is opened for writing.
enum class PartialOpen {
    Truncate, // emptied first: a download that starts over
    Append,   // written at its end: a download that resumes
};

// open(2) for writing with O_CREAT, O_CLOEXEC and O_TRUNC or O_APPEND. A new file gets read and
// write permission for everyone, less the process's file-creation mask.
[[nodiscard]] IoResult<Fd> open_partial_file(const std::filesystem::path& path, PartialOpen how);

// write(2) until every byte is written.
[[nodiscard]] IoResult<void> write_all(const Fd& fd, std::span<const char> bytes);

// Forces the file's data onto the medium: fcntl(F_FULLFSYNC) on macOS, fsync(2) here.
[[nodiscard]] IoResult<void> sync_to_medium(const Fd& fd);

// rename(2): `to` is replaced when it exists.
[[nodiscard]] IoResult<void> rename_file(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

} // namespace pelmor
