#pragma once

#include "core/command_call.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace pelmor {

class ShellHost;

// A plugin of the shell, addressed by the page as "plugin:<name>|<command>". Plugins live as long
// as the application and are used on the main thread only.
class ShellPlugin {
public:
    virtual ~ShellPlugin() = default;

    virtual std::string_view name() const = 0;

    // Script injected into the page's main frame at document start, after the shell's own
    // script (so `window.__shell` exists). Empty for none.
    virtual std::string page_script() const { return {}; }

    // Called once when the application is built, before its window exists. A failure's text
    // ends the start.
    [[nodiscard]] virtual std::expected<void, std::string> initialize(ShellHost& host) {
        (void)host;
        return {};
    }

    // Called once when the window and its web view have been created, before the page loads.
    virtual void on_window_created(ShellHost& host) { (void)host; }

    // Handles one command of this plugin; `call.name` holds the command after "|". Returns false,
    // leaving the call untouched, when the plugin has no such command. A taken call is answered
    // exactly once, now or later.
    virtual bool handle(CommandCall& call) = 0;
};

} // namespace pelmor
