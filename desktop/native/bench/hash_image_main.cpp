// Hashes one image file with inspect_image and validate_image_checksum, as a flash would, and
// prints its expanded size. The benchmark times this process against the system's tools and
// measures its peak memory.

#include "core/event_sink.hpp"
#include "flashing/checksum.hpp"
#include "flashing/image_kind.hpp"

#include <cstdio>

namespace {

class DiscardingSink : public pelmor::EventSink {
public:
    bool emit(std::string_view, std::string) override { return true; }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
        return 2;
    }
    auto source = pelmor::inspect_image(argv[1]);
    if (!source) {
        std::fprintf(stderr, "%s\n", source.error().display_text().c_str());
        return 1;
    }
    DiscardingSink sink;
    const auto size = pelmor::validate_image_checksum(*source, sink, pelmor::CancelToken());
    if (!size) {
        std::fprintf(stderr, "%s\n", size.error().display_text().c_str());
        return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(*size));
    return 0;
}
