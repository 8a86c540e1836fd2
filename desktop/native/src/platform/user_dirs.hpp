#pragma once

#include <filesystem>
#include <optional>

namespace pelmor {

// The user's home folder: HOME when it is set and not empty, else the home directory that the
// user database records for the process's real user id when that is not empty; else nothing.
std::optional<std::filesystem::path> home_directory();

// The process id.
unsigned long process_id();

} // namespace pelmor
