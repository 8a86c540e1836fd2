#include "catalogue/download_job.hpp"

#include "catalogue/download_decision.hpp"
#include "catalogue/download_names.hpp"
#include "catalogue/version_catalogue.hpp"
#include "core/json_text.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"
#include "flashing/checksum.hpp"
#include "flashing/image_kind.hpp"
#include "flashing/zip_directory.hpp"
#include "platform/aligned_buffer.hpp"
#include "platform/file_io.hpp"
#include "platform/file_write.hpp"
#include "platform/thread.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace pelmor {

namespace {

constexpr std::string_view kAnotherDownload = "another download of this image is running";
// The thread that flushes a finished partial file while the job proves it.
constexpr std::string_view kFlushThreadName = "pelmor-flush";
constexpr std::string_view kInvalidContentRange =
    "server returned an invalid or unexpected Content-Range for the image download";

// Standard Base64 (RFC 4648, with "=" padding).
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

bool contains_any(std::string_view description, std::initializer_list<std::string_view> phrases) {
    const std::string lower = ascii_lowercase(description);
    return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view phrase) {
        return lower.find(phrase) != std::string::npos;
    });
}

// The path as the page receives it: bytes that are not UTF-8 replaced.
std::string path_text(const std::filesystem::path& path) {
    return utf8_lossy(path.string());
}

// The events of one run, sent only when the call gave a sink.
class Progress {
public:
    explicit Progress(EventSink* sink) : m_sink(sink) {}
    void send(std::string_view message, std::uint64_t received, std::uint64_t total) const {
        if (m_sink != nullptr)
            emit_download_progress(*m_sink, message, received, total);
    }

private:
    EventSink* m_sink;
};

// Why an attempt stopped before the image was complete, when that is to be retried.
struct Interruption {
    std::string detail;     // the text the final failure carries
    std::uint64_t position; // bytes in the partial file when it happened
};

// What one attempt ended in, when it did not fail the job: the image complete, a part of it that
// leaves more to fetch at once (a 206 that stops before the total), or an interruption.
struct AttemptEnd {
    enum class Kind { Complete, MoreToFetch, Interrupted } kind;
    Interruption interruption{};
};

AttemptEnd interrupted(std::string detail, std::uint64_t position) {
    return AttemptEnd{AttemptEnd::Kind::Interrupted, Interruption{std::move(detail), position}};
}

// The partial files that runs of this process write now. The lock on the file keeps out every
// other writer once the file exists; this also keeps out a second run of this process from its
// start, before it sends a request or the first run has made the file.
class PartialFileClaim {
public:
    // Claims `partial` for one run, or nothing when a run of this process holds it.
    static std::optional<PartialFileClaim> take(const std::filesystem::path& partial) {
        std::string key = partial.lexically_normal().native();
        const std::lock_guard lock(claims_mutex());
        if (!claims().insert(key).second)
            return std::nullopt;
        return PartialFileClaim(std::move(key));
    }

    PartialFileClaim(PartialFileClaim&& other) noexcept : m_key(std::exchange(other.m_key, {})) {}
    PartialFileClaim& operator=(PartialFileClaim&&) = delete;
    ~PartialFileClaim() {
        if (m_key.empty())
            return;
        const std::lock_guard lock(claims_mutex());
        claims().erase(m_key);
    }

private:
    explicit PartialFileClaim(std::string key) : m_key(std::move(key)) {}
    static std::mutex& claims_mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::set<std::string>& claims() {
        static std::set<std::string> held;
        return held;
    }

    std::string m_key;
};

// The partial file and the run's claim on it, and the replacement file when a body goes aside.
// The run shares them with the flush of the finished file, which may outlive the run, so that
// none goes before the last of the two is done.
struct HeldPartial {
    PartialFileClaim claim;
    Fd fd{};
    Fd replacement{};
};

// Which of the held files a step works on.
enum class HeldFile { Partial, Replacement };

// How long a wait for the flush goes between two looks at the cancel token.
constexpr auto kFlushCancelPoll = std::chrono::milliseconds(50);

// The flush of the finished partial file on a background thread of its own. The thread holds the
// file and the claim until the flush returns, lets go of them before it gives the result, and
// writes only into state it shares, so that a run that stops waiting (a cancel) leaves it nothing
// to write into.
class BackgroundFlush {
public:
    static IoResult<BackgroundFlush> start(std::shared_ptr<const HeldPartial> held, HeldFile which,
                                           const FlushFile& flush) {
        auto state = std::make_shared<State>();
        auto flush_and_tell = [state, held = std::move(held), which, flush]() mutable {
            IoResult<void> flushed =
                flush(which == HeldFile::Replacement ? held->replacement : held->fd);
            // The thread lets go of the file and the claim before it tells the result, so that a
            // run that has seen the result, and ended, leaves neither held.
            held.reset();
            const std::lock_guard lock(state->mutex);
            state->result = std::move(flushed);
            state->done.notify_all();
        };
        TRY(start_background_thread(kFlushThreadName, std::move(flush_and_tell)));
        return BackgroundFlush(std::move(state));
    }

