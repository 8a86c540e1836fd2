#pragma once

#include "world/world.hpp"

#include <string>
#include <vector>

namespace pelmor::sim {

struct ToolOutput {
    int status = -1; // the exit status; -1 when the tool died by a signal
    std::string out;
    std::string err;
};

// Runs a helper tool of the world (mtools, mkfs.fat) looked up on PATH, with no input, and
// collects its outputs. mtools gets MTOOLS_SKIP_CHECK=1, since card images have no real
// geometry. Fails when it cannot be started.
SimResult<ToolOutput> run_tool(const std::vector<std::string>& argv);

// Like run_tool, but a status other than 0 is a failure whose text names the tool and its error
// output.
SimResult<std::string> run_tool_checked(const std::vector<std::string>& argv);

} // namespace pelmor::sim
