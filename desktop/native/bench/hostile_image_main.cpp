// Two figures for images made to cost the program much for little (pelmor-make-bench-image
// --empty-members and --long-names):
//
//   pelmor-hostile-image-bench cancel IMAGE
//       runs the flash job on IMAGE as start_flash does, sets its cancel flag half a second into
//       the checksum step and prints the seconds from the flag to the job's answer, and the answer
//   pelmor-hostile-image-bench cancel-inspect IMAGE
//       runs the flash job on IMAGE (a zip with a long directory) as start_flash does, sets its
//       cancel flag half a second after it began, while it inspects the archive, and prints the
//       seconds from the flag to the job's answer, and the answer
//   pelmor-hostile-image-bench inspect IMAGE
//       inspects IMAGE as a flash or the cached-versions listing does and prints the seconds it
//       took, the process's peak memory before and after it (MiB), and the outcome

#include "core/event_sink.hpp"
#include "flashing/flash_job.hpp"
#include "flashing/image_kind.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double peak_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Tells when the job sent its first event, which it does as the checksum step begins.
class FirstEventSink : public pelmor::EventSink {
public:
    bool emit(std::string_view, std::string) override {
        std::lock_guard lock(m_mutex);
        m_seen = true;
        m_changed.notify_all();
        return true;
    }
    void wait() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_seen; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_seen = false;
};

// Runs the flash job on `image` as start_flash does, sets its cancel flag once `wait_for_moment`
// returns, and prints the seconds from the flag to the job's answer, and the answer. No disk is
// touched: the job is canceled before it looks at targets.
int cancel_latency(const char* image, const std::function<void(FirstEventSink&)>& wait_for_moment) {
    std::atomic<bool> flag{false};
    std::atomic<bool> answered{false};
    auto sink = std::make_shared<FirstEventSink>();
    std::string answer;
    std::thread job([&] {
        const auto result = pelmor::run_flash({image, "disk9", "", "", std::nullopt, {}},
                                              pelmor::JobContext{sink, pelmor::CancelToken(&flag)});
        answer = result ? std::string("flashed") : result.error().display_text();
        answered = true;
    });
    wait_for_moment(*sink);
    const bool early = answered;
    const auto canceled_at = Clock::now();
    flag = true;
    job.join();
    const double latency = seconds_since(canceled_at);
    if (early) {
        std::fprintf(stderr, "the job answered before the cancel: %s\n", answer.c_str());
        return 1;
    }
    std::printf("%.3f %s\n", latency, answer.c_str());
    return 0;
}

int inspect_cost(const char* image) {
    const double before = peak_mib();
    const auto start = Clock::now();
    const auto source = pelmor::inspect_image(image);
    const double seconds = seconds_since(start);
    const double after = peak_mib();
    std::printf("%.3f %.1f %.1f %s\n", seconds, before, after,
                source ? "inspected" : source.error().display_text().c_str());
    return source ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const auto half_a_second = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };
    // Half a second into the checksum step, which begins with the job's first event.
    if (argc == 3 && std::string_view(argv[1]) == "cancel")
        return cancel_latency(argv[2], [&](FirstEventSink& sink) {
            sink.wait();
            half_a_second();
        });
    // Half a second after the start, while the archive is inspected.
    if (argc == 3 && std::string_view(argv[1]) == "cancel-inspect")
        return cancel_latency(argv[2], [&](FirstEventSink&) { half_a_second(); });
    if (argc == 3 && std::string_view(argv[1]) == "inspect")
        return inspect_cost(argv[2]);
    std::fprintf(stderr, "usage: %s cancel|cancel-inspect|inspect IMAGE\n", argv[0]);
    return 2;
}