    // The flush's result once it has returned, or DownloadCanceled as soon as `cancel` is seen
    // set; the flush then goes on by itself.
    Result<IoResult<void>> wait(const CancelToken& cancel) const {
        std::unique_lock lock(m_state->mutex);
        while (!m_state->result) {
            if (cancel.is_canceled())
                return std::unexpected(CommandError::download_canceled());
            m_state->done.wait_for(lock, kFlushCancelPoll);
        }
        return *m_state->result;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<IoResult<void>> result{};
    };
    explicit BackgroundFlush(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    std::shared_ptr<State> m_state;
};

CommandError another_download_running() {
    return CommandError::io(
        IoError::with_message(IoErrorKind::Other, std::string(kAnotherDownload)));
}

// Whether a failure of the finished body's checks proves that the bytes are not the image: the
// inspection or the comparison refused them, the stream was empty, or a decoder refused the
// data. A failed read of the file proves nothing about the bytes.
bool proves_not_the_image(const CommandError& error) {
    switch (error.kind()) {
    case CommandError::Kind::ImageEmpty:
        return true;
    case CommandError::Kind::InvalidInput:
        // The zip reader's own read failures end its texts with "i/o error: ...".
        return error.text().find("`: i/o error: ") == std::string::npos;
    case CommandError::Kind::Io: {
        const IoError& io = *error.io_error();
        return !io.os_code() &&
               (io.kind() == IoErrorKind::InvalidInput || io.kind() == IoErrorKind::UnexpectedEof);
    }
    default:
        return false;
    }
}

// Whether a decoder's failure is the end of its input where the stream says more must follow.
bool is_stream_cut_short(const CommandError& error) {
    if (error.kind() != CommandError::Kind::Io)
        return false;
    const IoError& io = *error.io_error();
    return !io.os_code() && io.kind() == IoErrorKind::UnexpectedEof;
}

// The format an image's file name gives its bytes.
enum class NamedFormat { Plain, Gzip, Zip };

NamedFormat named_format(const std::filesystem::path& image) {
    const std::string name = ascii_lowercase(image_file_name(image).value_or(""));
    if (name.ends_with(".img.gz"))
        return NamedFormat::Gzip;
    if (name.ends_with(".img.zip"))
        return NamedFormat::Zip;
    return NamedFormat::Plain;
}

// The decision over what a failed proof found, from the error and what the file's own bytes
// tell: `zip_cut_short` is whether the file is the front of a zip whose end is missing (nothing
// when that could not be read), asked only for a zip's name.
ProofFinding judge_failed_proof(const CommandError& error, NamedFormat format,
                                const std::function<std::optional<bool>()>& zip_cut_short) {
    if (format == NamedFormat::Gzip && is_stream_cut_short(error))
        return ProofFinding::CutShort;
    if (format == NamedFormat::Zip) {
        const std::optional<bool> cut = zip_cut_short();
        if (!cut)
            return ProofFinding::Unproven;
        if (*cut)
            return ProofFinding::CutShort;
    }
    return proves_not_the_image(error) ? ProofFinding::NotTheImage : ProofFinding::Unproven;
}

// A 206 answer's Content-Range as check_content_range accepts it for a request from `offset`;
// nothing when it does not.
std::optional<ContentRange> accepted_content_range(const HttpResponse& response,
                                                   std::uint64_t offset) {
    const std::optional<std::string> range = response.header("content-range");
    const auto checked =
        check_content_range(range ? std::optional<std::string_view>(*range) : std::nullopt, offset,
                            response.content_length());
    return checked ? std::optional<ContentRange>(*checked) : std::nullopt;
}

// The image length that a 416 answer names ("bytes */<length>"), if it names one.
std::optional<std::uint64_t> unsatisfied_range_length(const HttpResponse& response) {
    const std::optional<std::string> range = response.header("content-range");
    constexpr std::string_view kUnsatisfied = "bytes */";
    if (!range || !std::string_view(*range).starts_with(kUnsatisfied))
        return std::nullopt;
    return parse_decimal_u64(std::string_view(*range).substr(kUnsatisfied.size()));
}

// The partial file's open failed: one that another run holds locked is named as such.
CommandError partial_file_failure(IoError error) {
    if (error.os_code() == EWOULDBLOCK)
        return another_download_running();
    return CommandError(std::move(error));
}

// The framing of a response's body, from its head.
BodyFraming body_framing(const HttpResponse& response) {
    if (const auto coding = response.header("transfer-encoding");
        coding && ascii_lowercase(*coding).find("chunked") != std::string::npos)
        return BodyFraming::Chunked;
    return response.content_length() ? BodyFraming::Length : BodyFraming::Close;
}

// The replacement file of a partial file: where a body that would replace it is written until it
// has proved to be the image.
std::filesystem::path replacement_path_of(const std::filesystem::path& partial) {
    std::filesystem::path path = partial;
    path += ".new";
    return path;
}

// One read of the partial file's bytes at `offset` into `piece`: their count, at least one. A
// file that ends before them fails with UnexpectedEof, as one that someone else cut short.
IoResult<std::size_t> read_held_bytes(const Fd& file, std::span<std::uint8_t> piece,
                                      std::uint64_t offset) {
    const std::size_t n = TRY(pread_some(file, piece, offset, OnInterrupt::Retry));
    if (n == 0)
        return std::unexpected(IoError::with_message(IoErrorKind::UnexpectedEof,
                                                     "the partial file ended before its length"));
    return n;
}

// Compares `bytes` with the file's bytes at `offset`, read through `buffer`: the index of the
// first byte that differs, or nothing when all match.
IoResult<std::optional<std::size_t>> first_difference(const Fd& file, std::uint64_t offset,
                                                      std::span<const std::uint8_t> bytes,
                                                      std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::span<std::uint8_t> piece =
            buffer.first(std::min(buffer.size(), bytes.size() - done));
        const std::size_t n = TRY(read_held_bytes(file, piece, offset + done));
        const auto body = bytes.subspan(done, n);
        const auto [differs, unused] = std::mismatch(body.begin(), body.end(), piece.begin());
        if (differs != body.end())
            return std::optional<std::size_t>(done +
                                              static_cast<std::size_t>(differs - body.begin()));
        done += n;
    }
    return std::optional<std::size_t>();
}

