// ctest-labels: tsan
#include "app/app_config.hpp"
#include "commands/dispatcher.hpp"
#include "shell/builtin_plugins.hpp"
#include "shell/call_router.hpp"
#include "shell/event_hub.hpp"
#include "shell/shell_host.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace pelmor {
namespace {

// The call key every well-formed message carries. Its 64 characters let the refusal test try a key
// of equal length that differs only in the last character, a one-character key and a key of
// another JSON type.
const std::string k_key(64, 'k');
// The only origin the router in these tests accepts; the refusal test tries another scheme,
// another host and the empty origin against it.
const std::string k_origin = "pelmor://localhost";

// A resolver's reply reduced to a comparable value: the defaulted equality lets EXPECT_EQ compare
// a std::optional<Answer> directly, with std::nullopt meaning nothing answered.
struct Answer {
    CommandResolver::Outcome outcome;
    std::string text;
    bool operator==(const Answer&) const = default;
};

// The text is the raw reply the resolver received, so a JSON string reply such as a version
// arrives with its own quotes.
Answer success(std::string text) {
    return {CommandResolver::Outcome::Success, std::move(text)};
}
Answer failure(std::string text) {
    return {CommandResolver::Outcome::Failure, std::move(text)};
}

// A window plugin that takes one command and records what reached it.
class RecordingPlugin final : public ShellPlugin {
public:
    std::string_view name() const override { return "window"; }
    // Every offered call is recorded before the name is checked, so the tests see that a granted
    // but unimplemented command such as title reached the plugin. Returning false without
    // resolving leaves the reply to the router, which the tests expect to be "not available".
    bool handle(CommandCall& call) override {
        calls.push_back(call.name + " " + std::get<nlohmann::json>(call.payload).dump());
        if (call.name != "inner_size")
            return false;
        // Answered synchronously, so the reply is already set when route_text reads it.
        call.resolver.resolve(R"({"width":600,"height":660})");
        return true;
    }
    std::vector<std::string> calls;
};

class RouterTest : public ::testing::Test {
protected:
    // m_tables is declared before m_router, so it is initialized first and is complete when the
    // router receives it. m_plugin is fully constructed before the constructor body runs, so
    // add_plugin gets a finished object.
    RouterTest()
        : m_tables(build_app_context({}).permissions), m_router(k_key, {k_origin}, m_tables) {
        m_router.add_plugin(m_plugin);
        // Records each name with its arguments and accepts only takes_it. The false returned for
        // any other name is what the tests see as "Command ... not found".
        m_router.set_command_handler([this](CommandCall& call) {
            m_handled.push_back(call.name + " " + std::get<nlohmann::json>(call.payload).dump());
            if (call.name == "takes_it") {
                call.resolver.resolve("true");
                return true;
            }
            return false;
        });
    }

    std::optional<Answer> route(const nlohmann::json& message,
                                const std::string& origin = k_origin) {
        return route_text(message.dump(), origin);
    }

    // Takes raw text so that malformed JSON can be tried. The reply is read only once route
    // returns, so a call answered later shows as std::nullopt. The EXPECT_FALSE flags a resolver
    // answered twice.
    std::optional<Answer> route_text(const std::string& message,
                                     const std::string& origin = k_origin) {
        std::optional<Answer> answer;
        m_router.route(message, {origin, "main"},
                       CommandResolver([&](CommandResolver::Outcome outcome, std::string text) {
                           EXPECT_FALSE(answer.has_value()) << "answered twice";
                           answer = Answer{outcome, std::move(text)};
                       }),
                       nullptr);
        return answer;
    }

    // Builds a complete, valid call; the tests then erase or replace single fields to make each
    // bad case.
    nlohmann::json call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        return {{"key", k_key}, {"cmd", name}, {"args", std::move(args)}};
    }

    PermissionTables m_tables;
    CallRouter m_router;
    RecordingPlugin m_plugin;
    std::vector<std::string> m_handled;
};

TEST_F(RouterTest, RoutesProgramCommandsToTheHandler) {
    EXPECT_EQ(route(call("takes_it", {{"request", 1}})), success("true"));
    EXPECT_EQ(route(call("no_such_command")), failure("Command no_such_command not found"));
    // Without args the handler still sees an empty object, as the third recorded entry shows.
    auto without_args = call("takes_it");
    without_args.erase("args");
    EXPECT_EQ(route(without_args), success("true"));
    EXPECT_EQ(m_handled, (std::vector<std::string>{R"(takes_it {"request":1})",
                                                   "no_such_command {}", "takes_it {}"}));
    EXPECT_TRUE(m_plugin.calls.empty());
}

