#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// True when `text` matches a glob in which "*" stands for any run of characters (also none) and
// every other character for itself.
bool glob_match(std::string_view pattern, std::string_view text);

// A compiled window-label pattern: "*" matches any run of characters; a pattern without one is
// an exact match of the label.
class WindowPattern {
public:
    static WindowPattern compile(std::string_view pattern);

    bool matches(std::string_view window_label) const;
    const std::string& pattern() const { return m_pattern; }

private:
    explicit WindowPattern(std::string pattern) : m_pattern(std::move(pattern)) {}

    std::string m_pattern;
};

// Where the calling page comes from: the program's own page, or anything else.
enum class CallerContext { Local, Remote };

// Who may call one granted command.
struct CommandGrant {
    std::vector<WindowPattern> windows;
    CallerContext context = CallerContext::Local;
};

// The URLs a plugin may open, as globs ("https://*").
struct UrlScope {
    std::vector<std::string> allow;

    bool allows(std::string_view url) const;
};

// The resolved access-control tables: each granted plugin command, addressed as the page
// addresses it ("plugin:window|set_size"), with the windows that may call it; the denied
// commands; and the global scope of the opener.
struct PermissionTables {
    std::map<std::string, CommandGrant, std::less<>> allowed;
    std::set<std::string, std::less<>> denied;
    UrlScope opener_scope;
};

enum class PermissionVerdict { Granted, Refused };

// Decides a plugin command call: granted only when the command is in the allowed table, not in
// the denied set, and one of its grants names the calling window and the caller's context.
PermissionVerdict check_plugin_permission(const PermissionTables& tables, std::string_view command,
                                          std::string_view window_label, CallerContext caller);

} // namespace pelmor