// Appends the first `length` bytes of `from` to `to`, through `buffer`. Stops early, with the
// copy short, once `cancel` is set: the caller looks at the token next.
IoResult<void> copy_front(const Fd& from, const Fd& to, std::uint64_t length,
                          std::span<std::uint8_t> buffer, const CancelToken& cancel) {
    for (std::uint64_t done = 0; done < length && !cancel.is_canceled();) {
        const std::span<std::uint8_t> piece = buffer.first(
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done)));
        const std::size_t n = TRY(read_held_bytes(from, piece, done));
        TRY(write_all(to, piece.first(n)));
        done += n;
    }
    return {};
}

struct Run {
    const DownloadVersionRequest& request;
    std::string_view url;
    const JobContext& context;
    Progress progress;
    std::filesystem::path final_path;
    std::filesystem::path partial_path;
    std::filesystem::path replacement_path;
    HttpClient client;
    std::optional<std::string> authorization{};
    // The image length from the last accepted response, 0 when unknown or before any.
    std::uint64_t total = 0;
    // Interrupted attempts in a row.
    std::uint8_t failures = 0;
    // Times the run asked for the image from byte 0 because the partial file cannot be its front.
    std::uint8_t start_overs = 0;
    // The next request asks for the image from byte 0, without a Range: a start-over, until the
    // partial file takes bytes that continue it.
    bool from_start = false;
    // Every byte of the partial file came from this run, from the image's byte 0.
    bool front_known = false;
    // The partial file's length before this run first appended to it.
    std::optional<std::uint64_t> appended_from{};
    // This run's 206 bodies appended to bytes the partial file held before the run, and no cut
    // has taken them off since.
    bool range_appended = false;
    // Where the last 200 body framed by the close ended.
    std::optional<std::uint64_t> previous_close_end{};
    // A replacement file that a killed run left is removed once the partial file is held.
    bool stale_replacement_removed = false;
    // The claim on the partial file, and the file, held open with its lock from the first attempt
    // that finds or makes it until the run ends, so that no other run writes it meanwhile.
    std::shared_ptr<HeldPartial> held;
    // How the finished file is flushed.
    const FlushFile& flush;

    // Nothing written aside outlives the run. The file itself stays open with the flush that
    // may still run on it.
    ~Run() {
        if (held && held->replacement)
            (void)remove_file(replacement_path);
    }

    const Fd& partial() const { return held->fd; }

    Result<void> check_canceled() const {
        if (context.cancel.is_canceled())
            return std::unexpected(CommandError::download_canceled());
        return {};
    }

    // Opens the partial file for this run and takes its lock, unless the run holds it already.
    // Anything there that is not a regular file with one link, or a file that another run holds
    // locked, fails the job unchanged. OpenExisting leaves a missing file missing.
    Result<void> hold_partial_file(PartialOpen how) {
        if (partial())
            return {};
        auto opened = open_partial_file(partial_path, how);
        if (!opened) {
            if (how == PartialOpen::OpenExisting && opened.error().os_code() == ENOENT)
                return {};
            return std::unexpected(partial_file_failure(std::move(opened).error()));
        }
        held->fd = std::move(*opened);
        return {};
    }

