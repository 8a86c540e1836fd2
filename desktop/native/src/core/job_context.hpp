#pragma once

#include "core/cancel.hpp"
#include "core/event_sink.hpp"

namespace pelmor {

// What a long command's job receives from its task besides its request: the sink its progress
// events go through and the token of the flag that can stop it (a token that is never canceled
// for the commands that cannot be canceled).
struct JobContext {
    EventSinkPtr events;
    CancelToken cancel;
};

} // namespace pelmor
