/*
 * Builds and runs the GTK window that shows the program's web page in a WebKit view, and routes
 * the page's calls to plugins and the command handler. AppBuilder gathers plugins and a handler.
 * Its build moves them into a State, which sets up the main-thread queue, the event hub, the call
 * router, the page scheme and each plugin's initialisation; run then creates the window and enters
 * gtk_main. Page messages arrive in on_script_message and go through the router, and their answers
 * come back through the main-thread queue to a PendingReply. State is the ShellHost that plugins
 * see and the user data of every callback, so it must outlive the window.
 */
#include "shell/shell_app.hpp"

#include "core/text.hpp"
#include "shell/app_menu.hpp"
#include "shell/asset_table.hpp"
#include "shell/bridge_script.hpp"
#include "shell/builtin_plugins.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace pelmor {

namespace {

// One page call waiting for its answer. The reply and the script context are WebKit objects and
// are used, answered and released on the main thread only.
class PendingReply {
public:
    // Takes its own references to the reply and the context, so the page call can still be
    // answered after the signal handler returns; the destructor drops both.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)),
          m_context(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(m_reply);
        g_object_unref(m_context);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // The page's script reads "o" and the result's JSON text, or "e" and the failure's text.
    void answer(CommandResolver::Outcome outcome, const std::string& text) {
        // A success with text {"x":1} reaches the page as the single string o{"x":1}, so the first
        // character alone carries the outcome.
        std::string envelope = outcome == CommandResolver::Outcome::Success ? "o" : "e";
        envelope += utf8_lossy(text);
        // The string is built from bytes with an explicit length, so the envelope is not cut short
        // at an embedded zero byte.
        GBytes* bytes = g_bytes_new(envelope.data(), envelope.size());
        JSCValue* value = jsc_value_new_string_from_bytes(m_context, bytes);
        webkit_script_message_reply_return_value(m_reply, value);
        g_object_unref(value);
        g_bytes_unref(bytes);
    }

private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
};

bool on_main_thread() {
    // On Linux the main thread's id equals the process id, so this holds only on the thread that
    // started the process.
    return gettid() == getpid();
}

std::string origin_of(const char* uri) {
    // A null or unparseable URI gives an empty origin, which matches none of the local origins.
    if (!uri)
        return {};
    const auto parsed = parse_url(uri);
    return parsed ? parsed->origin() : std::string();
}

} // namespace

struct ShellApp::State final : public ShellHost {
    AppContext app_context;
    // Per-launch key, handed to the router and embedded in the bridge script.
    std::string call_key;
    std::vector<std::unique_ptr<ShellPlugin>> plugins;
    CommandHandler handler;
    std::unique_ptr<CallRouter> router;
    std::shared_ptr<MainThreadQueue> queue;
    std::shared_ptr<EventHub> hub;
    EventSinkPtr sink;
    std::string page_url;
    // The origins of the program's own page: the only ones the window loads and takes calls from.
    std::vector<std::string> local_origins;
    bool automation = false;
    GtkWindow* main_window = nullptr;
    WebKitWebView* view = nullptr;

    const AppContext& context() const override { return app_context; }
    // Only the first configured window is used; build_shell refuses an empty list before this is
    // first called.
    const WindowConfig& window_config() const override { return app_context.windows.front(); }
    GtkWindow* window() const override { return main_window; }
    WebKitWebView* web_view() const override { return view; }
    EventHub& events() override { return *hub; }
    const std::shared_ptr<MainThreadQueue>& main_queue() const override { return queue; }
    void close_window() override {
        if (main_window)
            gtk_widget_destroy(GTK_WIDGET(main_window));
    }

    std::expected<void, std::string> build_shell() {
        // Checked first, so a call from the wrong thread fails before GTK or any object is set up.
        if (!on_main_thread())
            return std::unexpected("the event loop must be created on the main thread");
        if (app_context.windows.empty())
            return std::unexpected("the configuration describes no window");
        // A program name that is already set is kept; only when none is set does the short
        // invocation name become it.
        if (!g_get_prgname())
            g_set_prgname(program_invocation_short_name);
        if (!gtk_init_check(nullptr, nullptr))
            return std::unexpected("the window system could not be set up (no display?)");
        g_set_application_name(window_config().title.c_str());
        if (window_config().theme == WindowTheme::Dark)
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE,
                         nullptr);

        // The queue is made before the hub, which posts through it; the hub's script sink drops
        // each script while no view exists yet.
        queue = MainThreadQueue::create();
        hub = EventHub::create(queue, [this](std::string script) {
            if (view)
                webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr);
        });
        sink = hub->sink();

#if defined(PELMOR_DEV_SERVER) && PELMOR_DEV_SERVER
        page_url = app_context.build.dev_url.text();
        local_origins = {app_context.build.dev_url.origin()};
#else
        page_url = std::string(k_page_origin) + "/" + window_config().page;
        local_origins = {std::string(k_page_origin)};
#endif
        // The router gets the call key, the origins it accepts calls from and the permission
        // tables, so local_origins must already be set above.
        router = std::make_unique<CallRouter>(call_key, local_origins, app_context.permissions);
        router->set_command_handler(handler);