    // An empty replacement file, opened with the partial file's checks.
    Result<void> open_replacement() {
        held->replacement = Fd{};
        auto opened = open_partial_file(replacement_path, PartialOpen::CreateEmpty);
        if (!opened)
            return std::unexpected(partial_file_failure(std::move(opened).error()));
        held->replacement = std::move(*opened);
        return {};
    }

    // Closes and removes the replacement file, if the run has one.
    void drop_replacement() {
        if (!held || !held->replacement)
            return;
        held->replacement = Fd{};
        (void)remove_file(replacement_path);
    }

    // The text of a run's failure, for the reasons whose text the decision gives.
    CommandError failure(DownloadReason reason, const DownloadFacts& facts,
                         const std::string& detail) const {
        const std::uint64_t image_length =
            facts.answer ? facts.answer->image_length.value_or(0) : 0;
        switch (reason) {
        case DownloadReason::Status:
            return CommandError::network("failed to download " + request.versionName + ": HTTP " +
                                         http_status_text(facts.answer->status));
        case DownloadReason::InvalidRange:
            return CommandError::network(std::string(kInvalidContentRange));
        case DownloadReason::LengthMismatch:
            return CommandError::network(
                "download response length does not match the advertised image range");
        case DownloadReason::ImageChanged:
            return CommandError::network(
                "the server's image changed during the download: it names " +
                std::to_string(image_length) + " bytes, fewer than the " +
                std::to_string(facts.partial_length) +
                " it sent before; the partial file is kept, try again later");
        case DownloadReason::ImageIncomplete:
            return CommandError::io(IoError::with_message(
                IoErrorKind::Other, "the server's image is incomplete: it ends after " +
                                        std::to_string(facts.partial_length) +
                                        " bytes, where its format needs more (" + detail +
                                        "); the partial file is kept"));
        case DownloadReason::ShorterUnproven:
            return CommandError::network("cached partial image is larger than the server's image; "
                                         "remove the .part file and retry");
        case DownloadReason::DiffersUnproven:
            return CommandError::network(
                "the server's image differs from the cached partial image from byte " +
                std::to_string(facts.body && facts.body->differs_at ? *facts.body->differs_at : 0) +
                " on, and the image's name carries no hash to prove either; remove the .part file "
                "and retry");
        case DownloadReason::Interrupted:
            return CommandError::network("download interrupted after " +
                                         std::to_string(MAX_RESUME_FAILURES) +
                                         " consecutive resume failures: " + detail);
        default:
            return CommandError::network(detail);
        }
    }

    // Asks for the image's first byte, whose answer names the image's length: a 206 by its
    // Content-Range, another 2xx by its length. Nothing when the answer names none; the error
    // when the request got no response.
    std::expected<std::optional<std::uint64_t>, HttpError> ask_image_length() {
        HttpRequest first_byte{std::string(url), authorization, {{"Range", "bytes=0-0"}}};
        auto response = client.get(first_byte);
        if (!response)
            return std::unexpected(std::move(response).error());
        const int status = response->status();
        if (status == 206) {
            const std::optional<ContentRange> range = accepted_content_range(*response, 0);
            if (range && range->total > 0)
                return std::optional<std::uint64_t>(range->total);
            return std::optional<std::uint64_t>();
        }
        if (status >= 200 && status <= 299)
            return response->content_length();
        return std::optional<std::uint64_t>();
    }

    // The next request asks for the image from byte 0. The partial file stays as it is: the body
    // is compared with it, and takes its place only once proved.
    AttemptEnd start_over() {
        ++start_overs;
        from_start = true;
        return AttemptEnd{AttemptEnd::Kind::MoreToFetch};
    }

    // An answer that got no response: what the decision makes of the send failure.
    Result<AttemptEnd> no_response(DownloadFacts& facts, const HttpError& error) {
        // The client stops waiting for a head once the token is set.
        TRY(check_canceled());
        facts.answer.reset();
        facts.interruptions = failures;
        facts.body =
            BodyFacts{.end = is_retryable_send_error(error) ? BodyEnd::Broken : BodyEnd::Failed};
        const DownloadDecision decision = decide_download(facts);
        if (decision.action == DownloadAction::Retry)
            return interrupted(error.description, facts.partial_length);
        // A final send failure is the client's description, as the failure's default text.
        return std::unexpected(failure(decision.reason, facts, error.description));
    }

