#pragma once

#include "core/command_error.hpp"

#include <filesystem>

namespace pelmor {

// The path of the running executable as the system reports it. Fails with the system's error.
[[nodiscard]] Result<std::filesystem::path> executable_path();

} // namespace pelmor
