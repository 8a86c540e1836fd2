/*
 * Checks the application's fixed configuration and the shell helpers built on it: the identity,
 * window and bundle values from build_app_context, the plugin permission tables and how
 * check_plugin_permission rules on a command, window and caller, the opener's URL scope, glob
 * matching, version and URL parsing, per-draw call keys for the bridge script, case-insensitive
 * dialog filter globs, and process start-up. Each table-driven test pairs an input with its
 * expected result and uses SCOPED_TRACE so a failure names its case.
 */
#include "app/app_config.hpp"
#include "platform/process_start.hpp"
#include "shell/bridge_script.hpp"
#include "shell/dialog_plugin.hpp"
#include "shell/permissions.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmor {
namespace {

// A one-entry asset table with a known hash is passed in so the test can check that the context
// refers to the caller's entries by comparing data pointers.
TEST(AppContext, BuiltInValues) {
    static const std::uint8_t stream[] = {0x06};
    const AssetEntry entries[] = {{"/index.html", stream}};
    const AssetTable assets{entries, "abc"};
    const AppContext context = build_app_context(assets);

    EXPECT_EQ(context.identity.product_name, "PelmorZavazor");
    EXPECT_EQ(context.identity.version, (SemanticVersion{1, 2, 1}));
    EXPECT_EQ(context.identity.version.text(), "1.2.1");
    EXPECT_EQ(context.identity.identifier, "com.vantrel.pelmorflasher");
    EXPECT_EQ(context.build.dev_url.text(), "http://localhost:1420/");
    EXPECT_EQ(context.build.dev_url.origin(), "http://localhost:1420");
    EXPECT_EQ(context.build.frontend_dist, "../dist");

    ASSERT_EQ(context.windows.size(), 1u);
    const WindowConfig& window = context.windows.front();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.page, "index.html");
    EXPECT_EQ(window.title, "Pelmor Zodizer");
    EXPECT_EQ(window.width, 600);
    EXPECT_EQ(window.height, 660);
    EXPECT_EQ(window.min_width, 420);
    EXPECT_EQ(window.min_height, 520);
    EXPECT_TRUE(window.center);
    EXPECT_TRUE(window.keep_in_work_area);
    EXPECT_EQ(window.theme, WindowTheme::Dark);
    EXPECT_TRUE(window.resizable && window.maximizable && window.minimizable && window.closable);
    EXPECT_TRUE(window.decorations && window.visible && window.focused && window.javascript);
    EXPECT_FALSE(window.zoom_hotkeys);