    // One attempt: a request from the partial file's length, its answer checked, its body written
    // where the decision says, and the decision carried out.
    Result<AttemptEnd> attempt() {
        TRY(check_canceled());
        // The partial file is opened, never through a link and without waiting on a FIFO, before
        // the first request, and kept with its lock for the whole run; the offset is the length
        // of the file that is held.
        TRY(hold_partial_file(PartialOpen::OpenExisting));
        if (!stale_replacement_removed) {
            // What a killed run wrote aside; this run holds the partial file or none exists.
            (void)remove_file(replacement_path);
            stale_replacement_removed = true;
        }
        const std::uint64_t offset = partial() ? TRY(file_status(partial())).size : 0;
        if (offset == 0)
            front_known = true;
        DownloadFacts facts;
        facts.partial_length = offset;
        facts.front_known = front_known;
        facts.proof_refuses = expected_image_hash(final_path).has_value() ||
                              named_format(final_path) == NamedFormat::Zip;
        facts.from_start = from_start && offset > 0;
        facts.start_overs = start_overs;
        facts.range_appended = range_appended;
        facts.interruptions = failures;

        HttpRequest http_request{std::string(url), authorization, {}};
        if (offset > 0 && !facts.from_start)
            http_request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
        auto response = client.get(http_request);
        if (!response)
            return no_response(facts, response.error());

        AnswerFacts answer{.status = response->status(),
                           .length = response->content_length(),
                           .framing = body_framing(*response)};
        if (answer.status == 206)
            answer.range = accepted_content_range(*response, offset);
        else if (answer.status == 416)
            answer.image_length = unsatisfied_range_length(*response);
        facts.answer = answer;

        DownloadDecision decision = decide_download(facts);
        if (decision.action == DownloadAction::AskLength) {
            auto asked = ask_image_length();
            if (!asked)
                return no_response(facts, asked.error());
            TRY(check_canceled());
            facts.answer->image_length = *asked;
            facts.answer->length_asked = true;
            decision = decide_download(facts);
        }
        switch (decision.action) {
        case DownloadAction::Prove:
            // The partial file already holds the whole image, as after a cancel while it was
            // being proved: it is proved now, instead of failing every run from here on.
            total = offset;
            return complete(facts, offset, Candidate::Partial);
        case DownloadAction::StartOver:
            return start_over();
        case DownloadAction::Append:
        case DownloadAction::Compare:
            return transfer(std::move(*response), facts, decision.action);
        default:
            return std::unexpected(failure(decision.reason, facts, {}));
        }
    }

