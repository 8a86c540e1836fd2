/*
 * Builds the application context at start-up from fixed built-in values: the identity and package
 * with the parsed version, the development URL and page folder, one main window, the bundle icons,
 * a 32 x 32 RGBA window icon drawn pixel by pixel, and the permission tables. Every command in
 * granted_plugin_commands is granted to the window pattern compiled from "main" with the Local
 * caller context, and the opener scope allows four URL schemes. A built-in version or URL that
 * fails to parse ends the process through program_fault instead of being returned.
 * context_thread_entry wraps build_app_context so it can run on a thread of its own.
 */
#include "app/app_config.hpp"

#include "core/try.hpp"

#include <cstdio>
#include <cstdlib>

namespace pelmor {

namespace {

constexpr std::string_view kVersionText = "1.2.1";
constexpr std::string_view kDevUrlText = "http://localhost:1420";
constexpr std::string_view kMainWindow = "main";

// A built-in value that does not parse is a fault of the program, not of its input.
[[noreturn]] void
built_in_value_fault(std::string_view what,
                     std::source_location where = std::source_location::current()) {
    // The defaulted source_location is taken at the call site, so the fault names the failing
    // check in build_app_context, not this helper.
    program_fault("built-in configuration value does not parse: " + std::string(what), where);
}

// The program's icon, drawn at 32 x 32: a dark rounded tile holding a blue SD card.
WindowIcon draw_window_icon() {
    constexpr int size = 32;
    // Four bytes per pixel in RGBA order, row by row; all start at zero, so every pixel the loop
    // skips stays fully transparent.
    WindowIcon icon{size, size, std::vector<std::uint8_t>(size * size * 4, 0)};
    auto put = [&](int x, int y, std::uint32_t rgb, std::uint8_t alpha) {
        // The offset is (y * 32 + x) * 4: pixel (3, 1) starts at byte 140.
        std::uint8_t* pixel = &icon.rgba[static_cast<std::size_t>(y * size + x) * 4];
        // rgb holds 0xRRGGBB; shifting by 16 or 8 and truncating to a byte picks out red and
        // green, and the plain cast keeps blue.
        pixel[0] = static_cast<std::uint8_t>(rgb >> 16);
        pixel[1] = static_cast<std::uint8_t>(rgb >> 8);
        pixel[2] = static_cast<std::uint8_t>(rgb);
        pixel[3] = alpha;
    };
    auto inside_rounded = [](int x, int y, int left, int top, int right, int bottom, int radius) {
        if (x < left || x > right || y < top || y > bottom)
            return false;
        // The point is clamped into the rectangle shrunk by radius; it only moves in the corner
        // squares, where the pixel must then lie within radius of it. With the tile 0..31 and
        // radius 6, (0, 0) clamps to (6, 6), giving 72 > 36, so it is left out; (3, 3) gives 18 <=
        // 36 and is in.
        const int cx =
            x < left + radius ? left + radius : (x > right - radius ? right - radius : x);
        const int cy =
            y < top + radius ? top + radius : (y > bottom - radius ? bottom - radius : y);
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
    };
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            if (!inside_rounded(x, y, 0, 0, 31, 31, 6))
                continue;
            // A pixel inside the tile but outside the tile inset by one pixel with radius 5 lies
            // on the border ring and takes the edge colour.
            const bool edge = !inside_rounded(x, y, 1, 1, 30, 30, 5);
            put(x, y, edge ? 0x343b45 : 0x1d2127, 255);
            // The card: a rectangle with its top-right corner cut off, and three contacts.
            const bool in_card = x >= 9 && x <= 22 && y >= 6 && y <= 25 && (x - 17) <= (y - 6);
            // (x - 17) <= (y - 6) cuts along a diagonal: at row 6 the card spans x 9..17, at row
            // 11 it reaches 22, so from row 11 down it is full width.
            if (in_card) {
                // The contacts are three one-pixel columns on rows 8 to 11, painted in the tile's
                // fill colour so they show as gaps in the card.
                const bool contact = y >= 8 && y <= 11 && (x == 11 || x == 14 || x == 17);
                put(x, y, contact ? 0x1d2127 : 0x4897ff, 255);
            }
        }
    }
    return icon;
}

PermissionTables build_permission_tables() {
    PermissionTables tables;
    for (const std::string_view command : granted_plugin_commands()) {
        CommandGrant grant;
        grant.windows.push_back(main_window_pattern());
        grant.context = CallerContext::Local;
        tables.allowed.emplace(std::string(command), std::move(grant));
    }
    tables.opener_scope.allow = {"mailto:*", "tel:*", "http://*", "https://*"};
    return tables;
}

} // namespace

WindowPattern main_window_pattern() {
    // The same kMainWindow is the label of the window built in build_app_context, so the grants
    // made with this pattern reach that window.
    return WindowPattern::compile(kMainWindow);
}

