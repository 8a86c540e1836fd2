// Flashes one image onto a disk of the simulated Mac the way start_flash does (hotspot mode, so no
// wifi.txt). The flash benchmark times this process against the system's tools doing the same
// passes, and measures its peak memory. With PELMOR_BENCH_STEPS set it prints, on standard error,
// the time at which each step began, to see where a flash spends its time.

#include "core/event_sink.hpp"
#include "disks/disk_arrivals.hpp"
#include "disks/flash_targets.hpp"
#include "flashing/flash_job.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace {

class StepSink : public pelmor::EventSink {
public:
    explicit StepSink(bool print) : m_print(print) {}
    bool emit(std::string_view, std::string payload) override {
        if (!m_print)
            return true;
        const auto event = nlohmann::json::parse(payload);
        const auto message = event.at("message").get<std::string>();
        // Step events only: the loops' events repeat the step's message with a count.
        if (message == m_last)
            return true;
        m_last = message;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        std::fprintf(stderr, "%8.3f s  %s\n", seconds, message.c_str());
        return true;
    }

private:
    bool m_print;
    std::string m_last;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IMAGE DISK\n", argv[0]);
        return 2;
    }
    // The disk is confirmed as it is listed now.
    pelmor::TargetIdentity identity;
    if (const auto targets = pelmor::collect_flash_targets())
        for (const pelmor::FlashTarget& target : *targets)
            if (target.device == argv[2])
                identity = {target.displayName, target.sizeBytes, target.storageKind,
                            target.arrival};
    const auto result = pelmor::run_flash(
        {argv[1], argv[2], "", "", std::nullopt, identity},
        pelmor::JobContext{std::make_shared<StepSink>(std::getenv("PELMOR_BENCH_STEPS") != nullptr),
                           {}});
    pelmor::stop_disk_arrivals();
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().display_text().c_str());
        return 1;
    }
    std::printf("flashed %s onto %s\n", argv[1], argv[2]);
    return 0;
}