    // Writes the body where `route` says and carries out what the decision makes of its end.
    // Appended, the body goes behind the partial file's bytes. Compared, it starts at the image's
    // byte 0: while it matches the bytes the partial file holds nothing is written, past them it
    // continues the file, and from a byte that differs it goes into the replacement file, behind
    // a copy of the matching front, if the decision lets it.
    Result<AttemptEnd> transfer(HttpResponse response, DownloadFacts& facts, DownloadAction route) {
        const AnswerFacts& answer = *facts.answer;
        const std::uint64_t offset = facts.partial_length;
        const bool compared = route == DownloadAction::Compare;
        const std::uint64_t answer_total =
            answer.status == 206 ? answer.range->total : answer.length.value_or(0);
        // A body whose length is below the partial file's cannot continue it: its progress
        // counts from the image's byte 0.
        const bool shorter = compared && answer.length && *answer.length < offset;
        if (offset == 0) {
            progress.send("Downloading Pelmor image", 0, answer_total);
            // An empty file already held stays; a missing one is created (emptied, should one
            // have appeared meanwhile).
            TRY(hold_partial_file(PartialOpen::CreateEmpty));
        } else if (shorter) {
            progress.send("Downloading Pelmor image", 0, answer_total);
        } else {
            progress.send("Resuming Pelmor image download", offset, answer_total);
        }
        total = answer_total;
        // The partial file's length.
        std::uint64_t written = offset;
        // Where the body's next bytes go.
        enum class Into { Comparison, Partial, Replacement };
        Into into = compared ? Into::Comparison : Into::Partial;
        BodyFacts body;
        // The bytes of the image the events count: the partial file's, or for a compared body
        // its own, the ones it matched included.
        const auto shown = [&]() -> std::uint64_t {
            if (!compared)
                return written;
            return shorter ? body.bytes : std::max(body.bytes, offset);
        };
        ProgressThrottle throttle(progress_percent(shown(), total));
        AlignedBuffer buffer(DOWNLOAD_CHUNK_SIZE);
        const std::span<char> chunk(reinterpret_cast<char*>(buffer.data()), buffer.size());
        // The partial file's bytes that a compared body is matched with.
        std::optional<AlignedBuffer> held_bytes{};
        if (compared)
            held_bytes.emplace(DOWNLOAD_CHUNK_SIZE);

        std::string detail;
        std::optional<IoError> error{};
        const auto stop = [&](const IoError& failed) {
            body.end = is_retryable_transfer_error(failed) ? BodyEnd::Broken : BodyEnd::Failed;
            detail = CommandError(failed).display_text();
            error = failed;
        };
        for (;;) {
            TRY(check_canceled());
            auto read = response.read(chunk);
            if (!read) {
                // The client stops waiting for body bytes once the token is set.
                TRY(check_canceled());
                stop(read.error());
                break;
            }
            if (*read == 0)
                break;
            std::span<const std::uint8_t> bytes(buffer.data(), *read);
            const std::uint64_t at = body.bytes;
            body.bytes += *read;
            if (into == Into::Comparison) {
                const auto within =
                    static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), offset - at));
                auto differs =
                    first_difference(partial(), at, bytes.first(within), held_bytes->span());
                if (!differs) {
                    stop(differs.error());
                    break;
                }
                if (!*differs) {
                    bytes = bytes.subspan(within);
                    if (at + within == offset)
                        into = Into::Partial;
                } else {
                    const std::uint64_t from = at + **differs;
                    body.differs_at = from;
                    facts.body =
                        BodyFacts{.end = BodyEnd::Diverged, .bytes = from, .differs_at = from};
                    const DownloadDecision aside = decide_download(facts);
                    if (aside.action != DownloadAction::WriteAside)
                        return std::unexpected(failure(aside.reason, facts, {}));
                    facts.body.reset();
                    TRY(open_replacement());
                    auto copied = copy_front(partial(), held->replacement, from, held_bytes->span(),
                                             context.cancel);
                    TRY(check_canceled());
                    if (!copied) {
                        stop(copied.error());
                        break;
                    }
                    bytes = bytes.subspan(**differs);
                    into = Into::Replacement;
                }
            }
            if (!bytes.empty()) {
                const bool aside = into == Into::Replacement;
                if (!aside) {
                    if (!appended_from)
                        appended_from = written;
                    if (answer.status == 206 && !front_known)
                        range_appended = true;
                }
                if (auto done = write_all(aside ? held->replacement : partial(), bytes); !done) {
                    stop(done.error());
                    break;
                }
                if (!aside) {
                    written += bytes.size();
                    failures = 0;
                }
            }
            if (throttle.update(shown(), total))
                progress.send("Downloading Pelmor image", shown(), total);
        }
        // Bytes that continue the partial file end a start-over: its file is this body's front.
        if (written > offset)
            from_start = false;
        body.previous_close_end = previous_close_end;
        if (body.end == BodyEnd::Ended && answer.status != 206 &&
            answer.framing == BodyFraming::Close)
            previous_close_end = body.bytes;
        facts.body = body;
        facts.range_appended = range_appended;
        facts.interruptions = failures;
        const DownloadDecision decision = decide_download(facts);
        if (decision.action != DownloadAction::Prove ||
            decision.candidate != Candidate::Replacement)
            drop_replacement();
        switch (decision.action) {
        case DownloadAction::FetchMore:
            return AttemptEnd{AttemptEnd::Kind::MoreToFetch};
        case DownloadAction::Retry:
            if (detail.empty())
                detail = "the server closed the connection after " + std::to_string(body.bytes) +
                         " bytes without saying whether the image ends there";
            return interrupted(std::move(detail), written);
        case DownloadAction::Prove:
            return complete(facts, decision.candidate == Candidate::Partial ? written : body.bytes,
                            decision.candidate);
        default:
            if (decision.reason == DownloadReason::TransferFailed && error)
                return std::unexpected(CommandError(*error));
            return std::unexpected(failure(decision.reason, facts, detail));
        }
    }

    // The finished candidate takes the image's name only once it has proved to be the image, so
    // a name never holds something that every later run would pass over as downloaded and the
    // flash would refuse; what its proof found decides the rest. The partial file's own front is
    // proved as far as the body matched it, and what the file holds behind it goes only once it
    // has proved.
    //
    // The flush to stable storage and the proof each take about one pass over the file, so they
    // run side by side: the flush on a background thread, the proof here. The name is taken only
    // once both have succeeded; a failed flush fails the job with Io and keeps the partial file. A
    // cancel is answered at once, also while the flush runs on, which then keeps the file and the
    // claim until it returns.
    Result<AttemptEnd> complete(DownloadFacts& facts, std::uint64_t received, Candidate candidate) {
        const bool aside = candidate == Candidate::Replacement;
        const std::filesystem::path& path = aside ? replacement_path : partial_path;
        const Fd& file = aside ? held->replacement : partial();
        const std::optional<std::uint64_t> length =
            candidate == Candidate::Prefix ? std::optional(received) : std::nullopt;
        const BackgroundFlush flushing = TRY(
            BackgroundFlush::start(held, aside ? HeldFile::Replacement : HeldFile::Partial, flush));
        auto proven = prove_image(path, length);
        ProofFinding finding = ProofFinding::Proven;
        if (!proven) {
            TRY(check_canceled());
            finding = judge_failed_proof(
                proven.error(), named_format(final_path), [&file, length]() -> std::optional<bool> {
                    const auto status = file_status(file);
                    if (!status)
                        return std::nullopt;
                    const std::uint64_t size =
                        std::min(status->size, length.value_or(status->size));
                    const auto cut = ZipArchive(file, size).is_cut_short();
                    return cut ? std::optional<bool>(*cut) : std::nullopt;
                });
        }
        facts.proof = finding;
        const DownloadDecision decision = decide_download(facts);
        // What the file gives up goes before the wait for the flush, so that a cancel in that
        // wait leaves the file as decided.
        IoResult<void> given_up{};
        if (decision.action == DownloadAction::FailEmptying)
            given_up = empty_file(partial());
        else if (decision.action == DownloadAction::CutBackAndStartOver ||
                 decision.action == DownloadAction::FailCuttingBack)
            given_up = truncate_file(partial(), appended_from.value_or(received));
        if (decision.action != DownloadAction::Name) {
            // The next attempt, or run, finds the file as the flush leaves it.
            (void)TRY(flushing.wait(context.cancel));
            drop_replacement();
            if (decision.action == DownloadAction::CutBackAndStartOver) {
                // A file that could not be cut is not tested: the run fails with the cut's error.
                TRY(std::move(given_up));
                range_appended = false;
                return start_over();
            }
            // Giving bytes up on a failure is a courtesy to the next run; the answer stays the
            // reason it failed.
            const std::string detail = proven ? std::string() : proven.error().display_text();
            if (decision.action == DownloadAction::Retry)
                return interrupted(detail, received);
            if (decision.reason == DownloadReason::ProofFailed)
                return std::unexpected(std::move(proven).error());
            if (decision.reason == DownloadReason::ImageIncomplete)
                facts.partial_length = received;
            return std::unexpected(failure(decision.reason, facts, detail));
        }
        TRY(TRY(flushing.wait(context.cancel)));
        if (candidate == Candidate::Prefix) {
            TRY(truncate_file(partial(), received));
            TRY(flush(partial()));
        }
        // The flash that follows finds the hash under the path the page is answered with, and
        // the file's metadata as it stays.
        const FileStatus status = TRY(file_status(file));
        TRY(rename_file(path, final_path));
        if (aside) {
            // The proven image has replaced the bytes the partial file held.
            (void)remove_file(partial_path);
            held->replacement = Fd{};
        }
        if (*proven)
            ChecksumCache::process_cache().insert(checksum_cache_key(path_text(final_path), status),
                                                  **proven);
        progress.send("Download completed", received, received == 0 ? 1 : received);
        return AttemptEnd{AttemptEnd::Kind::Complete};
    }

    // Inspects the finished file at `path` (its first `length` bytes, when given) under the
    // image's name and, when that name carries a hash, hashes it as the flash would, sending
    // "Validating image checksum ({}%)" events. Gives the hash of a hashed image, or nothing for a
    // name without a hash.
    Result<std::optional<ChecksumCacheEntry>> prove_image(const std::filesystem::path& path,
                                                          std::optional<std::uint64_t> length) {
        const ImageSource source = TRY(inspect_image(final_path, path, context.cancel, length));
        const auto expected = expected_image_hash(final_path);
        if (!expected)
            return std::nullopt;
        const auto validating = [this](std::uint64_t position, std::uint64_t total,
                                       std::uint8_t percent) {
            progress.send(checksum_progress_message(percent), position, total);
        };
        validating(0, source.expanded_size, 0);
        const ChecksumCacheEntry entry = TRY(hash_image(source, path, context.cancel, validating));
        TRY(compare_image_hash(*expected, entry));
        return entry;
    }
};

} // namespace

