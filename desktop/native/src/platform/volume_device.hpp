#pragma once

#include "core/command_error.hpp"
#include "platform/fd.hpp"

#include <string>

namespace pelmor {

// The BSD name of the device whose file system holds the open folder `dir` (disk2s1): on macOS the
// mount's source from fstatfs(2), without "/dev/"; on Linux the simulated Mac's volume whose
// folder `dir` is. A folder that is no mounted volume (any more) fails with NotFound.
[[nodiscard]] IoResult<std::string> volume_device_name(const Fd& dir);

} // namespace pelmor
