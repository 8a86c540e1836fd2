/*
 * Checks the flashing progress helpers: progress_percent turns bytes done out of a total into a
 * whole percent, flash_progress_json and emit_flash_progress build the flash-progress event and
 * hand it to an EventSink, and ProgressThrottle picks which percents a byte-counting loop sends.
 * RecordingSink stands in for the sink, keeping each event as "name payload" text, or refusing or
 * throwing, so the tests can see that no sink failure reaches the caller. sent_percents feeds a
 * throttle the running total after each chunk, as a write or download loop would.
 */
#include "core/json_text.hpp"
#include "flashing/progress.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelmor {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// Refuse still records the event but returns false; Throw throws before recording anything.
class RecordingSink : public EventSink {
public:
    enum class Behaviour { Accept, Refuse, Throw };
    explicit RecordingSink(Behaviour behaviour = Behaviour::Accept) : m_behaviour(behaviour) {}

    bool emit(std::string_view event, std::string payload_json) override {
        if (m_behaviour == Behaviour::Throw)
            throw std::runtime_error("broadcast failed");
        events.push_back(std::string(event) + " " + payload_json);
        return m_behaviour == Behaviour::Accept;
    }

    std::vector<std::string> events;

private:
    Behaviour m_behaviour;
};

// Examples: 1 of 200 is 0.5 and rounds up to 1, 2 of 3 is 66.7 and gives 67, 3 of 2 is held at
// 100, and a zero total gives 0 whatever is done. The two huge cases would overflow if done were
// multiplied by 100 in 64 bits.
TEST(ProgressPercent, RoundsHalvesUpAndHoldsAtHundred) {
    struct Case {
        std::uint64_t done, total;
        unsigned percent;
    };
    const Case cases[] = {
        {0, 0, 0},
        {5, 0, 0},
        {1, 1, 100},
        {1, 200, 1},     // 0.5 goes up
        {199, 200, 100}, // 99.5 goes up
        {2, 3, 67},
        {1, 3, 33},
        {3, 2, 100},
        {0, 7, 0},
        {~std::uint64_t{0}, 1, 100},
        {~std::uint64_t{0} / 2, ~std::uint64_t{0}, 50},
        {16 * MiB, 100 * MiB, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.total));
        EXPECT_EQ(progress_percent(c.done, c.total), c.percent);
    }
}

TEST(FlashProgressEvent, JsonHasTheFiveKeysInOrder) {
    EXPECT_EQ(flash_progress_json({"flash", "Writing image to SD card", 512, 1024, 50}),
              R"({"phase":"flash","message":"Writing image to SD card","bytesWritten":512,)"
              R"("totalBytes":1024,"percent":50})");
    // The largest u64 must come out as all twenty digits, and the quote and newline in the message
    // as JSON escapes.
    EXPECT_EQ(flash_progress_json({"prepare", "say \"x\"\n", 18446744073709551615u, 0, 0}),
              R"({"phase":"prepare","message":"say \"x\"\n","bytesWritten":18446744073709551615,)"
              R"("totalBytes":0,"percent":0})");

    nlohmann::ordered_json object;
    object["message"] = "m";
    // serialize_percent_field adds percent after the keys already present, as ordered_json keeps
    // insertion order.
    serialize_percent_field(object, 100);
    EXPECT_EQ(object.dump(), R"({"message":"m","percent":100})");
}

TEST(EmitFlashProgress, BroadcastsWithTheComputedPercent) {
    RecordingSink sink;
    // The percent is computed here, not passed in: 199 of 200 gives 100 and 0 of 0 gives 0.
    emit_flash_progress(sink, "verify", "Verifying written image", 199, 200);
    emit_flash_progress(sink, "prepare", "Validating image checksum", 0, 0);
    EXPECT_EQ(sink.events,
              (std::vector<std::string>{
                  R"(flash-progress {"phase":"verify","message":"Verifying written image",)"
                  R"("bytesWritten":199,"totalBytes":200,"percent":100})",
                  R"(flash-progress {"phase":"prepare","message":"Validating image checksum",)"
                  R"("bytesWritten":0,"totalBytes":0,"percent":0})",
              }));
}

