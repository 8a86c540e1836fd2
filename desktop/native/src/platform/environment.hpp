#pragma once

#include <optional>
#include <string>

namespace pelmor {

// The value of an environment variable as raw bytes, read anew at each call; nothing when it is
// not set.
std::optional<std::string> environment_variable(const char* name);

} // namespace pelmor
