#pragma once

// Loopback HTTP servers and an event log for the catalogue and download tests.

#include "core/event_sink.hpp"
#include "core/job_context.hpp"
#include "test_bytes.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

// libcpp-httplib is not built for ThreadSanitizer. Its workers read the library's function-local
// statics (the request-line pattern) after a guard check that the tool cannot see, which it then
// reports as a race between two workers. What happens inside that library is not this program's
// to answer for, so reports from it are left out; the tests' own data stays watched.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}

namespace pelmor::test_support {

inline std::filesystem::path catalogue_fixture(const std::string& name) {
    return std::filesystem::path(PELMOR_FIXTURES_DIR) / "catalogue" / name;
}

// A server on 127.0.0.1 at a free port that serves from a thread of its own from start() until
// it is destroyed. Routes are added to server() before start().
class LoopbackServer {
public:
    LoopbackServer() : m_server(std::make_unique<httplib::Server>()) {}
    // An HTTPS server with the test certificate (for 127.0.0.1 and localhost, issued by
    // fixtures/catalogue/test_root.pem).
    static LoopbackServer https() {
        return LoopbackServer(
            std::make_unique<httplib::SSLServer>(catalogue_fixture("test_server.pem").c_str(),
                                                 catalogue_fixture("test_server.key").c_str()),
            "https");
    }

    LoopbackServer(LoopbackServer&&) = default;
    ~LoopbackServer() {
        if (m_thread.joinable()) {
            m_server->stop();
            m_thread.join();
        }
    }

    httplib::Server& server() { return *m_server; }

    void start() {
        m_port = m_server->bind_to_any_port("127.0.0.1");
        if (m_port <= 0)
            std::abort();
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        // The socket listens already; waiting for the accept loop makes stop() certain to end it.
        while (!m_server->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path) const {
        return m_scheme + "://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }

private:
    LoopbackServer(std::unique_ptr<httplib::Server> server, std::string scheme)
        : m_server(std::move(server)), m_scheme(std::move(scheme)) {}

    std::unique_ptr<httplib::Server> m_server;
    std::string m_scheme = "http";
    int m_port = 0;
    std::thread m_thread;
};

// httplib answers Range requests on its own; a handler that speaks for itself (a 206 of its own
// making, a 200 that ignores the range) takes the request's ranges away first.
inline void answer_ranges_myself(const httplib::Request& request) {
    const_cast<httplib::Request&>(request).ranges.clear();
}

// Collects the payloads of the events a job sends, from any thread; a hook may act on each.
class EventLog : public EventSink {
public:
    bool emit(std::string_view event, std::string payload_json) override {
        std::function<void(const nlohmann::json&)> hook;
        nlohmann::json payload = nlohmann::json::parse(payload_json);
        {
            std::lock_guard lock(m_mutex);
            m_names.emplace_back(event);
            m_payloads.push_back(payload);
            hook = m_hook;
        }
        if (hook)
            hook(payload);
        return true;
    }

    void on_event(std::function<void(const nlohmann::json&)> hook) {
        std::lock_guard lock(m_mutex);
        m_hook = std::move(hook);
    }

    std::vector<nlohmann::json> payloads() {
        std::lock_guard lock(m_mutex);
        return m_payloads;
    }
    std::vector<std::string> names() {
        std::lock_guard lock(m_mutex);
        return m_names;
    }
    // The messages of the events, in order.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& payload : payloads())
            out.push_back(payload.at("message").get<std::string>());
        return out;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_names.clear();
        m_payloads.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_names;
    std::vector<nlohmann::json> m_payloads;
    std::function<void(const nlohmann::json&)> m_hook;
};

// Holds a handler back until the test lets it go (or gives up after `give_up`), so that a server
// never outlives its test by a sleeping thread. A gate that must hold for as long as a slow
// machine takes to reach its checks gets a longer give-up: code that wrongly waits for it then
// fails the test instead of hanging it.
class Gate {
public:
    explicit Gate(std::chrono::milliseconds give_up = std::chrono::seconds(5))
        : m_give_up(give_up) {}
    void wait() {
        std::unique_lock lock(m_mutex);
        m_open_cv.wait_for(lock, m_give_up, [this] { return m_open; });
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_open_cv.notify_all();
    }
    // Holds again what comes to wait from now on.
    void close() {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }

private:
    std::chrono::milliseconds m_give_up;
    std::mutex m_mutex;
    std::condition_variable m_open_cv;
    bool m_open = false;
};

} // namespace pelmor::test_support