TEST_F(RouterTest, RoutesPluginCommandsUnderThePermissionTables) {
    // Plugin commands are named plugin:<plugin>|<command>, and the permission tables are checked
    // before any plugin sees the call.
    EXPECT_EQ(route(call("plugin:window|inner_size", {{"label", "main"}})),
              success(R"({"width":600,"height":660})"));
    EXPECT_EQ(route(call("plugin:window|set_position", {{"label", "main"}})),
              failure("Command plugin:window|set_position not allowed"));
    EXPECT_EQ(route(call("plugin:nothing|at_all")),
              failure("Command plugin:nothing|at_all not allowed"));
    // A name with no command part is refused like an ungranted one.
    EXPECT_EQ(route(call("plugin:window")), failure("Command plugin:window not allowed"));
    // Granted, but not a command this program has: refused, never a fake success.
    EXPECT_EQ(route(call("plugin:window|title", {{"label", "main"}})),
              failure("Command plugin:window|title not available"));
    // Passes the tables, but no registered plugin takes it.
    EXPECT_EQ(route(call("plugin:path|join")), failure("Command plugin:path|join not available"));
    // Only granted calls reach the plugin; set_position never does.
    EXPECT_EQ(m_plugin.calls, (std::vector<std::string>{R"(inner_size {"label":"main"})",
                                                        R"(title {"label":"main"})"}));
    EXPECT_TRUE(m_handled.empty()) << "plugin names never reach the program's handler";
}

TEST_F(RouterTest, RefusesCallsWithoutTheKeyOrFromOtherOrigins) {
    auto no_key = call("takes_it");
    no_key.erase("key");
    auto wrong_key = call("takes_it");
    // Same length as the real key, differing only in the last character.
    wrong_key["key"] = std::string(63, 'k') + "x";
    auto short_key = call("takes_it");
    short_key["key"] = "k";
    auto number_key = call("takes_it");
    // A key of a non-string type gets the same refusal as a wrong string.
    number_key["key"] = 5;
    for (const auto& message : {no_key, wrong_key, short_key, number_key}) {
        SCOPED_TRACE(message.dump());
        EXPECT_EQ(route(message), failure("Command call refused: invalid call key"));
    }
    EXPECT_EQ(route(call("takes_it"), "https://example.com"),
              failure("Command call refused: origin https://example.com is not allowed"));
    EXPECT_EQ(route(call("plugin:window|inner_size"), "pelmor://elsewhere"),
              failure("Command call refused: origin pelmor://elsewhere is not allowed"));
    // The empty origin is quoted as it stands, hence the double space.
    EXPECT_EQ(route(call("takes_it"), ""), failure("Command call refused: origin  is not allowed"));
    EXPECT_TRUE(m_handled.empty());
    EXPECT_TRUE(m_plugin.calls.empty());
}

TEST_F(RouterTest, RefusesMalformedMessages) {
    // Empty text, non-JSON, a JSON array, a JSON string and a truncated object all give the same
    // message.
    for (const std::string message : {"", "not json", "[1,2]", "\"text\"", "{"}) {
        SCOPED_TRACE(message);
        EXPECT_EQ(route_text(message),
                  failure("Invalid command call: the message is not a JSON object"));
    }
    auto no_name = call("x");
    no_name.erase("cmd");
    EXPECT_EQ(route(no_name), failure("Invalid command call: the command name is missing"));
    auto number_name = call("x");
    // A non-string name counts as missing.
    number_name["cmd"] = 3;
    EXPECT_EQ(route(number_name), failure("Invalid command call: the command name is missing"));
}

TEST(RouterWithProgram, ProgramCommandsReachTheDispatcher) {
    const PermissionTables tables = build_app_context({}).permissions;
    CallRouter router(k_key, {k_origin}, tables);
    router.set_command_handler([](CommandCall& call) { return dispatch_command(call); });
    auto ask = [&](std::string_view name) {
        std::optional<Answer> answer;
        router.route(
            nlohmann::json{{"key", k_key}, {"cmd", name}, {"args", nlohmann::json::object()}}
                .dump(),
            {k_origin, "main"},
            CommandResolver([&](CommandResolver::Outcome outcome, std::string text) {
                answer = Answer{outcome, std::move(text)};
            }),
            nullptr);
        return answer;
    };
    EXPECT_EQ(ask("is_flash_elevated"), success("true"));
    EXPECT_EQ(ask("relaunch_as_admin"), success("null"));
    // Matching is exact and case-sensitive: a capital letter or a trailing space gives "not
    // found", and the message echoes the name verbatim.
    EXPECT_EQ(ask("Is_flash_elevated"), failure("Command Is_flash_elevated not found"));
    EXPECT_EQ(ask("is_flash_elevated "), failure("Command is_flash_elevated  not found"));
}

