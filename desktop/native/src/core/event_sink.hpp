#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pelmor {

// The shell's broadcast handle that a long command's job sends its progress events through.
// Events reach every listener of the page, in the order they were sent, from any thread.
class EventSink {
public:
    virtual ~EventSink() = default;

    // Broadcasts `event` with a JSON payload text. False when the broadcast could not be made;
    // progress senders drop such failures.
    virtual bool emit(std::string_view event, std::string payload_json) = 0;
};

using EventSinkPtr = std::shared_ptr<EventSink>;

} // namespace pelmor
