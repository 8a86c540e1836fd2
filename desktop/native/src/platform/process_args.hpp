#pragma once

#include <string>
#include <vector>

namespace pelmor {

// The process's arguments as the system gives them, the program path first, as raw bytes.
// Empty when they cannot be read.
std::vector<std::string> process_arguments();

} // namespace pelmor