// Runs the default main context until `done` holds or nothing is left to run.
void run_main_context_until(const std::function<bool()>& done) {
    // Bounded at 100000 turns so that a condition that never holds cannot hang the test. With
    // FALSE, g_main_context_iteration does not block; it returns at once when nothing is ready.
    for (int turn = 0; turn < 100000 && !done(); ++turn)
        g_main_context_iteration(nullptr, FALSE);
}

TEST(EventHub, BroadcastsFromEveryThreadInOrder) {
    std::vector<std::string> scripts;
    auto hub = EventHub::create(MainThreadQueue::create(),
                                [&](std::string script) { scripts.push_back(std::move(script)); });
    EventSinkPtr sink = hub->sink();
    // Listening before any thread starts ensures that all 4 × 250 = 1000 events find a listener.
    hub->listen(1, "flash-progress");

    constexpr int threads = 4;
    constexpr int per_thread = 250;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int n = 0; n < per_thread; ++n)
                EXPECT_TRUE(
                    sink->emit("flash-progress", nlohmann::json{{"t", t}, {"n", n}}.dump()));
        });
    }
    for (auto& sender : senders)
        sender.join();
    // An event nobody listens to still returns true but yields no script, so the count stays at
    // 1000.
    EXPECT_TRUE(sink->emit("download-progress", "{}")) << "no listener is not a failure";
    // Delivery scripts are queued for the main thread and run only while the default main context
    // is iterated.
    run_main_context_until([&] { return scripts.size() == threads * per_thread; });
    ASSERT_EQ(scripts.size(), static_cast<std::size_t>(threads * per_thread));

    std::vector<int> next(threads, 0);
    const std::string prefix = "window.__shell.deliver(\"flash-progress\", ";
    for (const auto& script : scripts) {
        ASSERT_TRUE(script.starts_with(prefix)) << script;
        // Drops the prefix and the last two characters, the closing parenthesis and semicolon.
        // What remains is a JSON string literal holding the payload, so it is parsed twice. For
        // example, "{\"n\":0,\"t\":1}" becomes {"n":0,"t":1}.
        const std::string quoted = script.substr(prefix.size(), script.size() - prefix.size() - 2);
        const auto payload =
            nlohmann::json::parse(nlohmann::json::parse(quoted).get<std::string>());
        // next[t] holds the next n expected from sender t. Only order within one sender is
        // checked; events from different threads may interleave.
        const int t = payload["t"];
        EXPECT_EQ(payload["n"], next[t]++) << "events of one sender arrive in order";
    }
}

TEST(EventHub, DeliversOnlyToListenedEventsAndRefusesBadPayloads) {
    std::vector<std::string> scripts;
    auto hub = EventHub::create(MainThreadQueue::create(),
                                [&](std::string script) { scripts.push_back(std::move(script)); });
    EventSinkPtr sink = hub->sink();
    // A malformed payload or an empty event name is refused at once with false.
    EXPECT_FALSE(sink->emit("flash-progress", "{not json"));
    EXPECT_FALSE(sink->emit("", "{}"));

    hub->listen(7, "download-progress");
    EXPECT_TRUE(hub->has_listeners("download-progress"));
    // The payload is wrapped as a JSON string, so each quote and backslash in it is escaped once
    // more, as the literal below shows.
    EXPECT_TRUE(sink->emit("download-progress", R"({"message":"</script>\"\u2028"})"));
    // No listener for this event, so only one script is expected.
    EXPECT_TRUE(sink->emit("flash-progress", "{}"));
    run_main_context_until([&] { return !scripts.empty(); });
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0],
              EventHub::delivery_script("download-progress", R"({"message":"</script>\"\u2028"})"));
    EXPECT_EQ(scripts[0], "window.__shell.deliver(\"download-progress\", "
                          "\"{\\\"message\\\":\\\"</script>\\\\\\\"\\\\u2028\\\"}\");");

    // Listeners are removed by id; reset drops them all.
    hub->unlisten(7);
    EXPECT_FALSE(hub->has_listeners("download-progress"));
    hub->listen(8, "a");
    hub->reset();
    EXPECT_FALSE(hub->has_listeners("a"));

    // The hub is gone while the sink is still held, so emit now returns false.
    hub.reset();
    EXPECT_FALSE(sink->emit("a", "{}")) << "the page has gone";
}

