#pragma once

#include "shell/call_router.hpp"
#include "shell/shell_config.hpp"
#include "shell/shell_host.hpp"
#include "shell/shell_plugin.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace pelmor {

// The URL scheme the page is served under, and the page's origin with it.
inline constexpr std::string_view k_page_scheme = "pelmor";
inline constexpr std::string_view k_page_origin = "pelmor://localhost";

class ShellApp;

// Assembles the shell application: plugins, the command handler and, at build, the context.
class AppBuilder {
public:
    // The shell's defaults: a per-launch call key, its injected scripts, a command handler that
    // takes no command, and the default application menu.
    static AppBuilder default_builder();

    AppBuilder(AppBuilder&&) noexcept;
    AppBuilder& operator=(AppBuilder&&) noexcept;
    ~AppBuilder();

    AppBuilder& plugin(std::unique_ptr<ShellPlugin> plugin);
    // Replaces the command handler.
    AppBuilder& invoke_handler(CommandHandler handler);

    // Builds the application around `context`: the window system, the main-thread check, the
    // shell's built-in plugins, the menu and every plugin's initialisation. The error text says
    // what failed. Must be called on the main thread.
    [[nodiscard]] std::expected<std::unique_ptr<ShellApp>, std::string>
    build(AppContext context) &&;

private:
    AppBuilder();

    std::string m_call_key;
    std::vector<std::unique_ptr<ShellPlugin>> m_plugins;
    CommandHandler m_handler;
};

// A built application. `run` creates the window with the page and runs the event loop.
class ShellApp {
public:
    ~ShellApp();
    ShellApp(const ShellApp&) = delete;
    ShellApp& operator=(const ShellApp&) = delete;

    // Creates the window that the configuration describes, loads the page and runs the event
    // loop on the main thread until the window closes. Returns the exit status (0).
    int run();

    ShellHost& host();

private:
    friend class AppBuilder;
    struct State;
    explicit ShellApp(std::unique_ptr<State> state);

    std::unique_ptr<State> m_state;
};

} // namespace pelmor
