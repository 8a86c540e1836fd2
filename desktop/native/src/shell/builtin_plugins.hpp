#pragma once

#include "shell/shell_plugin.hpp"

#include <memory>

namespace pelmor {

// The shell's own plugins that this program's page uses: "app" (version, name, identifier),
// "event" (listen, unlisten) and "window" (the page's own window).
std::unique_ptr<ShellPlugin> make_app_plugin();
std::unique_ptr<ShellPlugin> make_event_plugin();
std::unique_ptr<ShellPlugin> make_window_plugin();

} // namespace pelmor
