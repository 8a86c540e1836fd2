/*
 * Turns byte counts into a whole percent and decides, through ProgressThrottle's remembered last
 * value, which percents are worth an event.
 */
#include "core/progress.hpp"

#include <algorithm>
#include <cmath>

namespace pelmor {

std::uint8_t progress_percent(std::uint64_t done, std::uint64_t total) {
    if (total == 0)
        return 0;
    double x = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    // Clamps overruns: done 3 of total 2 gives 150, which is reported as 100.
    x = std::min(x, 100.0);
    // std::round takes halves away from zero.
    return static_cast<std::uint8_t>(std::min(std::round(x), 255.0));
}

std::optional<std::uint8_t> ProgressThrottle::update(std::uint64_t done, std::uint64_t total) {
    std::uint8_t percent = progress_percent(done, total);
    if (!should_send(percent))
        return std::nullopt;
    return percent;
}

bool ProgressThrottle::should_send(std::uint8_t percent) {
    // After 40 the threshold is 42, so 41 is dropped and 42 is sent. 100 passes even right after
    // another 100.
    unsigned threshold = std::min(unsigned{m_last_sent} + PROGRESS_MIN_STEP, 255u);
    if (percent != 100 && percent < threshold)
        return false;
    m_last_sent = percent;
    return true;
}

} // namespace pelmor
