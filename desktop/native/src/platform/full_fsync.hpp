#pragma once

#include "core/command_error.hpp"

namespace pelmor {

// Forces everything written through `fd` onto the medium: fcntl(F_FULLFSYNC) on macOS, which
// also empties the drive's own cache, and fsync on Linux. Repeated while interrupted by a signal.
// A failure is Io with the system's error number; devices that do not support it fail with
// ENODEV, EINVAL or ENOTTY.
[[nodiscard]] IoResult<void> full_fsync(int fd);

} // namespace pelmor
