#pragma once

#include <cstdint>
#include <optional>

namespace pelmor {

// The interruptions in a row that end a download.
inline constexpr std::uint8_t MAX_RESUME_FAILURES = 3;
// The times a run fetches the image from byte 0 because its partial file cannot be the image's
// front.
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
    // No end yet: a body from the image's byte 0 has just differed from the partial file's bytes
    // at `differs_at`, and the job asks where the rest of it goes.
    Diverged,
};

struct BodyFacts {
    BodyEnd end = BodyEnd::Ended;
    // The body's bytes read, from the answer's first byte (compared ones included).
    std::uint64_t bytes = 0;
    // Where this run's previous 200 body framed by the close ended, if one did.
    std::optional<std::uint64_t> previous_close_end{};
    // For a body from the image's byte 0 over a partial file that holds bytes: the first byte
    // at which the two differ. Nothing when the body matched every byte the file holds up to
    // where the body ended.
    std::optional<std::uint64_t> differs_at{};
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
    // The request asked for the image from byte 0, without a Range, although the partial file
    // holds bytes: a start-over, whose body replaces the file only once it has proved.
    bool from_start = false;
    std::uint8_t start_overs = 0;
    // This run's 206 bodies appended to bytes that the partial file held before the run, and no
    // cut has taken them off since: only the server's word says that they continue those bytes.
    bool range_appended = false;
    // Interrupted attempts in a row before this one.
    std::uint8_t interruptions = 0;
    // Nothing: the request got no response (`body` then says how it failed).
    std::optional<AnswerFacts> answer{};
    std::optional<BodyFacts> body{};
    std::optional<ProofFinding> proof{};
};

enum class DownloadAction {
    Append, // write the body behind the partial file's bytes
    // The body starts at the image's byte 0 over a partial file that holds bytes: compare it
    // with them, writing nothing while they are equal. Past the file's end it continues the
    // file; where it differs, the job asks again (BodyEnd::Diverged).
    Compare,
    // The body differs from the partial file: from there on it goes into the replacement file,
    // behind a copy of the equal front from the partial file.
    WriteAside,
    AskLength,    // ask for the image's first byte, whose answer names the image's length
    Prove,        // prove the candidate as the image
    FetchMore,    // ask at once for the range behind the partial file; nothing is counted
    StartOver,    // ask for the image from byte 0; the partial file stays as it is
    Retry,        // an interrupted attempt: ask again, as the run stands
    Name,         // the proven candidate takes the image's name and the partial file's place
    FailKeeping,  // fail; the partial file keeps every byte
    FailEmptying, // fail; the partial file is emptied, so that the next run starts at byte 0
    // Cut the partial file back to the length it had before this run first appended to it,
    // then ask for the image from byte 0, as StartOver does, to test the bytes that stay.
    CutBackAndStartOver,
    // Fail; the partial file is cut back to the length it had before this run first appended to
    // it.
    FailCuttingBack,
};

// Which bytes a Prove or a Name is about.
enum class Candidate {
    Partial,     // the partial file, whole
    Prefix,      // the partial file's first `body.bytes` bytes: the body matched them and ended
    Replacement, // the replacement file, which holds the body
};

// Why a run fails or retries, which gives its text.
enum class DownloadReason {
    None,
    Status,          // "failed to download {}: HTTP {}"
    InvalidRange,    // a 206 whose Content-Range does not fit the request
    LengthMismatch,  // a framed 206 body that ended before or after its range
    ImageChanged,    // the server named a shorter image behind bytes it sent in this run
    ImageIncomplete, // the server's whole image is cut short
    ShorterUnproven, // the server's image is shorter than the partial file, and no proof can
                     // take the file's place
    DiffersUnproven, // the server's image differs from the partial file, and no proof can tell
                     // which is the image
    ProofFailed,     // the proof's own error
    TransferFailed,  // the read, write or send failure itself
    Interrupted,     // the retry of an interruption, or the last of them
};

struct DownloadDecision {
    DownloadAction action = DownloadAction::FailKeeping;
    DownloadReason reason = DownloadReason::None;
    // Prove and Name: the bytes they are about.
    Candidate candidate = Candidate::Partial;

    bool operator==(const DownloadDecision&) const = default;
};

// The one decision over what a download does with its partial file. The file changes only by
// bytes that continue it, or by a candidate that has proved to be the image: an answer's word (a
// 416, a length, a redirect's target) never gives its bytes up. A body from the image's byte 0
// (any 2xx but a 206, a start-over too) is compared with the bytes the file holds and written
// only from where it differs, into the replacement file, so that no hedge needs room for a second
// copy of bytes that are already right; one that matches them and ends before the file's end
// makes the file's own front the candidate. A proof that refuses the file itself, after the
// server stated its length as the image's, empties it, unless this run's 206 bodies appended to
// bytes the file held before the run: then nothing says which bytes were wrong, so only those the
// run appended go, and the older ones are tested by the image from byte 0 (not for a plain or
// gzip name without a hash, which no proof can tell from a page). A body whose end is no word of
// the server's (framed by the close) is never proved before the range behind it is asked for, or
// before two such bodies ended at the same byte. Start-overs and interruptions are bounded, so
// every run ends by itself.
DownloadDecision decide_download(const DownloadFacts& facts);

} // namespace pelmor
