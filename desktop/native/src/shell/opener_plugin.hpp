#pragma once

#include "shell/shell_plugin.hpp"

#include <memory>

namespace pelmor {

// The opener plugin ("opener"): opens a URL within the opener's scope with the desktop's default
// application. Its page script sends qualifying link clicks there (see the script's comment).
std::unique_ptr<ShellPlugin> make_opener_plugin();

} // namespace pelmor
