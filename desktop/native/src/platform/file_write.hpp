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

// open(2) for writing with O_CREAT, O_TRUNC and O_CLOEXEC: an existing file is emptied, a new one
// gets read and write permission for everyone, less the process's file-creation mask.
[[nodiscard]] IoResult<Fd> create_file(const std::filesystem::path& path);

// One write(2) of at most `bytes.size()` bytes at the descriptor's position; the count written,
// which may be less (0 when the file takes nothing more).
[[nodiscard]] IoResult<std::size_t> write_some(const Fd& fd, std::span<const std::uint8_t> bytes);

} // namespace pelmor
