#pragma once

#include "core/command_error.hpp"
#include "platform/fd.hpp"

namespace pelmor {

// Forces everything written through `file` onto the medium: fcntl(F_FULLFSYNC) on macOS, which
// also empties the drive's own cache, and fsync on Linux. Repeated while interrupted by a signal.
// A failure is Io with the system's error number; devices that do not support it fail with
// ENODEV, EINVAL or ENOTTY.
[[nodiscard]] IoResult<void> full_fsync(const Fd& file);

} // namespace pelmor
