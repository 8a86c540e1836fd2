#pragma once

#include "core/event_sink.hpp"
#include "shell/main_queue.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace pelmor {

// The page's event listeners and the broadcast of events to them. Listeners are registered by
// the page through the event plugin; a broadcast from any thread is queued to the main thread
// and handed to the page's script once, which runs every handler of that event in order.
class EventHub : public std::enable_shared_from_this<EventHub> {
public:
    // Runs a script in the page's main frame; called on the main thread.
    using ScriptRunner = std::function<void(std::string script)>;

    static std::shared_ptr<EventHub> create(std::shared_ptr<MainThreadQueue> queue,
                                            ScriptRunner runner);

    // Main thread only.
    void listen(std::int64_t listener_id, std::string event);
    void unlisten(std::int64_t listener_id);
    // Forgets every listener: the page that registered them has gone.
    void reset();
    bool has_listeners(std::string_view event) const;

    // The broadcast handle that jobs send their events through, from any thread.
    EventSinkPtr sink();

    // The script that hands one event to the page; both texts are passed as JSON strings, so no
    // payload can become code.
    static std::string delivery_script(std::string_view event, std::string_view payload_json);

private:
    class Sink;
    EventHub(std::shared_ptr<MainThreadQueue> queue, ScriptRunner runner)
        : m_queue(std::move(queue)), m_runner(std::move(runner)) {}
    void deliver(const std::string& event, const std::string& payload_json);

    std::shared_ptr<MainThreadQueue> m_queue;
    ScriptRunner m_runner;
    std::map<std::int64_t, std::string> m_listeners;
};

} // namespace pelmor
