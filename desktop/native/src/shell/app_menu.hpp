#pragma once

#include <gtk/gtk.h>
#include <string>
#include <webkit2/webkit2.h>

namespace pelmor {

// The shell's default application menu for a window showing one web view: the application menu
// (About, Hide, Quit), File (Close Window), Edit (Undo, Redo, Cut, Copy, Paste, Select All, acting
// on the page), View (Enter Full Screen), Window (Minimize, Zoom, Close) and Help. Returns the menu
// bar; its shortcuts are added to `window`.
GtkWidget* build_default_menu(GtkWindow* window, WebKitWebView* view,
                              const std::string& application_name, const std::string& version);

} // namespace pelmor
