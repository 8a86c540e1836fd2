/*
 * Three built-in shell plugins answer page commands: app reports the product's identity, event
 * records and drops page listeners, and window reads and changes the one shell window. Each keeps
 * the ShellHost given to initialize and reads everything through it when a call arrives, so
 * initialize must come before handle. handle returns false for a command name the plugin does not
 * know. It returns true once the name matched, whether the call then succeeded or an argument
 * check stopped it. Answers are JSON text passed to the call's resolver.
 */
#include "shell/builtin_plugins.hpp"

#include "core/json_text.hpp"
#include "shell/plugin_args.hpp"
#include "shell/shell_host.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace pelmor {

namespace {

// Answers version, name and identifier from the host's AppIdentity, each as a JSON string.
class AppPlugin final : public ShellPlugin {
public:
    std::string_view name() const override { return "app"; }

    std::expected<void, std::string> initialize(ShellHost& host) override {
        m_host = &host;
        return {};
    }

    bool handle(CommandCall& call) override {
        const AppIdentity& identity = m_host->context().identity;
        if (call.name == "version")
            call.resolver.resolve(json_text(identity.version.text()));
        else if (call.name == "name")
            call.resolver.resolve(json_text(identity.product_name));
        else if (call.name == "identifier")
            call.resolver.resolve(json_text(identity.identifier));
        else
            return false;
        return true;
    }

private:
    ShellHost* m_host = nullptr;
};

// listen and unlisten pair with the bridge script's listen. handler and eventId are the page-side
// listener id that the script counts up, and the host's event registry is given that id.
class EventPlugin final : public ShellPlugin {
public:
    std::string_view name() const override { return "event"; }

    std::expected<void, std::string> initialize(ShellHost& host) override {
        m_host = &host;
        return {};
    }

    bool handle(CommandCall& call) override {
        PluginArgs args(call);
        // A failed argument check returns true without resolving the call in this function, unlike
        // an unknown name, which returns false.
        if (call.name == "listen") {
            if (!args.valid())
                return true;
            const auto event = args.required_string("event");
            if (!event)
                return true;
            // An empty event name is refused before any listener is registered.
            if (event->empty()) {
                args.reject("event", "the event name is empty");
                return true;
            }
            const auto handler = args.required_integer("handler");
            if (!handler)
                return true;
            m_host->events().listen(*handler, *event);
            // The answer is the id as JSON number text; for example, handler 3 resolves to "3".
            call.resolver.resolve(std::to_string(*handler));
        } else if (call.name == "unlisten") {
            if (!args.valid())
                return true;
            const auto id = args.required_integer("eventId");
            if (!id)
                return true;
            m_host->events().unlisten(*id);
            call.resolver.resolve("null");
        } else {
            return false;
        }
        return true;
    }

private:
    ShellHost* m_host = nullptr;
};

class WindowPlugin final : public ShellPlugin {
public:
    std::string_view name() const override { return "window"; }

    std::expected<void, std::string> initialize(ShellHost& host) override {
        m_host = &host;
        return {};
    }

    // Looks the name up in a table of member-function pointers. Only a matched name parses
    // arguments and looks for the window, and a null target ends the call without running the
    // handler.
    bool handle(CommandCall& call) override {
        using Handler = void (WindowPlugin::*)(CommandCall&, PluginArgs&, GtkWindow*);
        struct Entry {
            std::string_view name;
            Handler handler;
        };
        static constexpr Entry entries[] = {
            {"set_title", &WindowPlugin::set_title},
            {"inner_size", &WindowPlugin::inner_size},
            {"outer_size", &WindowPlugin::outer_size},
            {"scale_factor", &WindowPlugin::scale_factor},
            {"current_monitor", &WindowPlugin::current_monitor},
            {"set_size", &WindowPlugin::set_size},
        };
        for (const auto& entry : entries) {
            if (call.name != entry.name)
                continue;
            PluginArgs args(call);
            if (!args.valid())
                return true;
            if (GtkWindow* window = target_window(call, args))
                (this->*entry.handler)(call, args, window);
            return true;
        }
        return false;
    }

private:
    // The window a call names by its label; the calling window when no label is given.
    GtkWindow* target_window(CommandCall& call, PluginArgs& args) {
        // This host knows only its one window. Any other label is rejected, and so is a call made
        // when that window does not exist.
        std::optional<std::string> label;
        if (!args.optional_string("label", label))
            return nullptr;
        if (label && *label != m_host->window_config().label) {
            call.resolver.reject("window not found: " + *label);
            return nullptr;
        }
        if (!m_host->window()) {
            call.resolver.reject("window not found: " + m_host->window_config().label);
            return nullptr;
        }
        return m_host->window();
    }

