#pragma once

#include "core/event_sink.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// The event name under which the flashing job reports its steps and byte counts.
inline constexpr std::string_view FLASH_PROGRESS_EVENT = "flash-progress";

// The least growth of the percent, in points, between two events of one byte-counting loop.
inline constexpr std::uint8_t PROGRESS_MIN_STEP = 2;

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

// done × 100 / total, rounded to the nearest whole number (halves away from zero), at most 100;
// 0 when total is 0.
std::uint8_t progress_percent(std::uint64_t done, std::uint64_t total);

// Adds the key "percent" with the value as an unsigned number to an event object. Shared by the
// flash and download events so both write the field the same way.
void serialize_percent_field(nlohmann::ordered_json& object, std::uint8_t percent);

// The compact JSON text of an event. Throws nlohmann::json::exception when a text is not valid
// UTF-8; emit_flash_progress drops such an event.
std::string flash_progress_json(const FlashProgressEvent& event);

// Broadcasts {phase, message, done, total, progress_percent(done, total)} as "flash-progress".
// Every failure (serialisation or broadcast) is dropped: an event never fails a job.
void emit_flash_progress(EventSink& sink, std::string_view phase, std::string_view message,
                         std::uint64_t done, std::uint64_t total) noexcept;

// The 2-point rule of a byte-counting loop: after each chunk the loop asks whether the new count
// deserves an event. One qualifies when its percent is 100 or has grown by at least
// PROGRESS_MIN_STEP points since the last event (the threshold held at 255). Step events that
// announce a phase are not subject to it.
class ProgressThrottle {
public:
    // `last_sent` is the loop's start value: 0 in the flashing job's loops, the percent of the
    // resumed offset in a download.
    explicit ProgressThrottle(std::uint8_t last_sent = 0) : m_last_sent(last_sent) {}

    // The percent of done over total when it qualifies for an event, which then becomes the last
    // sent value; nothing (and no change) otherwise.
    std::optional<std::uint8_t> update(std::uint64_t done, std::uint64_t total);

    // The same rule for a percent computed by the caller.
    bool should_send(std::uint8_t percent);

    std::uint8_t last_sent() const { return m_last_sent; }

private:
    std::uint8_t m_last_sent;
};

} // namespace pelmor
