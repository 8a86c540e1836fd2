#pragma once

#include "shell/asset_table.hpp"
#include "shell/permissions.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// A semantic version without pre-release or build part.
struct SemanticVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;

    std::string text() const;
    bool operator==(const SemanticVersion&) const = default;
};

// An absolute URL reduced to what the shell needs from it.
struct ParsedUrl {
    std::string scheme;
    std::string host;
    unsigned port = 0;
    std::string path;

    // "scheme://host[:port]", the form a page's origin is compared in.
    std::string origin() const;
    std::string text() const;
};

struct AppIdentity {
    std::string product_name;
    SemanticVersion version;
    std::string identifier;
};

struct BuildSettings {
    // The development server that a development build loads the page from.
    ParsedUrl dev_url;
    // The page's build output, relative to the native program's folder.
    std::string frontend_dist;
};

enum class WindowTheme { Light, Dark };

struct WindowConfig {
    std::string label;
    std::string page;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool center = false;
    bool keep_in_work_area = false;
    WindowTheme theme = WindowTheme::Light;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focused = true;
    bool javascript = true;
    bool zoom_hotkeys = false;
    bool file_drop = true;
};

struct BundleSettings {
    std::vector<std::string> icons;
    std::string macos_minimum_system_version;
};

// Raw RGBA pixels, row by row from the top.
struct WindowIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// Everything the shell needs to start, built once before the application and read-only after.
struct AppContext {
    AppIdentity identity;
    BuildSettings build;
    std::vector<WindowConfig> windows;
    BundleSettings bundle;
    WindowIcon default_window_icon;
    PackageInfo package;
    PermissionTables permissions;
    AssetTable assets;
    // No content-security policy is configured, so the shell adds none.
    bool content_security_policy = false;
};

// Parses "major.minor.patch" with no other part. Empty on any other text.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Parses "scheme://host[:port][/path]". Empty when the text has no such form.
std::optional<ParsedUrl> parse_url(std::string_view text);

} // namespace pelmor
