/*
 * Checks each message the page posts and passes it to a plugin or to the program's command
 * handler, answering every refusal through the call's resolver. route parses the JSON, then tests
 * the key, the caller's origin and the command name, in that order. Only after all three pass are
 * the resolver and event sink moved into a CommandCall. Names with the plugin prefix are checked
 * against the permission tables, split into plugin and operation, and offered to the plugin of
 * that name; all other names go to the handler given to set_command_handler.
 */
#include "shell/call_router.hpp"

#include <nlohmann/json.hpp>

namespace pelmor {

namespace {

// Plugin commands are named "plugin:<plugin>|<operation>"; a name without this prefix goes to the
// program's handler.
constexpr std::string_view k_plugin_prefix = "plugin:";

} // namespace

std::string command_not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

CallRouter::CallRouter(std::string key, std::vector<std::string> local_origins,
                       const PermissionTables& tables)
    : m_key(std::move(key)), m_local_origins(std::move(local_origins)), m_tables(tables) {}

void CallRouter::add_plugin(ShellPlugin& plugin) {
    m_plugins.push_back(&plugin);
}

void CallRouter::set_command_handler(CommandHandler handler) {
    m_handler = std::move(handler);
}

// An empty stored key matches nothing, so a router built with no key refuses every call. The early
// length test means only the length, never the content, can show in timing.
bool CallRouter::key_matches(std::string_view key) const {
    // Compares in time independent of where the texts differ.
    if (key.size() != m_key.size() || m_key.empty())
        return false;
    // OR-ing the XOR of each byte pair keeps any difference set to the end instead of stopping at
    // the first mismatch.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < key.size(); ++i)
        difference |= static_cast<unsigned char>(key[i] ^ m_key[i]);
    return difference == 0;
}

bool CallRouter::origin_is_local(std::string_view origin) const {
    for (const auto& local : m_local_origins) {
        if (origin == local)
            return true;
    }
    return false;
}

void CallRouter::route(std::string_view message, const CallerInfo& caller, CommandResolver resolver,
                       EventSinkPtr events) const noexcept {
    // Exceptions are off, so bad text gives a discarded value, which is not an object; malformed
    // JSON reaches the first refusal instead of throwing out of this noexcept method.
    const nlohmann::json parsed = nlohmann::json::parse(message, nullptr, false);
    if (!parsed.is_object()) {
        resolver.reject("Invalid command call: the message is not a JSON object");
        return;
    }
    const auto key = parsed.find("key");
    if (key == parsed.end() || !key->is_string() ||
        !key_matches(key->get_ref<const std::string&>())) {
        resolver.reject("Command call refused: invalid call key");
        return;
    }
    if (!origin_is_local(caller.origin)) {
        resolver.reject("Command call refused: origin " + caller.origin + " is not allowed");
        return;
    }
    const auto command = parsed.find("cmd");
    if (command == parsed.end() || !command->is_string()) {
        resolver.reject("Invalid command call: the command name is missing");
        return;
    }
    const std::string& name = command->get_ref<const std::string&>();
    const auto args = parsed.find("args");

    CommandCall call;
    // A missing "args" becomes an empty object; a present one is copied as it stands, even when it
    // is not an object.
    call.payload = args == parsed.end() ? nlohmann::json::object() : *args;
    call.resolver = std::move(resolver);
    call.events = std::move(events);

    if (name.starts_with(k_plugin_prefix)) {
        // The table key is the full name, prefix included, and the caller counts as local because
        // its origin passed above.
        if (check_plugin_permission(m_tables, name, caller.window_label, CallerContext::Local) !=
            PermissionVerdict::Granted) {
            call.resolver.reject("Command " + name + " not allowed");
            return;
        }
        const std::string_view plugin_and_command =
            std::string_view(name).substr(k_plugin_prefix.size());
        // Example: "plugin:dialog|open" gives plugin "dialog" and operation "open". With no '|',
        // the whole rest is the plugin name and the operation is empty.
        const std::size_t bar = plugin_and_command.find('|');
        const std::string_view plugin_name = plugin_and_command.substr(0, bar);
        call.name = bar == std::string_view::npos ? std::string()
                                                  : std::string(plugin_and_command.substr(bar + 1));
        // Only the first plugin with a matching name is asked; if it declines, the loop stops.
        for (ShellPlugin* plugin : m_plugins) {
            if (plugin->name() == plugin_name) {
                if (plugin->handle(call))
                    return;
                break;
            }
        }
        // Granted, but this program has no such operation: refused, never a fake success.
        call.resolver.reject("Command " + name + " not available");
        return;
    }

    call.name = name;
    // With no handler, or one that returns false, the call gets the standard not-found text.
    if (m_handler && m_handler(call))
        return;
    call.resolver.reject(command_not_found_text(name));
}

} // namespace pelmor
