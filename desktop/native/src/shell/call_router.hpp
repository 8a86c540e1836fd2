#pragma once

#include "core/command_call.hpp"
#include "shell/permissions.hpp"
#include "shell/shell_plugin.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// The program's command handler, as the shell calls it: true when it took the call.
using CommandHandler = std::function<bool(CommandCall&)>;

// Where one page call came from.
struct CallerInfo {
    // The origin of the calling page's document ("pelmor://localhost").
    std::string origin;
    std::string window_label;
};

// Checks and routes the page's calls: the per-launch key, the caller's origin, the plugin
// permission tables, then the plugin or the program's command handler. Platform-free; the shell
// feeds it the messages its injected script posts, on the main thread.
class CallRouter {
public:
    CallRouter(std::string key, std::vector<std::string> local_origins,
               const PermissionTables& tables);

    // Plugins are not owned; they must outlive the router.
    void add_plugin(ShellPlugin& plugin);
    void set_command_handler(CommandHandler handler);

    // Answers one posted message, `{"key": text, "cmd": text, "args": value}`, through `resolver`
    // (now or later). Every refusal is a failure with a plain text.
    void route(std::string_view message, const CallerInfo& caller, CommandResolver resolver,
               EventSinkPtr events) const noexcept;

private:
    bool key_matches(std::string_view key) const;
    bool origin_is_local(std::string_view origin) const;

    std::string m_key;
    std::vector<std::string> m_local_origins;
    const PermissionTables& m_tables;
    std::vector<ShellPlugin*> m_plugins;
    CommandHandler m_handler;
};

// The answer to a command name that no handler takes: "Command {} not found".
std::string command_not_found_text(std::string_view command);

} // namespace pelmor
