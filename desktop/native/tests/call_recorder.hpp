/*
 * Lets a test send commands and watch them. call builds a CommandCall whose resolver appends to
 * the answer list and whose event sink appends to the event list. Both lists sit under one mutex,
 * so job threads and the test thread can share them. wait blocks on the condition variable until a
 * first answer exists.
 */
#pragma once

#include "core/command_call.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelmor::test_support {

// Records the answer of one call and the events its job sends, from any thread.
class CallRecorder {
public:
    struct Answer {
        CommandResolver::Outcome outcome;
        std::string text;
    };

    class Sink : public EventSink {
    public:
        explicit Sink(CallRecorder& recorder) : m_recorder(recorder) {}
        bool emit(std::string_view event, std::string payload_json) override {
            std::lock_guard lock(m_recorder.m_mutex);
            // Each event is stored as its name, a space and its JSON payload, which is the form
            // the tests compare against.
            m_recorder.m_events.push_back(std::string(event) + " " + payload_json);
            return true;
        }

    private:
        CallRecorder& m_recorder;
    };

    CommandCall call(std::string name, CommandPayload payload = nlohmann::json::object()) {
        CommandCall call;
        call.name = std::move(name);
        call.payload = std::move(payload);
        // The resolver captures this, so the recorder must outlive every call it made.
        call.resolver = CommandResolver([this](CommandResolver::Outcome outcome, std::string text) {
            std::lock_guard lock(m_mutex);
            m_answers.push_back({outcome, std::move(text)});
            m_answered.notify_all();
        });
        call.events = std::make_shared<Sink>(*this);
        return call;
    }

    // Waits for the first answer.
    Answer wait() {
        std::unique_lock lock(m_mutex);
        m_answered.wait(lock, [this] { return !m_answers.empty(); });
        // Returns a copy of the earliest answer and leaves the list as it was; answer_count shows
        // whether a job answered more than once.
        return m_answers.front();
    }

    std::size_t answer_count() {
        std::lock_guard lock(m_mutex);
        return m_answers.size();
    }

    std::vector<std::string> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::vector<Answer> m_answers;
    std::vector<std::string> m_events;
};

inline bool operator==(const CallRecorder::Answer& a, const CallRecorder::Answer& b) {
    return a.outcome == b.outcome && a.text == b.text;
}

inline CallRecorder::Answer success(std::string text) {
    return {CommandResolver::Outcome::Success, std::move(text)};
}
inline CallRecorder::Answer failure(std::string text) {
    return {CommandResolver::Outcome::Failure, std::move(text)};
}

} // namespace pelmor::test_support