    EXPECT_EQ(
        context.bundle.icons,
        (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                  "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(context.bundle.macos_minimum_system_version, "10.13");
    EXPECT_EQ(context.default_window_icon.width, 32);
    EXPECT_EQ(context.default_window_icon.height, 32);
    // 4096 bytes is 32 × 32 pixels at 4 bytes each.
    EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
    EXPECT_EQ(context.package.name, "PelmorZavazor");
    EXPECT_EQ(context.package.package_name, "pelmor-zavazor");
    EXPECT_EQ(context.package.authors, "you");
    // No content security policy is set in the built context.
    EXPECT_FALSE(context.content_security_policy);

    // Equal data pointers show the context refers to the passed table's entries.
    EXPECT_EQ(context.assets.entries.data(), assets.entries.data());
    EXPECT_EQ(context.assets.script_sha256, "abc");
}

// Every allowed command must be a "plugin:" name granted only to the window pattern "main" and
// only to Local callers; 97 is the sum of the per-plugin counts below (7+5+4+5+22+2+8+1+11+4+28).
TEST(AppContext, PermissionTables) {
    const PermissionTables tables = build_app_context({}).permissions;
    EXPECT_EQ(tables.allowed.size(), 97u);
    EXPECT_TRUE(tables.denied.empty());
    for (const auto& [command, grant] : tables.allowed) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(command.starts_with("plugin:"));
        ASSERT_EQ(grant.windows.size(), 1u);
        EXPECT_EQ(grant.windows.front().pattern(), "main");
        EXPECT_EQ(grant.context, CallerContext::Local);
    }
    std::map<std::string, int> per_plugin;
    for (const auto& [command, grant] : tables.allowed)
        ++per_plugin[command.substr(7, command.find('|') - 7)];
    EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 7},
                                                      {"dialog", 5},
                                                      {"event", 4},
                                                      {"image", 5},
                                                      {"menu", 22},
                                                      {"opener", 2},
                                                      {"path", 8},
                                                      {"resources", 1},
                                                      {"tray", 11},
                                                      {"webview", 4},
                                                      {"window", 28}}));
    EXPECT_EQ(tables.opener_scope.allow,
              (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));

    // Window labels and commands compare exactly, so "mainx", "Main" and a trailing space are
    // refused, as are Remote callers and commands absent from the allowed table such as
    // set_position or shell execute.
    const struct {
        std::string_view command;
        std::string_view window;
        CallerContext caller;
        PermissionVerdict verdict;
    } cases[] = {
        {"plugin:window|set_size", "main", CallerContext::Local, PermissionVerdict::Granted},
        {"plugin:window|set_title", "main", CallerContext::Local, PermissionVerdict::Granted},
        {"plugin:dialog|open", "main", CallerContext::Local, PermissionVerdict::Granted},
        {"plugin:event|listen", "main", CallerContext::Local, PermissionVerdict::Granted},
        {"plugin:app|version", "main", CallerContext::Local, PermissionVerdict::Granted},
        {"plugin:window|set_position", "main", CallerContext::Local, PermissionVerdict::Refused},
        {"plugin:window|close", "main", CallerContext::Local, PermissionVerdict::Refused},
        {"plugin:shell|execute", "main", CallerContext::Local, PermissionVerdict::Refused},
        {"plugin:window|set_size", "mainx", CallerContext::Local, PermissionVerdict::Refused},
        {"plugin:window|set_size", "Main", CallerContext::Local, PermissionVerdict::Refused},
        {"plugin:window|set_size", "main", CallerContext::Remote, PermissionVerdict::Refused},
        {"plugin:window|set_size ", "main", CallerContext::Local, PermissionVerdict::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " from " + std::string(c.window));
        EXPECT_EQ(check_plugin_permission(tables, c.command, c.window, c.caller), c.verdict);
    }

    // Adds a deny entry for a command that is also allowed; the refusal shows a deny entry wins
    // over an allow entry.
    PermissionTables denied = tables;
    denied.denied.insert("plugin:window|set_size");
    EXPECT_EQ(
        check_plugin_permission(denied, "plugin:window|set_size", "main", CallerContext::Local),
        PermissionVerdict::Refused);
}

TEST(AppContext, OpenerScope) {
    const UrlScope scope = build_app_context({}).permissions.opener_scope;
    for (const std::string_view url :
         {"https://example.com/a?b", "http://x", "mailto:a@b.c", "tel:+123"}) {
        SCOPED_TRACE(url);
        EXPECT_TRUE(scope.allows(url));
    }
    for (const std::string_view url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x",
                                       "HTTPS://x", " https://x", "pelmor://localhost/"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(scope.allows(url));
    }
}

TEST(Glob, Matches) {
    const struct {
        std::string_view pattern;
        std::string_view text;
        bool matches;
    } cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "", false},
        {"*", "", true},
        {"*", "anything", true},
        {"a*c", "abbbc", true},
        {"a*c", "abbbd", false},
        {"a*b*c", "axbyc", true},
        {"a*b*c", "axcyb", false},
        {"*.js", "a.b.js", true},
        {"**", "x", true},
        {"", "", true},
        {"http://*", "http:/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
        EXPECT_EQ(glob_match(c.pattern, c.text), c.matches);
    }
}