std::string download_progress_json(const DownloadProgressEvent& event) {
    nlohmann::ordered_json object;
    object["message"] = event.message;
    object["bytesReceived"] = event.bytes_received;
    object["totalBytes"] = event.total_bytes;
    serialize_percent_field(object, event.percent);
    return object.dump();
}

void emit_download_progress(EventSink& sink, std::string_view message, std::uint64_t received,
                            std::uint64_t total) noexcept {
    try {
        const DownloadProgressEvent event{std::string(message), received, total,
                                          progress_percent(received, total)};
        (void)sink.emit(DOWNLOAD_PROGRESS_EVENT, download_progress_json(event));
    } catch (...) {
        // A lost event never stops the job.
    }
}

Result<ContentRange> check_content_range(std::optional<std::string_view> value,
                                         std::uint64_t offset,
                                         std::optional<std::uint64_t> length) {
    const auto invalid = [] {
        return std::unexpected(CommandError::network(std::string(kInvalidContentRange)));
    };
    if (!value)
        return invalid();
    for (const char c : *value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E))
            return invalid();
    }
    if (!value->starts_with("bytes "))
        return invalid();
    const std::string_view rest = value->substr(6);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        return invalid();
    const std::string_view range = rest.substr(0, slash);
    const std::string_view total_text = rest.substr(slash + 1);
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos)
        return invalid();
    const std::optional<std::uint64_t> start = parse_decimal_u64(range.substr(0, dash));
    const std::optional<std::uint64_t> end = parse_decimal_u64(range.substr(dash + 1));
    if (!start || !end)
        return invalid();
    if (*end == std::numeric_limits<std::uint64_t>::max() || *end < *start || *start != offset)
        return invalid();
    if (length && *length != *end + 1 - offset)
        return invalid();
    std::uint64_t total = 0;
    if (total_text != "*") {
        const std::optional<std::uint64_t> parsed = parse_decimal_u64(total_text);
        if (!parsed || *parsed < *end + 1)
            return invalid();
        total = *parsed;
    }
    return ContentRange{*end + 1, total};
}