const std::vector<std::string_view>& granted_plugin_commands() {
    // A function-local static is built once, on the first call, and lives until the process ends,
    // so the returned reference stays valid.
    static const std::vector<std::string_view> commands = {
        "plugin:app|version",
        "plugin:app|name",
        "plugin:app|shell_version",
        "plugin:app|identifier",
        "plugin:app|bundle_type",
        "plugin:app|register_listener",
        "plugin:app|remove_listener",
        "plugin:event|listen",
        "plugin:event|unlisten",
        "plugin:event|emit",
        "plugin:event|emit_to",
        "plugin:window|get_all_windows",
        "plugin:window|scale_factor",
        "plugin:window|inner_position",
        "plugin:window|outer_position",
        "plugin:window|inner_size",
        "plugin:window|outer_size",
        "plugin:window|is_fullscreen",
        "plugin:window|is_minimized",
        "plugin:window|is_maximized",
        "plugin:window|is_focused",
        "plugin:window|is_decorated",
        "plugin:window|is_resizable",
        "plugin:window|is_maximizable",
        "plugin:window|is_minimizable",
        "plugin:window|is_closable",
        "plugin:window|is_visible",
        "plugin:window|is_enabled",
        "plugin:window|title",
        "plugin:window|current_monitor",
        "plugin:window|primary_monitor",
        "plugin:window|monitor_from_point",
        "plugin:window|available_monitors",
        "plugin:window|cursor_position",
        "plugin:window|theme",
        "plugin:window|is_always_on_top",
        "plugin:window|internal_toggle_maximize",
        "plugin:window|set_size",
        "plugin:window|set_title",
        "plugin:webview|get_all_webviews",
        "plugin:webview|webview_position",
        "plugin:webview|webview_size",
        "plugin:webview|internal_toggle_devtools",
        "plugin:path|resolve_directory",
        "plugin:path|resolve",
        "plugin:path|normalize",
        "plugin:path|join",
        "plugin:path|dirname",
        "plugin:path|extname",
        "plugin:path|basename",
        "plugin:path|is_absolute",
        "plugin:image|new",
        "plugin:image|from_bytes",
        "plugin:image|from_path",
        "plugin:image|rgba",
        "plugin:image|size",
        "plugin:menu|new",
        "plugin:menu|append",
        "plugin:menu|prepend",
        "plugin:menu|insert",
        "plugin:menu|remove",
        "plugin:menu|remove_at",
        "plugin:menu|items",
        "plugin:menu|get",
        "plugin:menu|popup",
        "plugin:menu|create_default",
        "plugin:menu|set_as_app_menu",
        "plugin:menu|set_as_window_menu",
        "plugin:menu|text",
        "plugin:menu|set_text",
        "plugin:menu|is_enabled",
        "plugin:menu|set_enabled",
        "plugin:menu|set_accelerator",
        "plugin:menu|set_as_windows_menu_for_nsapp",
        "plugin:menu|set_as_help_menu_for_nsapp",
        "plugin:menu|is_checked",
        "plugin:menu|set_checked",
        "plugin:menu|set_icon",
        "plugin:tray|new",
        "plugin:tray|get_by_id",
        "plugin:tray|remove_by_id",
        "plugin:tray|set_icon",
        "plugin:tray|set_menu",
        "plugin:tray|set_tooltip",
        "plugin:tray|set_title",
        "plugin:tray|set_visible",
        "plugin:tray|set_temp_dir_path",
        "plugin:tray|set_icon_as_template",
        "plugin:tray|set_show_menu_on_left_click",
        "plugin:resources|close",
        "plugin:dialog|ask",
        "plugin:dialog|confirm",
        "plugin:dialog|message",
        "plugin:dialog|open",
        "plugin:dialog|save",
        "plugin:opener|open_url",
        "plugin:opener|reveal_item_in_dir",
    };
    return commands;
}

AppContext build_app_context(const AssetTable& assets) {
    AppContext context;

    // One parsed version feeds both the identity and the package, so the two always agree.
    const auto version = parse_semantic_version(kVersionText);
    if (!version)
        built_in_value_fault(kVersionText);
    context.identity = {"PelmorZavazor", *version, "com.vantrel.pelmorflasher"};

    const auto dev_url = parse_url(kDevUrlText);
    if (!dev_url)
        built_in_value_fault(kDevUrlText);
    context.build = {*dev_url, "../dist"};

    WindowConfig window;
    window.label = std::string(kMainWindow);
    window.page = "index.html";
    window.title = "Pelmor Zodizer";
    window.width = 600;
    window.height = 660;
    window.min_width = 420;
    window.min_height = 520;
    window.center = true;
    window.keep_in_work_area = true;
    window.theme = WindowTheme::Dark;
    context.windows.push_back(std::move(window));

    context.bundle = {{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                       "icons/icon.icns", "icons/icon.ico"},
                      "10.13"};
    context.default_window_icon = draw_window_icon();
    context.package = {"PelmorZavazor", *version, "you", "A desktop web-view application",
                       "pelmor-zavazor"};
    context.permissions = build_permission_tables();
    context.assets = assets;
    return context;
}

void context_thread_entry(const AssetTable& assets, AppContext& out) {
    // Assigns out only once the context is whole; build_context_on_thread reads it after joining
    // the thread.
    out = build_app_context(assets);
}

} // namespace pelmor
