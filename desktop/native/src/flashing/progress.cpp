/*
 * Builds the JSON text of a flash-progress event and broadcasts it through an event sink, dropping
 * every failure.
 */
#include "flashing/progress.hpp"

#include "core/json_text.hpp"

namespace pelmor {

std::string flash_progress_json(const FlashProgressEvent& event) {
    // ordered_json keeps insertion order, so the keys come out in the fixed order the header
    // promises.
    nlohmann::ordered_json object;
    object["phase"] = event.phase;
    object["message"] = event.message;
    object["bytesWritten"] = event.bytes_written;
    object["totalBytes"] = event.total_bytes;
    serialize_percent_field(object, event.percent);
    return object.dump();
}

void emit_flash_progress(EventSink& sink, std::string_view phase, std::string_view message,
                         std::uint64_t done, std::uint64_t total) noexcept {
    // The try also covers the string copies, so nothing can escape this noexcept function and end
    // the program.
    try {
        FlashProgressEvent event{std::string(phase), std::string(message), done, total,
                                 progress_percent(done, total)};
        (void)sink.emit(FLASH_PROGRESS_EVENT, flash_progress_json(event));
    } catch (...) {
        // A lost event never stops the job.
    }
}

} // namespace pelmor
