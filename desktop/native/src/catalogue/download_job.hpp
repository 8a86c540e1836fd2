#pragma once

#include "catalogue/download_decision.hpp"
#include "catalogue/http_client.hpp"
#include "core/command_error.hpp"
#include "core/event_sink.hpp"
#include "core/job_context.hpp"
#include "core/records.hpp"
#include "platform/fd.hpp"
#include "platform/full_fsync.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// The event name under which the download job reports its progress.
inline constexpr std::string_view DOWNLOAD_PROGRESS_EVENT = "download-progress";
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{90};
// The one buffer each attempt streams the body through.
inline constexpr std::size_t DOWNLOAD_CHUNK_SIZE = 524288;

// The payload of "download-progress". Its JSON form has exactly the keys message,
// bytesReceived, totalBytes and percent, in this order.
struct DownloadProgressEvent {
    std::string message;
    std::uint64_t bytes_received = 0;
    std::uint64_t total_bytes = 0; // 0 when the length is unknown
    std::uint8_t percent = 0;

    bool operator==(const DownloadProgressEvent&) const = default;
};

// The compact JSON text of an event.
std::string download_progress_json(const DownloadProgressEvent& event);

// Broadcasts {message, received, total, progress_percent(received, total)} as
// "download-progress". Every failure is dropped: an event never fails the job.
void emit_download_progress(EventSink& sink, std::string_view message, std::uint64_t received,
                            std::uint64_t total) noexcept;

// Checks a 206 answer's Content-Range ("bytes <start>-<end>/<total or *>") against the offset
// asked for and the response's length. Any fault is Network "server returned an invalid or
// unexpected Content-Range for the image download".
[[nodiscard]] Result<ContentRange> check_content_range(std::optional<std::string_view> value,
                                                       std::uint64_t offset,
                                                       std::optional<std::uint64_t> length);

// Whether a request that got no response is an interruption to retry: a time-out, no connection,
// a failure while sending, or a description naming a broken connection. Anything else (a bad URL,
// a redirect that cannot be followed, a refused certificate) is final.
bool is_retryable_send_error(const HttpError& error);

// Whether a failure while reading a body or writing the partial file is an interruption to retry:
// a broken connection, a time-out, an interruption or an early end. Anything else (a full disk, a
// permission error) is final.
bool is_retryable_transfer_error(const IoError& error);

// How the finished partial file is flushed to stable storage.
using FlushFile = std::function<IoResult<void>(const Fd&)>;

// Where and how a download runs. The job's own settings are download_directory() and
// DOWNLOAD_TIMEOUT with the built-in roots, and full_fsync for the flush; tests hand in a folder
// and a client of their own, and may hold the flush.
struct DownloadSettings {
    std::filesystem::path folder;
    HttpClientOptions client;
    FlushFile flush = full_fsync;
};

// The job of download_pelmor_version: makes sure the version's image is complete in the download
// folder and answers its path. A complete image already there (a regular file that passes
// inspection, under the image's name or, when something unusable has that name, under a free
// name an earlier run took; see locate_image) is answered at once. Otherwise the image is fetched
// into its partial file, resumed from the file's length with a Range request on every attempt;
// an interrupted attempt is retried at once, and the third interruption in a row ends the
// download.
//
// The finished partial file takes the image's name only once it has proved to be the image: it
// is inspected under that name's rules and, when the name carries a hash (the flash's file-name
// rule), hashed as the flash would hash it, with "Validating image checksum ({}%)" events by the
// 2-point rule. A proven image enters the process's checksum cache under the path the job
// answers, so the flash that follows does not read it again.
//
// What happens to the partial file is decided by decide_download, from the answer, how its body
// ended and what the proof found; the run only carries it out. The file changes only by bytes
// that continue it or by a candidate that has proved to be the image. A body from byte 0 (any
// 2xx but a 206, and the answer to a start-over, which a 416 naming a shorter image asks for
// once) is compared with the file's bytes, and nothing is written while they are equal; from the
// first byte that differs it goes into the replacement file ("<partial>.new"), behind a copy of
// the equal front, and takes the partial file's place only once proved. One that matches the
// file and ends before its end proves the file's front in place, and only then is the rest cut
// off. The bytes are emptied only when the server stated the file's length as its image's and
// the proof refused the file itself. When this run's 206 bodies appended to bytes that the file
// held before the run, and the name lets a proof refuse a page, only the bytes the run appended
// go instead: the file is cut back to its length before the run first appended to it, and the
// bytes that stay are tested by the image from byte 0, as a start-over. A body without a length is
// not proved at the close that ended it before the range behind it was asked for. A cancel, a
// broken connection or a refused candidate keeps every byte. The replacement file never outlives
// the run, and one a killed run left is removed by the next.
//
// The flush of the finished file runs on a background thread beside the proof. A cancel is
// answered without waiting for it; the thread keeps the partial file and the run's claim on it
// until the flush returns, so a new run for the image meanwhile fails as a second writer does,
// and the process's shutdown waits for it (wait_for_background_threads).
//
// One run at a time writes a partial file: a second run for it, of this process or of another
// that holds its lock, fails with Io "another download of this image is running" before it
// changes anything. The partial file is never opened through a symbolic link, and one that is a
// link, a folder, a FIFO, a device or a file with a second link fails the job with Io before any
// request. A file system without file locks leaves only the claim within this process. A URL
// holding a control character is InvalidInput. Checks the context's cancel token while it looks
// for an image already downloaded, at the start of every attempt, before every read of a body,
// while the body is proved and while its flush is awaited, and the client checks it while it
// waits for a head or for body bytes, so that a cancel also ends a wait on a silent server.
[[nodiscard]] Result<DownloadVersionResult> download_version(const DownloadVersionRequest& request,
                                                             const JobContext& context,
                                                             const DownloadSettings& settings);

// download_version with the job's own settings.
[[nodiscard]] Result<DownloadVersionResult> download_version(DownloadVersionRequest request,
                                                             JobContext context);

} // namespace pelmor
