#pragma once

#include "shell/shell_config.hpp"

#include <string_view>
#include <vector>

namespace pelmor {

// The compiled window pattern "main", an exact match of the window label.
WindowPattern main_window_pattern();

// The page's granted plugin commands, as the page addresses them ("plugin:window|set_size").
const std::vector<std::string_view>& granted_plugin_commands();

// Assembles the context around the page's files. Cannot fail: a built-in value that does not
// parse is a programming fault and ends the process.
AppContext build_app_context(const AssetTable& assets);

// Entry of the context-creation thread: builds the context and hands it back through `out`.
void context_thread_entry(const AssetTable& assets, AppContext& out);

} // namespace pelmor
