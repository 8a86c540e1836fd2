// Flashes one image onto a disk of the simulated Mac the way start_flash does (hotspot mode, so no
// wifi.txt), and prints the image's size. The flash benchmark times this process against the
// system's tools doing the same passes, and measures its peak memory.

#include "core/event_sink.hpp"
#include "flashing/flash_job.hpp"

#include <cstdio>

namespace {

class DiscardingSink : public pelmor::EventSink {
public:
    bool emit(std::string_view, std::string) override { return true; }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IMAGE DISK\n", argv[0]);
        return 2;
    }
    const auto result =
        pelmor::run_flash({argv[1], argv[2], "", "", std::nullopt},
                          pelmor::JobContext{std::make_shared<DiscardingSink>(), {}});
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().display_text().c_str());
        return 1;
    }
    std::printf("flashed %s onto %s\n", argv[1], argv[2]);
    return 0;
}
