// The end of a download: the time from the body's last byte to the job's answer, which for an
// image whose name carries a hash is its inspection and one hashing pass over its expanded
// stream, with the flush of the partial file beside them, and the rename.
//
//   pelmor-download-finish IMAGE SCRATCH [RUNS]
//
// serves IMAGE whole (200, read from the file as it is sent) on 127.0.0.1 with cpp-httplib and
// runs download_version on it RUNS times (default PELMOR_BENCH_RUNS, else 5) after one untimed
// run, each into a fresh folder in SCRATCH that is deleted afterwards. A run's time is taken from
// the "Downloading Pelmor image" event at 100 %, which the job sends right after writing the last
// byte, to the return of download_version. Prints the median in seconds. With PELMOR_BENCH_STEPS
// set it also prints each run's steps on standard error: the first checksum event (after the
// inspection), "Download completed" (after the hash, the flush and the rename) and the answer.

#include "catalogue/download_job.hpp"
#include "core/event_sink.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t SERVE_CHUNK = std::size_t{1} << 20;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Serves one file on 127.0.0.1 from a thread of its own, until destroyed. Every path answers with
// it; url() names it by its file name, which the job takes for the image's.
class FileServer {
public:
    FileServer(int fd, std::uint64_t size, const std::string& name) {
        m_server.Get("/.+", [fd, size](const httplib::Request&, httplib::Response& response) {
            auto buffer = std::make_shared<std::vector<char>>(SERVE_CHUNK);
            response.set_content_provider(
                static_cast<std::size_t>(size), "application/octet-stream",
                [fd, buffer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    const std::size_t want = std::min(length, buffer->size());
                    const ssize_t got = pread(fd, buffer->data(), want, static_cast<off_t>(offset));
                    return got > 0 && sink.write(buffer->data(), static_cast<std::size_t>(got));
                });
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0) {
            std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
            std::exit(1);
        }
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_url = "http://127.0.0.1:" + std::to_string(m_port) + "/" + name;
    }
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;
    ~FileServer() {
        m_server.stop();
        m_thread.join();
    }

    const std::string& url() const { return m_url; }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::string m_url;
};

// The times at which the events that bound the steps of a download's end arrived.
class FinishSink : public pelmor::EventSink {
public:
    explicit FinishSink(std::uint64_t size) : m_size(size) {}

    bool emit(std::string_view, std::string payload_json) override {
        const auto now = Clock::now();
        const auto payload = nlohmann::json::parse(payload_json);
        const auto message = payload.at("message").get<std::string>();
        std::lock_guard lock(m_mutex);
        if (message == "Downloading Pelmor image" && payload.at("percent") == 100 &&
            payload.at("bytesReceived") == m_size)
            m_body_end = now;
        else if (message.starts_with("Validating image checksum") && !m_validating)
            m_validating = now;
        else if (message == "Download completed")
            m_completed = now;
        return true;
    }

    std::optional<Clock::time_point> body_end() {
        std::lock_guard lock(m_mutex);
        return m_body_end;
    }
    std::optional<Clock::time_point> validating() {
        std::lock_guard lock(m_mutex);
        return m_validating;
    }
    std::optional<Clock::time_point> completed() {
        std::lock_guard lock(m_mutex);
        return m_completed;
    }

private:
    std::uint64_t m_size;
    std::mutex m_mutex;
    std::optional<Clock::time_point> m_body_end;
    std::optional<Clock::time_point> m_validating;
    std::optional<Clock::time_point> m_completed;
};

// One download into a fresh folder in `scratch`; gives the seconds from the body's end to the
// answer, or nothing (with the reason on standard error) when the run did not do what it should.
std::optional<double> timed_run(const std::string& url, std::uint64_t size,
                                const std::filesystem::path& scratch, bool steps) {
    std::string pattern = (scratch / "pelmor-download-finish-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a folder in %s: %s\n", scratch.c_str(),
                     std::strerror(errno));
        return std::nullopt;
    }
    const std::filesystem::path folder = pattern;
    auto sink = std::make_shared<FinishSink>(size);
    pelmor::HttpClientOptions client;
    client.timeout = std::chrono::minutes(10);

    const auto result = pelmor::download_version({"bench", url, std::nullopt},
                                                 pelmor::JobContext{sink, pelmor::CancelToken()},
                                                 pelmor::DownloadSettings{folder, client});
    const auto answered = Clock::now();

    std::optional<double> seconds;
    std::error_code error;
    if (!result) {
        std::fprintf(stderr, "the download failed: %s\n", result.error().display_text().c_str());
    } else if (result->alreadyDownloaded ||
               std::filesystem::file_size(result->imagePath, error) != size) {
        std::fprintf(stderr, "the download answered %s, not a fresh file of %llu bytes\n",
                     result->imagePath.c_str(), static_cast<unsigned long long>(size));
    } else if (!sink->body_end()) {
        std::fprintf(stderr, "no \"Downloading Pelmor image\" event at 100 %%\n");
    } else if (!sink->validating() || !sink->completed()) {
        std::fprintf(stderr, "the image was not hashed before it was named (does its name carry a "
                             "hash?)\n");
    } else {
        const auto start = *sink->body_end();
        seconds = seconds_between(start, answered);
        if (steps)
            std::fprintf(stderr, "checksum from %.3f s, completed %.3f s, answer %.3f s\n",
                         seconds_between(start, *sink->validating()),
                         seconds_between(start, *sink->completed()), *seconds);
    }
    std::filesystem::remove_all(folder, error);
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s IMAGE SCRATCH [RUNS]\n", argv[0]);
        return 2;
    }
    const char* runs_text = argc == 4 ? argv[3] : std::getenv("PELMOR_BENCH_RUNS");
    const int runs = runs_text != nullptr ? std::atoi(runs_text) : 5;
    if (runs < 1) {
        std::fprintf(stderr, "the number of runs must be at least 1\n");
        return 2;
    }
    const std::filesystem::path image = argv[1];
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", image.c_str(), std::strerror(errno));
        return 1;
    }
    const auto size = static_cast<std::uint64_t>(lseek(fd, 0, SEEK_END));
    const bool steps = std::getenv("PELMOR_BENCH_STEPS") != nullptr;

    std::vector<double> times;
    {
        const FileServer server(fd, size, image.filename().string());
        // The first run is not counted, as hyperfine's warm-up run for the tools.
        for (int run = 0; run <= runs; ++run) {
            const auto seconds = timed_run(server.url(), size, argv[2], steps);
            if (!seconds)
                return 1;
            if (run > 0)
                times.push_back(*seconds);
        }
    }
    close(fd);

    std::sort(times.begin(), times.end());
    const std::size_t middle = times.size() / 2;
    const double median =
        times.size() % 2 == 1 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
    std::printf("%.6f\n", median);
    return 0;
}