    // GTK's integer device scale, for example 2 on a doubled display.
    static int scale_of(GtkWindow* window) {
        return gtk_widget_get_scale_factor(GTK_WIDGET(window));
    }

    static nlohmann::json size_json(int width, int height) {
        return {{"width", width}, {"height", height}};
    }

    void set_title(CommandCall& call, PluginArgs& args, GtkWindow* window) {
        const auto title = args.required_string("value");
        if (!title)
            return;
        gtk_window_set_title(window, title->c_str());
        call.resolver.resolve("null");
    }

    // gtk_window_get_size reports logical pixels, so the answer is multiplied into device pixels:
    // 800 by 600 at scale 2 is 1600 by 1200.
    void inner_size(CommandCall& call, PluginArgs&, GtkWindow* window) {
        int width = 0;
        int height = 0;
        gtk_window_get_size(window, &width, &height);
        const int scale = scale_of(window);
        call.resolver.resolve(json_text(size_json(width * scale, height * scale)));
    }

    // Frame extents include the decorations. Before the window has a GdkWindow, the client size is
    // used instead.
    void outer_size(CommandCall& call, PluginArgs&, GtkWindow* window) {
        GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
        int width = 0;
        int height = 0;
        if (surface) {
            GdkRectangle frame{};
            gdk_window_get_frame_extents(surface, &frame);
            width = frame.width;
            height = frame.height;
        } else {
            gtk_window_get_size(window, &width, &height);
        }
        const int scale = scale_of(window);
        call.resolver.resolve(json_text(size_json(width * scale, height * scale)));
    }

    // Sent as a double although GTK's scale is an integer.
    void scale_factor(CommandCall& call, PluginArgs&, GtkWindow* window) {
        call.resolver.resolve(json_text(static_cast<double>(scale_of(window))));
    }

    void current_monitor(CommandCall& call, PluginArgs&, GtkWindow* window) {
        GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
        GdkMonitor* monitor =
            surface && display ? gdk_display_get_monitor_at_window(display, surface) : nullptr;
        // Without a GdkWindow, a display or a monitor holding the window, the answer is JSON null.
        if (!monitor) {
            call.resolver.resolve("null");
            return;
        }
        // Geometry and work area come in logical pixels and are scaled like inner_size. A monitor
        // without a model gets a null name.
        const int scale = gdk_monitor_get_scale_factor(monitor);
        GdkRectangle geometry{};
        GdkRectangle work_area{};
        gdk_monitor_get_geometry(monitor, &geometry);
        gdk_monitor_get_workarea(monitor, &work_area);
        const char* model = gdk_monitor_get_model(monitor);
        nlohmann::json answer = {
            {"name", model ? nlohmann::json(model) : nlohmann::json()},
            {"size", size_json(geometry.width * scale, geometry.height * scale)},
            {"position", {{"x", geometry.x * scale}, {"y", geometry.y * scale}}},
            {"workArea",
             {{"size", size_json(work_area.width * scale, work_area.height * scale)},
              {"position", {{"x", work_area.x * scale}, {"y", work_area.y * scale}}}}},
            {"scaleFactor", static_cast<double>(scale)},
        };
        call.resolver.resolve(json_text(answer));
    }

    void set_size(CommandCall& call, PluginArgs& args, GtkWindow* window) {
        const nlohmann::json& value = args.value("value");
        if (!value.is_object() || !value.contains("width") || !value.contains("height") ||
            !value["width"].is_number() || !value["height"].is_number()) {
            args.reject("value", "expected an object with numbers width and height");
            return;
        }
        const double width = value["width"].get<double>();
        const double height = value["height"].get<double>();
        // Sizes must be finite and between 1 and 100000. lround rounds half away from zero, so
        // 800.5 becomes 801. Unlike inner_size's answer, the size is not multiplied by the scale.
        if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1 ||
            width > 100000 || height > 100000) {
            args.reject("value", "width and height must be positive sizes");
            return;
        }
        // Logical pixels; the window's minimum size still holds.
        gtk_window_resize(window, static_cast<int>(std::lround(width)),
                          static_cast<int>(std::lround(height)));
        call.resolver.resolve("null");
    }

    ShellHost* m_host = nullptr;
};

} // namespace

// Each factory returns a fresh plugin. Its handle must not run before initialize, since handle
// reads through m_host.
std::unique_ptr<ShellPlugin> make_app_plugin() {
    return std::make_unique<AppPlugin>();
}

std::unique_ptr<ShellPlugin> make_event_plugin() {
    return std::make_unique<EventPlugin>();
}

std::unique_ptr<ShellPlugin> make_window_plugin() {
    return std::make_unique<WindowPlugin>();
}

} // namespace pelmor
