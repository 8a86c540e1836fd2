#pragma once

#include <string>
#include <string_view>

namespace pelmor {

// The program to start for a system tool as the program names it. A bare name (diskutil, sync)
// is returned as it is and later looked up on PATH. An absolute macOS path
// (/usr/libexec/authopen, the airport tool) is returned unchanged on macOS; on Linux, where those
// tools are stand-ins, it is placed under the stand-ins' root fixed at build time.
std::string tool_path(std::string_view tool);

} // namespace pelmor
