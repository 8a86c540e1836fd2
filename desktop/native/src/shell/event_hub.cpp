/*
 * Keeps the page's listener ids with their event names and turns broadcasts into scripts run in
 * the page. A job emits through a Sink, which checks the payload and posts a closure to the
 * main-thread queue. On the main thread that closure reaches deliver, which runs the script only
 * if some listener still waits for the event. The sink holds the hub weakly, so a late broadcast
 * is dropped.
 */
#include "shell/event_hub.hpp"

#include "core/json_text.hpp"

#include <nlohmann/json.hpp>

namespace pelmor {

namespace {

std::string json_string(std::string_view text) {
    return json_text(std::string(text));
}

} // namespace

class EventHub::Sink final : public EventSink {
public:
    Sink(std::weak_ptr<EventHub> hub, std::shared_ptr<MainThreadQueue> queue)
        : m_hub(std::move(hub)), m_queue(std::move(queue)) {}

    bool emit(std::string_view event, std::string payload_json) override {
        // An empty name or invalid JSON payload returns false before anything is queued.
        if (event.empty() || !nlohmann::json::accept(payload_json))
            return false;
        // This is only an early answer: the hub may still go before the closure runs, hence the
        // lock there.
        if (m_hub.expired())
            return false;
        m_queue->post([hub = m_hub, event = std::string(event), payload = std::move(payload_json)] {
            if (auto strong = hub.lock())
                strong->deliver(event, payload);
        });
        return true;
    }

private:
    std::weak_ptr<EventHub> m_hub;
    std::shared_ptr<MainThreadQueue> m_queue;
};

std::shared_ptr<EventHub> EventHub::create(std::shared_ptr<MainThreadQueue> queue,
                                           ScriptRunner runner) {
    return std::shared_ptr<EventHub>(new EventHub(std::move(queue), std::move(runner)));
}

void EventHub::listen(std::int64_t listener_id, std::string event) {
    // Registering an id again replaces its event, so each id listens to one event.
    m_listeners[listener_id] = std::move(event);
}

void EventHub::unlisten(std::int64_t listener_id) {
    m_listeners.erase(listener_id);
}

void EventHub::reset() {
    m_listeners.clear();
}

bool EventHub::has_listeners(std::string_view event) const {
    for (const auto& [id, name] : m_listeners) {
        if (name == event)
            return true;
    }
    return false;
}

EventSinkPtr EventHub::sink() {
    return std::make_shared<Sink>(weak_from_this(), m_queue);
}

// Example: event "saved" with payload {"n":1} gives window.__shell.deliver("saved", "{\"n\":1}"),
// so the page receives the payload as text.
std::string EventHub::delivery_script(std::string_view event, std::string_view payload_json) {
    return "window.__shell.deliver(" + json_string(event) + ", " + json_string(payload_json) + ");";
}

void EventHub::deliver(const std::string& event, const std::string& payload_json) {
    if (has_listeners(event))
        m_runner(delivery_script(event, payload_json));
}

} // namespace pelmor
