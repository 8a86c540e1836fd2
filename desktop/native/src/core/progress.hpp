#pragma once

#include <cstdint>
#include <optional>

namespace pelmor {

// The pacing of progress events, shared by the flashing job and the download job.

// The least growth of the percent, in points, between two events of one byte-counting loop.
inline constexpr std::uint8_t PROGRESS_MIN_STEP = 2;

// done × 100 / total, rounded to the nearest whole number (halves away from zero), at most 100;
// 0 when total is 0.
std::uint8_t progress_percent(std::uint64_t done, std::uint64_t total);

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
