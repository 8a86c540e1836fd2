#pragma once

#include "world/world.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::sim {

inline constexpr std::string_view kAuthopenUsage =
    "       pelmor-sim [--world DIR] authopen DISK|all approve|deny|no-descriptor|two-descriptors|"
    "hang|talkative|wait [--delay MS]\n"
    "       pelmor-sim [--world DIR] authopen DISK|all fail-after-sending [--delay MS] "
    "[MESSAGE]\n"
    "       pelmor-sim [--world DIR] authopen DISK|all default\n";

// `pelmor-sim authopen`: sets what the stand-in authopen does for one disk or for all of them.
// The arguments are those after "authopen".
SimResult<void> authopen_command(const std::filesystem::path& dir,
                                 const std::vector<std::string>& args);

} // namespace pelmor::sim
