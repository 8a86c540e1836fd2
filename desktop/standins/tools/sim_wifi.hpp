#pragma once

#include "world/world.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace pelmor::sim {

// `pelmor-sim wifi ...`: sets the simulated Mac's Wi-Fi state (see kWifiUsage).
SimResult<void> run_wifi_command(const std::filesystem::path& dir, std::vector<std::string> args);

extern const std::string_view kWifiUsage;

} // namespace pelmor::sim
