// The gzip and raw-deflate readers on arbitrary compressed bytes, read to their end and read with a
// cancel token that becomes set after some reads: a canceled reader must fail, and keep failing,
// whatever point of the input it had reached.
#include "flashing/image_reader.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Reads to the end or the first error. With `cancel_after` set, the token is set after that many
// reads (0: before opening).
void read_all(const pelmor::ImageSource& source, std::optional<int> cancel_after) {
    std::atomic<bool> flag{cancel_after == 0};
    auto reader = pelmor::open_image_reader(source, pelmor::CancelToken(&flag));
    if (!reader)
        return;
    static std::vector<std::uint8_t> buffer(1 << 16);
    // A failed reader keeps failing, so stop at the first error as well as at the end.
    for (int reads = 0;; ++reads) {
        if (cancel_after && reads == *cancel_after)
            flag = true;
        auto got = pelmor::read_image(*reader, buffer);
        if (!got) {
            // Once canceled, the reader answers so for good.
            if (reader->canceled() && pelmor::read_image(*reader, buffer).has_value())
                std::abort();
            break;
        }
        if (*got == 0)
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("fuzz-" + std::to_string(getpid()) + ".img.gz");
    static const struct Cleanup {
        ~Cleanup() { std::filesystem::remove(path); }
    } cleanup;
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    pelmor::ImageSource gzip;
    gzip.path = path;
    gzip.kind = pelmor::ImageKind::Gzip;
    gzip.expanded_size = size;

    // The same bytes as a deflated zip entry that spans the whole file.
    pelmor::ImageSource deflated = gzip;
    deflated.kind = pelmor::ImageKind::ZipDeflated;
    deflated.zip_entry = {
        .data_offset = 0, .compressed_size = size, .uncompressed_size = size * 4 + 1};
    deflated.expanded_size = deflated.zip_entry.uncompressed_size;

    // The point at which a cancel arrives comes from the input, so mutations move it around.
    const int cancel_after = size > 0 ? data[size - 1] % 4 : 0;
    for (const auto& source : {gzip, deflated}) {
        read_all(source, std::nullopt);
        read_all(source, cancel_after);
    }
    return 0;
}
