#pragma once

#include "shell/event_hub.hpp"
#include "shell/main_queue.hpp"
#include "shell/shell_config.hpp"

#include <gtk/gtk.h>
#include <memory>
#include <webkit2/webkit2.h>

namespace pelmor {

// What the shell offers its plugins: the configuration, the one window and its web view, the
// page's events and the main-thread queue. Used on the main thread only.
class ShellHost {
public:
    virtual ~ShellHost() = default;

    virtual const AppContext& context() const = 0;
    virtual const WindowConfig& window_config() const = 0;
    // Null until the application runs and has created its window.
    virtual GtkWindow* window() const = 0;
    virtual WebKitWebView* web_view() const = 0;
    virtual EventHub& events() = 0;
    virtual const std::shared_ptr<MainThreadQueue>& main_queue() const = 0;
    // Closes the window, which ends the application.
    virtual void close_window() = 0;
};

} // namespace pelmor