// A version needs exactly three dot-separated decimal parts without leading zeros, signs or
// suffixes. A URL needs a scheme and a host, port 0 and 99999 are refused, and origin() is scheme,
// "://", host and any port, without the path.
TEST(AppContext, ParsesVersionsAndUrls) {
    EXPECT_EQ(parse_semantic_version("1.2.1"), (SemanticVersion{1, 2, 1}));
    EXPECT_EQ(parse_semantic_version("10.0.33"), (SemanticVersion{10, 0, 33}));
    for (const std::string_view bad :
         {"", "1.2", "1.2.3.4", "1.02.1", "1.2.1-beta", "a.b.c", "1..1", "-1.2.3"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_semantic_version(bad).has_value());
    }
    const auto url = parse_url("pelmor://localhost/index.html");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->origin(), "pelmor://localhost");
    EXPECT_EQ(url->path, "/index.html");
    EXPECT_EQ(parse_url("http://localhost:1420")->origin(), "http://localhost:1420");
    for (const std::string_view bad :
         {"", "localhost", "://x", "http://", "http://x:0", "http://x:99999", "ht tp://x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_url(bad).has_value());
    }
}

// Each key is 64 lowercase hex characters and two draws differ; bridge_script must embed the key
// and leave neither the @KEY@ nor the @HANDLER@ placeholder unfilled.
TEST(Shell, CallKeysAreFreshPerDraw) {
    const std::string first = draw_call_key();
    const std::string second = draw_call_key();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first, second);
    const std::string script = bridge_script(first);
    EXPECT_NE(script.find(first), std::string::npos);
    EXPECT_EQ(script.find("@KEY@"), std::string::npos);
    EXPECT_EQ(script.find("@HANDLER@"), std::string::npos);
}

// Each letter becomes a bracket of its lower and upper case so filters match either case; digits
// stay as they are, "*" alone stays a match-all, and a '*' inside an extension is bracketed so it
// matches only a literal star.
TEST(Shell, FilterExtensionsMatchWithoutRegardToCase) {
    EXPECT_EQ(extension_glob("img"), "*.[iI][mM][gG]");
    EXPECT_EQ(extension_glob("gz"), "*.[gG][zZ]");
    EXPECT_EQ(extension_glob("7z"), "*.7[zZ]");
    EXPECT_EQ(extension_glob("*"), "*");
    EXPECT_EQ(extension_glob("a*"), "*.[aA][*]");
}

// Runs in a forked child so closing descriptors 0 to 2 and changing signal handling cannot disturb
// the test process. The child sets one exit-code bit per failed check: bits 0 to 2 for each
// descriptor still closed after prepare_process_start, 8 if SIGPIPE is not ignored, 16 if the
// thread is not named "main", and 32 if a write to a pipe with no reader does not fail with EPIPE.
TEST(ProcessStart, OpensStandardDescriptorsAndIgnoresSigpipe) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(0);
        close(1);
        close(2);
        prepare_process_start();
        int code = 0;
        for (int fd = 0; fd <= 2; ++fd) {
            if (fcntl(fd, F_GETFD) == -1)
                code |= 1 << fd;
        }
        struct sigaction current {};
        sigaction(SIGPIPE, nullptr, &current);
        if (current.sa_handler != SIG_IGN)
            code |= 8;
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        if (std::string_view(name) != "main")
            code |= 16;
        // A write to a pipe without a reader now fails instead of ending the process.
        int fds[2];
        if (pipe(fds) == 0) {
            close(fds[0]);
            if (write(fds[1], "x", 1) != -1 || errno != EPIPE)
                code |= 32;
        }
        // _exit ends the child without running exit handlers or flushing stdio buffers inherited
        // from the parent.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // A nonzero status names the failed checks by its bits; 9, for example, means standard input
    // stayed closed and SIGPIPE was not ignored.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace pelmor