TEST(EmitFlashProgress, FailuresAreDropped) {
    RecordingSink refusing(RecordingSink::Behaviour::Refuse);
    emit_flash_progress(refusing, "flash", "Writing image to SD card", 1, 2);
    EXPECT_EQ(refusing.events.size(), 1u);

    RecordingSink throwing(RecordingSink::Behaviour::Throw);
    EXPECT_NO_THROW(emit_flash_progress(throwing, "flash", "Writing image to SD card", 1, 2));

    // A text that cannot be serialised loses its event, not the job.
    RecordingSink sink;
    // The invalid UTF-8 byte means no event reaches the sink at all, and no exception escapes.
    EXPECT_NO_THROW(emit_flash_progress(sink, "flash", "bad \xff text", 1, 2));
    EXPECT_TRUE(sink.events.empty());
}

// Runs a byte-counting loop over `chunks` and returns the percents it would send.
std::vector<unsigned> sent_percents(std::uint64_t total, const std::vector<std::uint64_t>& chunks,
                                    std::uint8_t start = 0) {
    ProgressThrottle throttle(start);
    std::vector<unsigned> sent;
    std::uint64_t done = 0;
    for (std::uint64_t chunk : chunks) {
        done += chunk;
        // A percent comes back only when it is to be sent, and by then last_sent already equals
        // it.
        if (auto percent = throttle.update(done, total)) {
            EXPECT_EQ(*percent, throttle.last_sent());
            sent.push_back(*percent);
        }
    }
    return sent;
}

TEST(ProgressThrottle, SendsOnTwoPointStepsAndEveryHundred) {
    struct Case {
        const char* label;
        std::uint64_t total;
        std::vector<std::uint64_t> chunks;
        std::uint8_t start;
        std::vector<unsigned> sent;
    };
    // Rule traced: a percent is sent when at least 2 above the last sent, or when it is 100, even
    // again. For 1000 bytes in 5-byte chunks the percents are 1, 1, 2, 2, 3, 3, 4, 4, 5 (halves
    // up), so only 2 and 4 go; a start of 50 sends 52, then 55.
    const Case cases[] = {
        {"100 MiB in 16 MiB chunks",
         100 * MiB,
         {16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB, 4 * MiB},
         0,
         {16, 32, 48, 64, 80, 96, 100}},
        {"one chunk", 1000, {1000}, 0, {100}},
        {"nothing at 0 or 1 percent, then every second point",
         1000,
         {5, 5, 5, 5, 5, 5, 5, 5, 5},
         0,
         {2, 4}},
        {"single points are skipped: 1, 2, 3, 4, 5 sends 2 and 4", 100, {1, 1, 1, 1, 1}, 0, {2, 4}},
        {"two chunks at 100 send twice", 100, {99, 1, 0}, 0, {99, 100, 100}},
        {"past the total still sends 100", 100, {150, 10}, 0, {100, 100}},
        {"zero total never qualifies", 0, {10, 10}, 0, {}},
        {"a resumed download starts from its own percent", 100, {51, 1, 1, 2}, 50, {52, 55}},
        {"the threshold is held at 255", 100, {99}, 254, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(sent_percents(c.total, c.chunks, c.start), c.sent);
    }
}

TEST(ProgressThrottle, SkippedPercentLeavesLastSentAlone) {
    ProgressThrottle throttle;
    // A percent that is not sent leaves last_sent alone, so 3 after 2 is still one step short.
    EXPECT_FALSE(throttle.should_send(1));
    EXPECT_EQ(throttle.last_sent(), 0);
    EXPECT_TRUE(throttle.should_send(2));
    EXPECT_FALSE(throttle.should_send(3));
    EXPECT_EQ(throttle.last_sent(), 2);
    EXPECT_TRUE(throttle.should_send(100));
    EXPECT_TRUE(throttle.should_send(100));
}

} // namespace
} // namespace pelmor
