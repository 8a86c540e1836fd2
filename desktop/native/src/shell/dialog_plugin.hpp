#pragma once

#include "shell/shell_plugin.hpp"

#include <memory>

namespace pelmor {

// The native-dialog plugin ("dialog"): open, save, message, ask and confirm, each a modal GTK
// dialog over the window, answered when the user closes it. Every dialog has a title and a
// default response, so that Return answers it. The page's alert and confirm boxes are shown as
// the same native dialogs.
std::unique_ptr<ShellPlugin> make_dialog_plugin();

// The case-insensitive glob for a file extension as a filter names it ("img" → "*.[iI][mM][gG]").
std::string extension_glob(std::string_view extension);

} // namespace pelmor