// A host without a window, enough for the plugins that need none.
class WindowlessHost final : public ShellHost {
public:
    // Delivery scripts are discarded. window_config takes the first window config of the context,
    // so that list must not be empty.
    WindowlessHost()
        : m_context(build_app_context({})), m_queue(MainThreadQueue::create()),
          m_hub(EventHub::create(m_queue, [](std::string) {})) {}
    const AppContext& context() const override { return m_context; }
    const WindowConfig& window_config() const override { return m_context.windows.front(); }
    GtkWindow* window() const override { return nullptr; }
    WebKitWebView* web_view() const override { return nullptr; }
    EventHub& events() override { return *m_hub; }
    const std::shared_ptr<MainThreadQueue>& main_queue() const override { return m_queue; }
    void close_window() override {}

private:
    AppContext m_context;
    std::shared_ptr<MainThreadQueue> m_queue;
    std::shared_ptr<EventHub> m_hub;
};

// Calls the plugin directly, with no key, origin or permission checks. std::nullopt means the
// plugin declined, or accepted without answering before handle returned.
std::optional<Answer> call_plugin(ShellPlugin& plugin, std::string name, nlohmann::json args) {
    std::optional<Answer> answer;
    CommandCall call;
    call.name = std::move(name);
    call.payload = std::move(args);
    call.resolver = CommandResolver([&](CommandResolver::Outcome outcome, std::string text) {
        answer = Answer{outcome, std::move(text)};
    });
    if (!plugin.handle(call))
        return std::nullopt;
    return answer;
}

TEST(BuiltinPlugins, AppAndEventCommands) {
    WindowlessHost host;
    auto app = make_app_plugin();
    auto events = make_event_plugin();
    auto window = make_window_plugin();
    // Each plugin must initialize against the host before it takes calls.
    EXPECT_TRUE(app->initialize(host).has_value());
    EXPECT_TRUE(events->initialize(host).has_value());
    EXPECT_TRUE(window->initialize(host).has_value());

    // Replies are JSON texts, so string results carry their quotes.
    EXPECT_EQ(call_plugin(*app, "version", nlohmann::json::object()), success("\"1.2.1\""));
    EXPECT_EQ(call_plugin(*app, "name", nlohmann::json::object()), success("\"PelmorZavazor\""));
    EXPECT_EQ(call_plugin(*app, "bundle_type", nlohmann::json::object()), std::nullopt);

    // listen answers with the handler id and registers it with the host's hub, as the next check
    // shows.
    EXPECT_EQ(call_plugin(*events, "listen", {{"event", "flash-progress"}, {"handler", 3}}),
              success("3"));
    EXPECT_TRUE(host.events().has_listeners("flash-progress"));
    EXPECT_EQ(call_plugin(*events, "unlisten", {{"event", "flash-progress"}, {"eventId", 3}}),
              success("null"));
    EXPECT_FALSE(host.events().has_listeners("flash-progress"));
    // Argument errors follow the form "invalid args `<key>` for command `<command>`: <reason>",
    // and the key is left out when the whole payload is wrong.
    EXPECT_EQ(call_plugin(*events, "listen", {{"event", "x"}}),
              failure("invalid args `handler` for command `listen`: command listen missing "
                      "required key handler"));
    EXPECT_EQ(call_plugin(*events, "listen", {{"event", 5}, {"handler", 1}}),
              failure("invalid args `event` for command `listen`: expected a string"));
    EXPECT_EQ(call_plugin(*events, "listen", nlohmann::json::array()),
              failure("invalid args for command `listen`: the arguments are not a JSON object"));
    EXPECT_EQ(call_plugin(*events, "emit", {{"event", "x"}}), std::nullopt);

    // A label with no matching window gives "window not found".
    EXPECT_EQ(call_plugin(*window, "inner_size", {{"label", "second"}}),
              failure("window not found: second"));
    // Declined even when called directly, so the router's "not allowed" is not the only thing
    // keeping it out.
    EXPECT_EQ(call_plugin(*window, "set_position", {{"label", "main"}}), std::nullopt);
}

} // namespace
} // namespace pelmor