        WebKitWebContext* web_context = webkit_web_context_get_default();
        const std::string scheme(k_page_scheme);
        // Serves requests on the page scheme from the asset table; registering it as secure and
        // CORS-enabled lets WebKit treat its pages as secure and allow cross-origin requests to
        // it.
        webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_page_file, this,
                                               nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

        // WebKitWebDriver sets this variable in the environment of the program it starts; only
        // then may the window be driven by automation.
        automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
        if (automation) {
            webkit_web_context_set_automation_allowed(web_context, TRUE);
            g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started),
                             this);
        }

        // Plugins are initialised in order, and each is added to the router only after it
        // succeeds; the first failure ends the build, and later plugins are neither initialised
        // nor routed.
        for (auto& plugin : plugins) {
            if (auto initialized = plugin->initialize(*this); !initialized)
                return std::unexpected("plugin " + std::string(plugin->name()) + ": " +
                                       initialized.error());
            router->add_plugin(*plugin);
        }
        return {};
    }

    std::string page_scripts() const {
        // The bridge script comes first, so each plugin's script, joined by a newline, runs after
        // it inside the same injected script.
        std::string scripts = bridge_script(call_key);
        for (const auto& plugin : plugins) {
            const std::string script = plugin->page_script();
            if (!script.empty())
                scripts += "\n" + script;
        }
        return scripts;
    }

    void create_window() {
        const WindowConfig& config = window_config();
        main_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(main_window, config.title.c_str());
        gtk_window_set_resizable(main_window, config.resizable);
        gtk_window_set_decorated(main_window, config.decorations);
        gtk_window_set_deletable(main_window, config.closable);
        gtk_window_set_accept_focus(main_window, config.focused);

        const WindowIcon& icon = app_context.default_window_icon;
        // The icon is used only when the buffer holds exactly width × height × 4 bytes, for
        // example 4096 bytes for 32×32; otherwise no icon is set.
        if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width) *
                                                      static_cast<std::size_t>(icon.height) * 4) {
            GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
            GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8,
                                                          icon.width, icon.height, icon.width * 4);
            gtk_window_set_default_icon(pixbuf);
            gtk_window_set_icon(main_window, pixbuf);
            g_object_unref(pixbuf);
            g_bytes_unref(pixels);
        }

        GdkGeometry hints{};
        hints.min_width = config.min_width;
        hints.min_height = config.min_height;
        // Only a minimum size is hinted; these hints set no maximum.
        gtk_window_set_geometry_hints(main_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        place_window(config);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        const std::string scripts = page_scripts();
        // It is injected at document start in the top frame only, so the bridge exists before the
        // page's own scripts run, and subframes never get it.
        WebKitUserScript* script =
            webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        const std::string handler_name(kBridgeHandlerName);
        // The signal detail limits on_script_message to messages sent to this handler name.
        g_signal_connect(content, ("script-message-with-reply-received::" + handler_name).c_str(),
                         G_CALLBACK(on_script_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content, handler_name.c_str(), nullptr);

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_javascript(settings, config.javascript);
#if defined(PELMOR_DEV_SERVER) && PELMOR_DEV_SERVER
        webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
        // The view is bound to the default context, so it uses the page scheme and the automation
        // setting configured in build_shell.
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                            webkit_web_context_get_default(),
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", automation, nullptr));
        // The view now holds the settings and the content manager, so the local references are
        // dropped.
        g_object_unref(settings);
        g_object_unref(content);
        // The view lives as long as the application; the window holds its own reference.
        g_object_ref_sink(view);

        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                             static_cast<State*>(data)->close_window();
                         }),
                         this);
        // Returning null from create refuses every new window, so window.open and links that
        // target a new window open nothing.
        g_signal_connect(view, "create",
                         G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                        gpointer) -> GtkWidget* { return nullptr; }),
                         nullptr);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        GtkWidget* menu = build_default_menu(main_window, view, config.title,
                                             app_context.identity.version.text());
        gtk_box_pack_start(GTK_BOX(box), menu, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(main_window), box);

        // Clearing main_window stops close_window from destroying the window a second time, and
        // quitting the loop lets run return.
        g_signal_connect(main_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* state = static_cast<State*>(data);
                             state->main_window = nullptr;
                             gtk_main_quit();
                         }),
                         this);

        // Plugins see the window after the view and menu are in place, but before it is shown and
        // the page is loaded.
        for (auto& plugin : plugins)
            plugin->on_window_created(*this);

        gtk_widget_grab_focus(GTK_WIDGET(view));
        if (config.visible)
            gtk_widget_show_all(GTK_WIDGET(main_window));
        // The page is loaded last, after every signal is connected, so the first navigation
        // already passes through on_decide_policy and on_load_changed.
        webkit_web_view_load_uri(view, page_url.c_str());
    }

    // Centres the window and keeps it within the work area of its monitor, with no margin.
    void place_window(const WindowConfig& config) {
        int width = config.width;
        int height = config.height;
        GdkDisplay* display = gdk_display_get_default();
        // Falls back to the first monitor when none is primary; with no monitor at all, the
        // configured size is used and GTK does the centring.
        GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
        if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) {
            gtk_window_set_default_size(main_window, width, height);
            if (config.center)
                gtk_window_set_position(main_window, GTK_WIN_POS_CENTER);
            return;
        }
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        if (config.keep_in_work_area) {
            width = std::min(width, area.width);
            height = std::min(height, area.height);
        }
        gtk_window_set_default_size(main_window, width, height);
        if (config.center)
            gtk_window_move(main_window, area.x + (area.width - width) / 2,
                            area.y + (area.height - height) / 2);
    }

    static void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
        auto* state = static_cast<State*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        // A request with no path is served the root asset, "/".
        auto asset = serve_asset(state->app_context.assets, path ? path : "/");
        if (!asset) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file for %s",
                                        path ? path : "/");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const gsize size = asset->bytes.size();
        GBytes* bytes = g_bytes_new(asset->bytes.data(), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        // The size is known up front, so WebKit is given the exact content length.
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
        auto* state = static_cast<State*>(data);
        std::string message;
        // A message that is not a string leaves message empty and is still handed to the router.
        if (jsc_value_is_string(value)) {
            GBytes* bytes = jsc_value_to_string_as_bytes(value);
            gsize size = 0;
            const auto* raw = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            message.assign(raw ? raw : "", size);
            g_bytes_unref(bytes);
        }
        // Released through the main-thread queue, wherever the last owner lets go of it.
        std::shared_ptr<PendingReply> pending(new PendingReply(reply, jsc_value_get_context(value)),
                                              [queue = state->queue](PendingReply* reply) {
                                                  queue->post([reply] { delete reply; });
                                              });
        CommandResolver resolver(
            [queue = state->queue, pending](CommandResolver::Outcome outcome, std::string text) {
                queue->post(
                    [pending, outcome, text = std::move(text)] { pending->answer(outcome, text); });
            });
        // The caller's origin comes from the view's current URI when the message arrives; the
        // label comes from the single window's configuration.
        const CallerInfo caller{origin_of(webkit_web_view_get_uri(state->view)),
                                state->window_config().label};
        state->router->route(message, caller, std::move(resolver), state->sink);
        // TRUE tells WebKit that the reply is given later, through the resolver.
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // A new document has none of the old one's listeners.
        if (event == WEBKIT_LOAD_COMMITTED)
            static_cast<State*>(data)->hub->reset();
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        // Only navigations are filtered; other decisions, such as responses, get WebKit's default
        // handling.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        auto* state = static_cast<State*>(data);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        // The window shows only the program's own page. Anything else (a file or link dropped
        // on the window, a page that sends itself elsewhere) is not loaded: it would replace the
        // page, and every document in the window gets the bridge script.
        if (std::ranges::find(state->local_origins, origin_of(uri)) == state->local_origins.end()) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer data) {
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                             // A session that asks for a new view gets the one existing view, so
                             // automation drives the program's own window.
                             return static_cast<State*>(data)->view;
                         }),
                         data);
    }
};

