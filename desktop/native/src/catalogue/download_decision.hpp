#pragma once

#include <cstdint>
#include <optional>

namespace pelmor {

// The interruptions in a row that end a download.
inline constexpr std::uint8_t MAX_RESUME_FAILURES = 3;
// The times a run empties its partial file and fetches the image from byte 0.
inline constexpr std::uint8_t MAX_START_OVERS = 1;

// What a 206 answer's Content-Range promises: the position the partial file must reach when the
// body ends, and the whole image's length (0 when the server gives "*").
struct ContentRange {
    std::uint64_t expected_end = 0;
    std::uint64_t total = 0;
    bool operator==(const ContentRange&) const = default;
};

// How a response's body is delimited, which says whether its end is the server's word.
enum class BodyFraming {
    Length,  // a Content-Length: the client fails a body that ends before it
    Chunked, // chunked transfer coding: the last chunk ends it, a close before it is a failure
    Close,   // neither: the body ends where the connection closes, as a broken one does too
};

// What the head of an answer said.
struct AnswerFacts {
    int status = 200;
    // A 206's Content-Range as check_content_range accepted it; nothing when it did not.
    std::optional<ContentRange> range{};
    // For a 416: the image's length, as its Content-Range ("bytes */N") names it or as the
    // answer to a request for the image's first byte gave it.
    std::optional<std::uint64_t> image_length{};
    // For a 416: the job has asked for the image's first byte to learn the length.
    bool length_asked = false;
    // The body's Content-Length, when the client knows it.
    std::optional<std::uint64_t> length{};
    BodyFraming framing = BodyFraming::Length;
};

// How the reading of a body, or the sending of a request, ended.
enum class BodyEnd {
    Ended,  // the body's end as its framing gives it
    Broken, // a failure worth a retry: a broken connection, a time-out
    Failed, // a final failure: a full disk, a permission error, a request that cannot be made
};

struct BodyFacts {
    BodyEnd end = BodyEnd::Ended;
    // The body's bytes read, from the answer's first byte (skipped ones included).
    std::uint64_t bytes = 0;
    // Where this run's previous 200 body framed by the close ended, if one did.
    std::optional<std::uint64_t> previous_close_end{};
};

// What the proof of a finished file found.
enum class ProofFinding {
    Proven,
    // A page in place of the image, an empty body, data a decoder refuses, a hash that does not
    // match.
    NotTheImage,
    // A stream that stops where its format says more must follow.
    CutShort,
    // The file could not be read: nothing is known of its bytes.
    Unproven,
};

// Everything the job knows when it decides what to do with the partial file. Filled as an
// attempt goes on: the answer once its head is in, the body once it ended, the proof once it ran.
struct DownloadFacts {
    // The partial file's length when the request went out.
    std::uint64_t partial_length = 0;
    // Every byte of the partial file came from this run's answers, from the image's byte 0.
    bool front_known = false;
    // The image's name lets a proof refuse bytes that are not the image: it carries a hash, or
    // names a zip, whose directory is read. Without it (a plain or gzip image without a hash),
    // anything not empty passes, so no body can prove that it replaces the partial file.
    bool proof_refuses = true;
    std::uint8_t start_overs = 0;
    // Interrupted attempts in a row before this one.
    std::uint8_t interruptions = 0;
    // Nothing: the request got no response (`body` then says how it failed).
    std::optional<AnswerFacts> answer{};
    std::optional<BodyFacts> body{};
    std::optional<ProofFinding> proof{};
};

enum class DownloadAction {
    Append,       // write the body behind the partial file's bytes, after `skip` of its bytes
    WriteAside,   // write the body, from the image's byte 0, into the replacement file
    AskLength,    // ask for the image's first byte, whose answer names the image's length
    Prove,        // prove the file the body went to (or the partial file, for a 416) as the image
    FetchMore,    // ask at once for the range behind the partial file; nothing is counted
    StartOver,    // empty the partial file and fetch the image from byte 0
    Retry,        // an interrupted attempt: resume with a Range request
    Name,         // the proven file takes the image's name; a proven replacement file drops the
                  // partial file
    FailKeeping,  // fail; the partial file keeps every byte
    FailEmptying, // fail; the partial file is emptied, so that the next run starts at byte 0
};

// Why a run fails or retries, which gives its text.
enum class DownloadReason {
    None,
    Status,          // "failed to download {}: HTTP {}"
    InvalidRange,    // a 206 whose Content-Range does not fit the request
    LengthMismatch,  // a framed 206 body that ended before or after its range
    ImageChanged,    // the server named a shorter image behind bytes it sent in this run
    ImageIncomplete, // the server's whole image is cut short
    ShorterUnproven, // a 2xx shorter than the partial file, which no proof can take its place
    ProofFailed,     // the proof's own error
    TransferFailed,  // the read, write or send failure itself
    Interrupted,     // the retry of an interruption, or the last of them
};

struct DownloadDecision {
    DownloadAction action = DownloadAction::FailKeeping;
    DownloadReason reason = DownloadReason::None;
    // For Append: the body's first bytes that the partial file already holds.
    std::uint64_t skip = 0;
    // For Append: the skipped bytes go into the replacement file, since the body may end before
    // the partial file's length and then be the whole image.
    bool skip_aside = false;
    // Prove and Name: the replacement file, not the partial file.
    bool replacement = false;

    bool operator==(const DownloadDecision&) const = default;
};

// The one decision over what a download does with its partial file. Bytes are given up only for
// a proven reason: an answer that shows the file cannot be the image's front (a 416 that names a
// shorter image), or a proof that refuses a file whose length the server stated as its image's.
// A body that would replace the file (a 2xx shorter than it) goes aside and takes the file's
// place only once proved. A body whose end is no word of the server's (framed by the close) is
// never proved before the range behind it is asked for, or before two such bodies ended at the
// same byte. Start-overs and interruptions are bounded, so every run ends by itself.
DownloadDecision decide_download(const DownloadFacts& facts);

} // namespace pelmor
