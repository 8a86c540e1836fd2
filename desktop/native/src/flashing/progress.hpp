#pragma once

#include "core/event_sink.hpp"
#include "core/progress.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace pelmor {

// The event name under which the flashing job reports its steps and byte counts.
inline constexpr std::string_view FLASH_PROGRESS_EVENT = "flash-progress";

// The payload of "flash-progress". Its JSON form has exactly the keys phase, message,
// bytesWritten, totalBytes and percent, in this order.
struct FlashProgressEvent {
    std::string phase;
    std::string message;
    std::uint64_t bytes_written = 0;
    std::uint64_t total_bytes = 0;
    std::uint8_t percent = 0;

    bool operator==(const FlashProgressEvent&) const = default;
};

// The compact JSON text of an event. Throws nlohmann::json::exception when a text is not valid
// UTF-8; emit_flash_progress drops such an event.
std::string flash_progress_json(const FlashProgressEvent& event);

// Broadcasts {phase, message, done, total, progress_percent(done, total)} as "flash-progress".
// Every failure (serialisation or broadcast) is dropped: an event never fails a job.
void emit_flash_progress(EventSink& sink, std::string_view phase, std::string_view message,
                         std::uint64_t done, std::uint64_t total) noexcept;

} // namespace pelmor