bool is_retryable_send_error(const HttpError& error) {
    switch (error.kind) {
    case HttpErrorKind::TimedOut:
    case HttpErrorKind::Connect:
    case HttpErrorKind::Send:
    case HttpErrorKind::BodyLength:
        return true;
    default:
        break;
    }
    return contains_any(error.description, {"request or response body error", "connection reset",
                                            "connection aborted", "connection refused"});
}

bool is_retryable_transfer_error(const IoError& error) {
    switch (error.kind()) {
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::TimedOut:
    case IoErrorKind::Interrupted:
    case IoErrorKind::UnexpectedEof:
        return true;
    default:
        break;
    }
    return contains_any(error.text(), {"request or response body error", "connection reset",
                                       "connection aborted", "timed out"});
}

Result<DownloadVersionResult> download_version(const DownloadVersionRequest& request,
                                               const JobContext& context,
                                               const DownloadSettings& settings) {
    const std::string_view name = trim_unicode_whitespace(request.versionName);
    const std::string_view url = trim_unicode_whitespace(request.url);
    if (name.empty())
        return std::unexpected(CommandError::invalid_input("version name is required"));
    if (!is_http_url(url))
        return std::unexpected(CommandError::invalid_input("version URL must be http or https"));
    // The file is named from the whole text, and the request would stop at a NUL.
    if (std::any_of(url.begin(), url.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7F;
        }))
        return std::unexpected(
            CommandError::invalid_input("version URL must not contain control characters"));

    const Progress progress(context.events.get());
    // A complete image under the name, or under a free name an earlier run took, is answered at
    // once. Something unusable under the name is left alone, and the image gets a free name. The
    // inspections look at the cancel token, since an archive's directory can take seconds.
    const std::optional<ImageLocation> location =
        locate_image(settings.folder, cached_image_file_name(name, url), context.cancel);
    if (!location || context.cancel.is_canceled())
        return std::unexpected(CommandError::download_canceled());
    if (location->complete) {
        progress.send("Image already downloaded", 1, 1);
        return DownloadVersionResult{path_text(location->path), true};
    }
    const std::filesystem::path& final_path = location->path;
    const std::filesystem::path partial_path = partial_download_path(final_path);
    // One run at a time writes a partial file; a second one fails before it changes anything.
    std::optional<PartialFileClaim> claim = PartialFileClaim::take(partial_path);
    if (!claim)
        return std::unexpected(another_download_running());

    // The client's waits for a head and for body bytes end early when the job is canceled.
    HttpClientOptions client_options = settings.client;
    client_options.cancel = context.cancel;
    auto client = HttpClient::create(std::move(client_options));
    if (!client)
        return std::unexpected(CommandError::network(client.error().description));
    std::optional<std::string> authorization{};
    if (request.auth)
        authorization = "Basic " + base64(request.auth->username + ":" + request.auth->password);

    Run run{.request = request,
            .url = url,
            .context = context,
            .progress = progress,
            .final_path = final_path,
            .partial_path = partial_path,
            .replacement_path = replacement_path_of(partial_path),
            .client = std::move(*client),
            .authorization = std::move(authorization),
            .held = std::make_shared<HeldPartial>(std::move(*claim)),
            .flush = settings.flush};
    for (;;) {
        const AttemptEnd ended = TRY(run.attempt());
        if (ended.kind == AttemptEnd::Kind::Complete)
            break;
        if (ended.kind == AttemptEnd::Kind::MoreToFetch)
            continue;
        // The decision has ended the run at the last interruption it allows.
        ++run.failures;
        progress.send("Download interrupted, retrying (" + std::to_string(run.failures) + "/" +
                          std::to_string(MAX_RESUME_FAILURES) + ")",
                      ended.interruption.position, run.total);
    }

    return DownloadVersionResult{path_text(final_path), false};
}

Result<DownloadVersionResult> download_version(DownloadVersionRequest request, JobContext context) {
    HttpClientOptions client;
    client.timeout = DOWNLOAD_TIMEOUT;
    return download_version(request, context, DownloadSettings{download_directory(), client});
}

} // namespace pelmor