AppBuilder::AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;
AppBuilder::~AppBuilder() = default;

AppBuilder AppBuilder::default_builder() {
    AppBuilder builder;
    builder.m_call_key = draw_call_key();
    // The default handler returns false for every call, so it takes no command until
    // invoke_handler replaces it.
    builder.m_handler = [](CommandCall&) { return false; };
    return builder;
}

AppBuilder& AppBuilder::plugin(std::unique_ptr<ShellPlugin> plugin) {
    m_plugins.push_back(std::move(plugin));
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
    m_handler = std::move(handler);
    return *this;
}

std::expected<std::unique_ptr<ShellApp>, std::string> AppBuilder::build(AppContext context) && {
    auto state = std::make_unique<ShellApp::State>();
    state->app_context = std::move(context);
    state->call_key = std::move(m_call_key);
    state->handler = std::move(m_handler);
    // The shell's own plugins come first, then the registered ones in their order.
    state->plugins.push_back(make_app_plugin());
    state->plugins.push_back(make_event_plugin());
    state->plugins.push_back(make_window_plugin());
    for (auto& plugin : m_plugins)
        state->plugins.push_back(std::move(plugin));
    // The moved-from pointers are null, so the list is cleared instead of being left holding empty
    // entries.
    m_plugins.clear();
    if (auto built = state->build_shell(); !built)
        return std::unexpected(std::move(built).error());
    // new is used because the ShellApp constructor is private and only this friend may call it.
    return std::unique_ptr<ShellApp>(new ShellApp(std::move(state)));
}

ShellApp::ShellApp(std::unique_ptr<State> state) : m_state(std::move(state)) {}

ShellApp::~ShellApp() {
    // Drops the reference taken by g_object_ref_sink in create_window; the view is null when run
    // was never called.
    if (m_state->view)
        g_object_unref(m_state->view);
}

ShellHost& ShellApp::host() {
    return *m_state;
}

int ShellApp::run() {
    m_state->create_window();
    gtk_main();
    // Always 0. gtk_main returns once the loop is quit, which the window's destroy handler does.
    return 0;
}

} // namespace pelmor
