#pragma once

#include "core/event_sink.hpp"
#include "core/try.hpp"

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pelmor {

// Answers one page call, exactly once. A success carries the result as JSON text; a failure
// carries a text, which the page receives as the call's error value (a JSON string). The shell
// supplies the function and marshals the answer to the main thread itself, so the resolver may
// be used from any thread.
class CommandResolver {
public:
    enum class Outcome { Success, Failure };
    using Answer = std::function<void(Outcome, std::string)>;

    CommandResolver() = default;
    explicit CommandResolver(Answer answer) : m_answer(std::move(answer)) {}
    CommandResolver(CommandResolver&& other) noexcept
        : m_answer(std::exchange(other.m_answer, {})) {}
    CommandResolver& operator=(CommandResolver&& other) noexcept {
        m_answer = std::exchange(other.m_answer, {});
        return *this;
    }
    CommandResolver(const CommandResolver&) = delete;
    CommandResolver& operator=(const CommandResolver&) = delete;

    // True until the call has been answered.
    bool pending() const { return static_cast<bool>(m_answer); }

    void resolve(std::string result_json) { answer(Outcome::Success, std::move(result_json)); }
    void reject(std::string error_text) { answer(Outcome::Failure, std::move(error_text)); }

private:
    void answer(Outcome outcome, std::string text) {
        VERIFY(m_answer && "a call is answered once");
        auto answer = std::exchange(m_answer, {});
        answer(outcome, std::move(text));
    }

    Answer m_answer;
};

// The arguments of a call as the page sent them: normally a parsed JSON value, rarely raw bytes.
using CommandPayload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// One page call of a program command, as the shell hands it over.
struct CommandCall {
    std::string name;
    CommandPayload payload = nlohmann::json::object();
    CommandResolver resolver;
    // The broadcast handle of the calling web view's application.
    EventSinkPtr events;
};

} // namespace pelmor
