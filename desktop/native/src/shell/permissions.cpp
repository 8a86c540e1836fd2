/*
 * Decides which plugin commands a window may call and which URLs a scope allows, both through
 * glob_match. In a pattern, "*" matches any run of characters, including "/" and the empty run;
 * every other character matches only itself. A denial in the tables wins over any grant.
 */
#include "shell/permissions.hpp"

namespace pelmor {

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matching with one back-tracking point: the most recent "*".
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // On a mismatch after a star, matching restarts one text character further along.
            // Example: "a*c" on "abbc" backs up to the star twice before "c" matches the last
            // character.
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "abc*" matches "abc"; an empty pattern matches only
    // empty text.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

WindowPattern WindowPattern::compile(std::string_view pattern) {
    return WindowPattern(std::string(pattern));
}

bool WindowPattern::matches(std::string_view window_label) const {
    return glob_match(m_pattern, window_label);
}

bool UrlScope::allows(std::string_view url) const {
    for (const auto& pattern : allow) {
        if (glob_match(pattern, url))
            return true;
    }
    return false;
}

PermissionVerdict check_plugin_permission(const PermissionTables& tables, std::string_view command,
                                          std::string_view window_label, CallerContext caller) {
    // Denied is checked first, so a command listed in both tables is refused.
    if (tables.denied.contains(command))
        return PermissionVerdict::Refused;
    const auto grant = tables.allowed.find(command);
    // A grant counts only for the context it was made for and only when one of its window patterns
    // matches the label.
    if (grant == tables.allowed.end() || grant->second.context != caller)
        return PermissionVerdict::Refused;
    for (const auto& window : grant->second.windows) {
        if (window.matches(window_label))
            return PermissionVerdict::Granted;
    }
    return PermissionVerdict::Refused;
}

} // namespace pelmor
