// The shell in a real window under Xvfb: a small page of our own drives the bridge the way the
// program's page does, and the test checks every answer, the events, the dialogs, the window and
// a screenshot of it.

#include "app/app_config.hpp"
#include "commands/dispatcher.hpp"
#include "shell/dialog_plugin.hpp"
#include "shell/opener_plugin.hpp"
#include "shell/shell_app.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// GTK, GLib, fontconfig and WebKit keep process-lifetime allocations that the leak checker of
// sanitizer builds would report; the program's own code is still checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libwebkit2gtk-4.1.so\n"
           "leak:libjavascriptcoregtk-4.1.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz."
           "so\n"
           "leak:libgdk_pixbuf-2.0.so\nleak:libX11.so\nleak:libatk\nleak:libepoxy.so\n"
           "leak:libsoup-3.0.so\n";
}

// From GDK's X11 backend; its header brings X11 macros (Success, None) that clash with C++ names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace pelmor {

const AssetTable& shell_test_asset_table();

namespace {

namespace fs = std::filesystem;

constexpr const char* k_role_variable = "PELMOR_SHELL_TEST_ROLE";

// An X server of the test's own on a free display, ended with the test.
class XvfbDisplay {
public:
    explicit XvfbDisplay(const char* screen = "1280x1024x24") {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-noreset",
                   "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (!number.empty())
            m_display = ":" + number;
    }
    ~XvfbDisplay() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& name() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// HOME and the XDG folders in a scratch folder, so the test touches nothing of the user's.
class ScratchHome {
public:
    ScratchHome() {
        char pattern[] = "/tmp/pelmor-shell-test-XXXXXX";
        m_root = mkdtemp(pattern);
        const std::pair<const char*, const char*> folders[] = {
            {"HOME", ""},
            {"XDG_DATA_HOME", "/data"},
            {"XDG_CONFIG_HOME", "/config"},
            {"XDG_CACHE_HOME", "/cache"},
            {"XDG_RUNTIME_DIR", "/runtime"},
        };
        for (const auto& [variable, folder] : folders) {
            const fs::path path = m_root.string() + folder;
            fs::create_directories(path);
            fs::permissions(path, fs::perms::owner_all);
            setenv(variable, path.c_str(), 1);
        }
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    }
    ~ScratchHome() {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    const fs::path& root() const { return m_root; }

private:
    fs::path m_root;
};

// Lets the test reach the window once the shell has created it.
class ProbePlugin final : public ShellPlugin {
public:
    std::string_view name() const override { return "probe"; }
    void on_window_created(ShellHost& host) override { this->host = &host; }
    bool handle(CommandCall&) override { return false; }
    ShellHost* host = nullptr;
};

// Runs `tick` every `interval_ms` on the main loop for as long as it returns true.
guint every(guint interval_ms, std::function<bool()> tick) {
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, interval_ms,
        +[](gpointer data) -> gboolean {
            return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE
                                                                  : G_SOURCE_REMOVE;
        },
        new std::function<bool()>(std::move(tick)),
        +[](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

// One launch of the shell with the fixture page. `role` is what the page's "test_phase" call
// answers; `on_report` runs on the main thread with the page's results.
class ShellRun {
public:
    std::string role = "main";
    // When set, the page's first call waits until `release_phase`, so the test can look at the
    // window before the page changes it.
    bool hold_phase = false;
    std::function<void(ShellRun&)> on_loaded;
    std::function<void(ShellRun&, const nlohmann::json&)> on_report;
    // The address of every document the window committed to.
    std::vector<std::string> committed;

    ShellHost& host() { return *m_probe->host; }

    void release_phase() {
        hold_phase = false;
        if (m_pending_phase.pending())
            m_pending_phase.resolve(nlohmann::json(role).dump());
    }

    // Builds and runs the application until the window closes or 240 s pass (a limit only for a
    // run that hangs; a busy machine under the sanitizers is slow). False on timeout.
    bool run() {
        AppBuilder builder = AppBuilder::default_builder();
        builder.plugin(make_dialog_plugin());
        builder.plugin(make_opener_plugin());
        auto probe = std::make_unique<ProbePlugin>();
        m_probe = probe.get();
        builder.plugin(std::move(probe));
        builder.invoke_handler([this](CommandCall& call) { return handle(call); });
        auto app = std::move(builder).build(build_app_context(shell_test_asset_table()));
        EXPECT_TRUE(app.has_value()) << app.error();
        if (!app)
            return false;
        m_app = std::move(*app);
        bool timed_out = false;
        const guint timeout = every(240000, [this, &timed_out] {
            timed_out = true;
            host().close_window();
            return false;
        });
        // The load hook is connected once the window exists, from the first turn of the loop.
        g_idle_add(
            +[](gpointer data) -> gboolean {
                auto* self = static_cast<ShellRun*>(data);
                g_signal_connect(
                    self->host().web_view(), "load-changed",
                    G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                        auto* self = static_cast<ShellRun*>(data);
                        if (event == WEBKIT_LOAD_COMMITTED) {
                            self->committed.push_back(webkit_web_view_get_uri(view));
                            // The page has gone elsewhere and will never report.
                            if (!self->committed.back().starts_with("pelmor://localhost/"))
                                self->host().close_window();
                        }
                        if (event == WEBKIT_LOAD_FINISHED && self->on_loaded)
                            self->on_loaded(*self);
                    }),
                    self);
                return G_SOURCE_REMOVE;
            },
            this);
        m_app->run();
        if (!timed_out)
            g_source_remove(timeout);
        for (auto& thread : m_threads)
            thread.join();
        return !timed_out;
    }

private:
    bool handle(CommandCall& call) {
        if (call.name == "test_phase") {
            if (hold_phase)
                m_pending_phase = std::move(call.resolver);
            else
                call.resolver.resolve(nlohmann::json(role).dump());
            return true;
        }
        if (call.name == "emit_from_worker") {
            const auto& args = std::get<nlohmann::json>(call.payload);
            const int start = args.value("start", 0);
            const int count = args.value("count", 0);
            m_threads.emplace_back([start, count, events = call.events,
                                    resolver = std::move(call.resolver)]() mutable {
                for (int n = start; n < start + count; ++n)
                    events->emit("test-progress", nlohmann::json{{"n", n}}.dump());
                resolver.resolve("null");
            });
            return true;
        }
        if (call.name == "report_results") {
            const nlohmann::json results = std::get<nlohmann::json>(call.payload);
            call.resolver.resolve("null");
            if (on_report)
                on_report(*this, results);
            return true;
        }
        return dispatch_command(call);
    }

    ProbePlugin* m_probe = nullptr;
    CommandResolver m_pending_phase;
    std::unique_ptr<ShellApp> m_app;
    std::vector<std::thread> m_threads;
};

// A native dialog as the test found it on screen.
struct SeenDialog {
    std::string title;
    std::string text;
    std::string ok_label;
    std::string cancel_label;
    bool ok_is_default = false;
    GtkMessageType type = GTK_MESSAGE_OTHER;
};

std::string button_label(GtkDialog* dialog, int response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
    return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

// Answers each message dialog that appears: OK unless its title is in `cancel_titles`.
struct DialogAnswerer {
    std::vector<std::string> cancel_titles;
    std::vector<SeenDialog> seen;
    guint source = 0;

    void start() {
        source = g_timeout_add(
            50,
            +[](gpointer data) -> gboolean {
                static_cast<DialogAnswerer*>(data)->poll();
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    void stop() {
        if (source)
            g_source_remove(source);
        source = 0;
    }
    void poll() {
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next) {
            if (!GTK_IS_MESSAGE_DIALOG(item->data) ||
                !gtk_widget_get_mapped(GTK_WIDGET(item->data)))
                continue;
            GtkDialog* dialog = GTK_DIALOG(item->data);
            if (g_object_get_data(G_OBJECT(dialog), "answered"))
                continue;
            g_object_set_data(G_OBJECT(dialog), "answered", GINT_TO_POINTER(1));
            SeenDialog found;
            found.title = gtk_window_get_title(GTK_WINDOW(dialog));
            gchar* text = nullptr;
            g_object_get(dialog, "text", &text, "message-type", &found.type, nullptr);
            found.text = text ? text : "";
            g_free(text);
            found.ok_label = button_label(dialog, GTK_RESPONSE_OK);
            found.cancel_label = button_label(dialog, GTK_RESPONSE_CANCEL);
            found.ok_is_default = gtk_window_get_default_widget(GTK_WINDOW(dialog)) ==
                                  gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_OK);
            const bool cancel = std::find(cancel_titles.begin(), cancel_titles.end(),
                                          found.title) != cancel_titles.end();
            seen.push_back(found);
            gtk_dialog_response(dialog, cancel ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
        }
        g_list_free(windows);
    }
};

nlohmann::json numbers(int from, int to) {
    nlohmann::json list = nlohmann::json::array();
    for (int n = from; n < to; ++n)
        list.push_back(n);
    return list;
}

class ShellWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v Xvfb >/dev/null && command -v import >/dev/null") != 0)
            GTEST_SKIP() << "Xvfb and ImageMagick are needed (scripts/install-deps)";
        if (const char* display = std::getenv("DISPLAY"); std::getenv(k_role_variable) && display)
            return; // A child launch uses its parent's display and folders.
        m_home = std::make_unique<ScratchHome>();
        m_display = std::make_unique<XvfbDisplay>();
        ASSERT_FALSE(m_display->name().empty()) << "Xvfb did not start";
        setenv("DISPLAY", m_display->name().c_str(), 1);
    }

    std::unique_ptr<ScratchHome> m_home;
    std::unique_ptr<XvfbDisplay> m_display;
};

TEST_F(ShellWindow, BridgeAnswersEveryKindOfCall) {
    const fs::path screenshot = fs::path(PELMOR_BINARY_DIR) / "test-output" / "shell-window.png";
    fs::create_directories(screenshot.parent_path());
    fs::remove(screenshot);

    ShellRun run;
    run.hold_phase = true;
    DialogAnswerer dialogs;
    dialogs.cancel_titles = {"Confirm again"};
    nlohmann::json results;
    std::string title_after;
    int width = 0;
    int height = 0;
    int shot_width = 0;
    int shot_height = 0;
    bool painted = false;
    std::string seen_pixel = "no picture";
    int min_width = 0;
    int min_height = 0;

    run.on_loaded = [&](ShellRun& self) {
        dialogs.start();
        GtkWindow* window = self.host().window();
        // Take the picture of the window at start, again every 300 ms until the page's first
        // frame shows in it (at most 60 s), then let the page go on.
        auto attempts = std::make_shared<int>(0);
        every(300, [&, window, attempts, &self = self] {
            gtk_window_get_size(window, &width, &height);
            const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
            width *= scale;
            height *= scale;
            const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
            const std::string command =
                "import -window " + std::to_string(xid) + " '" + screenshot.string() + "'";
            gchar* argv[] = {const_cast<gchar*>("/bin/sh"), const_cast<gchar*>("-c"),
                             const_cast<gchar*>(command.c_str()), nullptr};
            gint status = -1;
            g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                         nullptr, &status, nullptr);
            GdkPixbuf* picture = gdk_pixbuf_new_from_file(screenshot.c_str(), nullptr);
            if (picture) {
                shot_width = gdk_pixbuf_get_width(picture);
                shot_height = gdk_pixbuf_get_height(picture);
                // The page's background, #171a1f, near the bottom left: the page was drawn.
                const guchar* pixels = gdk_pixbuf_get_pixels(picture);
                const int stride = gdk_pixbuf_get_rowstride(picture);
                const int channels = gdk_pixbuf_get_n_channels(picture);
                const guchar* pixel = pixels + (shot_height - 5) * stride + 5 * channels;
                painted = pixel[0] == 0x17 && pixel[1] == 0x1a && pixel[2] == 0x1f;
                seen_pixel = std::to_string(pixel[0]) + "," + std::to_string(pixel[1]) + "," +
                             std::to_string(pixel[2]) + " after " + std::to_string(*attempts + 1) +
                             " pictures";
                g_object_unref(picture);
            }
            if (!painted && ++*attempts < 200) {
                // As an expose from the window system would: draw the view again from the
                // web process's latest frame, so that a draw lost on a busy machine is not
                // taken for a page that never drew.
                gtk_widget_queue_draw(GTK_WIDGET(self.host().web_view()));
                return true;
            }
            self.release_phase();
            return false;
        });
    };
    run.on_report = [&](ShellRun& self, const nlohmann::json& report) {
        results = report;
        dialogs.stop();
        GtkWindow* window = self.host().window();
        title_after = gtk_window_get_title(window);
        // The user cannot make the window smaller than its minimum size.
        gtk_window_resize(window, 100, 100);
        // The window takes its new size once the X server has answered: wait for the minimum,
        // at most 20 s.
        auto checks = std::make_shared<int>(0);
        every(100, [&, window, checks, &self = self] {
            gtk_window_get_size(window, &min_width, &min_height);
            if ((min_width != 420 || min_height != 520) && ++*checks < 200)
                return true;
            self.host().close_window();
            return false;
        });
    };
    ASSERT_TRUE(run.run()) << "the page did not report within the time limit";

    // The window never left the program's page.
    for (const auto& uri : run.committed)
        EXPECT_TRUE(uri.starts_with("pelmor://localhost/")) << uri;
    ASSERT_FALSE(results.is_null()) << "the page did not report";
    ASSERT_FALSE(results.contains("failure")) << results.dump();
    EXPECT_EQ(results["secureContext"], true);
    EXPECT_EQ(results["stored"], nullptr);
    EXPECT_EQ(results["elevated"], nlohmann::json({{"ok", true}}));
    EXPECT_EQ(results["unknown"],
              nlohmann::json({{"error", "Command Is_flash_elevated not found"}}));
    EXPECT_EQ(results["refused"],
              nlohmann::json({{"error", "Command plugin:window|set_position not allowed"}}));
    EXPECT_EQ(results["notBuilt"],
              nlohmann::json({{"error", "Command plugin:path|join not available"}}));
    EXPECT_EQ(results["version"], nlohmann::json({{"ok", "1.2.1"}}));
    EXPECT_EQ(results["title"], nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(title_after, "Shell test v1");
    EXPECT_EQ(results["innerSize"], nlohmann::json({{"ok", {{"width", 600}, {"height", 660}}}}));
    EXPECT_EQ(results["scaleFactor"], nlohmann::json({{"ok", 1}}));
    const nlohmann::json& monitor = results["monitor"]["ok"];
    EXPECT_EQ(monitor["size"], nlohmann::json({{"width", 1280}, {"height", 1024}}));
    EXPECT_EQ(monitor["position"], nlohmann::json({{"x", 0}, {"y", 0}}));
    EXPECT_EQ(monitor["workArea"]["size"], nlohmann::json({{"width", 1280}, {"height", 1024}}));
    EXPECT_EQ(monitor["scaleFactor"], 1);
    EXPECT_EQ(results["otherWindow"], nlohmann::json({{"error", "window not found: second"}}));
    EXPECT_EQ(results["withoutKey"], "eCommand call refused: invalid call key");
    EXPECT_EQ(results["shellKept"], true);
    EXPECT_EQ(results["underSpies"], nlohmann::json({{"ok", true}}));
    EXPECT_EQ(results["keySeen"], false);
    EXPECT_EQ(results["stayed"], true);

    EXPECT_EQ(results["emitted"], nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(results["firstListener"], numbers(0, 200));
    EXPECT_EQ(results["secondListener"], numbers(0, 205));

    EXPECT_EQ(results["confirmed"], nlohmann::json({{"ok", true}}));
    EXPECT_EQ(results["declined"], nlohmann::json({{"ok", false}}));
    EXPECT_EQ(results["pageConfirm"], true);
    ASSERT_EQ(dialogs.seen.size(), 3u);
    EXPECT_EQ(dialogs.seen[0].title, "Confirm erase");
    EXPECT_EQ(dialogs.seen[0].text, "Erase the card?");
    EXPECT_EQ(dialogs.seen[0].ok_label, "Erase");
    EXPECT_EQ(dialogs.seen[0].cancel_label, "Keep");
    EXPECT_EQ(dialogs.seen[0].type, GTK_MESSAGE_WARNING);
    EXPECT_EQ(dialogs.seen[1].title, "Confirm again");
    EXPECT_EQ(dialogs.seen[1].ok_label, "Ok");
    EXPECT_EQ(dialogs.seen[1].cancel_label, "Cancel");
    EXPECT_EQ(dialogs.seen[2].title, "Pelmor Zodizer");
    EXPECT_EQ(dialogs.seen[2].text, "Page confirm?");
    for (const auto& dialog : dialogs.seen)
        EXPECT_TRUE(dialog.ok_is_default) << dialog.title;

    EXPECT_EQ(width, 600);
    EXPECT_EQ(height, 660);
    ASSERT_TRUE(fs::exists(screenshot));
    EXPECT_EQ(shot_width, width);
    EXPECT_EQ(shot_height, height);
    EXPECT_TRUE(painted) << "the screenshot does not show the page (pixel " << seen_pixel << ")";
    EXPECT_EQ(min_width, 420);
    EXPECT_EQ(min_height, 520);
}

// Runs this test's binary again, only the test `test_name`, as one launch of the program with the
// given role.
int launch_child(const std::string& test_name, const std::string& role, const fs::path& result) {
    const pid_t child = fork();
    if (child == 0) {
        setenv(k_role_variable, role.c_str(), 1);
        setenv("PELMOR_SHELL_TEST_RESULT", result.c_str(), 1);
        const std::string filter = "--gtest_filter=ShellWindow." + test_name;
        execl("/proc/self/exe", "shell_window_test", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST_F(ShellWindow, LocalStoragePersistsAcrossLaunches) {
    if (const char* role = std::getenv(k_role_variable)) {
        // One launch: report what the page stored, then end as the role says.
        ShellRun run;
        run.role = role;
        run.on_report = [](ShellRun& self, const nlohmann::json& report) {
            std::ofstream(std::getenv("PELMOR_SHELL_TEST_RESULT")) << report.dump();
            if (self.role == "write")
                kill(getpid(), SIGKILL); // The page's storage outlives a killed process.
            self.host().close_window();
        };
        ASSERT_TRUE(run.run());
        return;
    }
    const fs::path result = m_home->root() / "result.json";
    const int writer = launch_child("LocalStoragePersistsAcrossLaunches", "write", result);
    EXPECT_TRUE(WIFSIGNALED(writer) && WTERMSIG(writer) == SIGKILL) << writer;
    const auto read_result = [&] {
        std::ifstream in(result);
        return nlohmann::json::parse(in, nullptr, false);
    };
    EXPECT_EQ(read_result(),
              nlohmann::json({{"phase", "write"}, {"secureContext", true}, {"stored", "kept"}}));
    const int reader = launch_child("LocalStoragePersistsAcrossLaunches", "read", result);
    EXPECT_TRUE(WIFEXITED(reader) && WEXITSTATUS(reader) == 0) << reader;
    EXPECT_EQ(read_result(),
              nlohmann::json({{"phase", "read"}, {"secureContext", true}, {"stored", "kept"}}));
}

TEST_F(ShellWindow, OpensWithinASmallWorkArea) {
    if (std::getenv(k_role_variable)) {
        // One launch on the small screen: report where the window opened and how large.
        ShellRun run;
        run.role = "small";
        run.on_report = [](ShellRun& self, const nlohmann::json&) {
            GtkWindow* window = self.host().window();
            int x = 0, y = 0, width = 0, height = 0;
            gtk_window_get_position(window, &x, &y);
            gtk_window_get_size(window, &width, &height);
            std::ofstream(std::getenv("PELMOR_SHELL_TEST_RESULT"))
                << nlohmann::json({{"x", x}, {"y", y}, {"width", width}, {"height", height}});
            self.host().close_window();
        };
        ASSERT_TRUE(run.run());
        return;
    }
    // A screen lower than the window's 660 pixels: the window opens centred and within it.
    XvfbDisplay small("800x600x24");
    ASSERT_FALSE(small.name().empty()) << "Xvfb did not start";
    const std::string display = std::getenv("DISPLAY");
    setenv("DISPLAY", small.name().c_str(), 1);
    const fs::path result = m_home->root() / "small.json";
    const int status = launch_child("OpensWithinASmallWorkArea", "small", result);
    setenv("DISPLAY", display.c_str(), 1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(result);
    EXPECT_EQ(nlohmann::json::parse(in, nullptr, false),
              nlohmann::json({{"x", 100}, {"y", 0}, {"width", 600}, {"height", 600}}));
}

// A page call's reply may hold the last reference to its script context (the shell's pending
// replies do); dropping it ends the script engine, which releases shared pointers of its own.
// Under the sanitizers that must not be taken for a fault of ours (see ubsan-suppressions.txt).
TEST(ScriptContext, TheLastReleaseEndsTheEngineCleanly) {
    // A weak pointer makes the test program carry the out-of-line last-use release of libstdc++,
    // as the shell's own code does.
    auto shared = std::make_shared<int>(1);
    const std::weak_ptr<int> weak = shared;
    shared.reset();
    EXPECT_TRUE(weak.expired());
    JSCContext* context = jsc_context_new();
    JSCValue* value = jsc_context_evaluate(context, "[1, 2, 3].length", -1);
    EXPECT_EQ(jsc_value_to_int32(value), 3);
    g_object_unref(value);
    g_object_unref(context);
}

} // namespace
} // namespace pelmor
