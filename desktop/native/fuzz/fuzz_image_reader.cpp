// The gzip and raw-deflate readers on arbitrary compressed bytes.
#include "flashing/image_reader.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void read_all(pelmor::ImageSource source) {
    auto reader = pelmor::open_image_reader(source);
    if (!reader)
        return;
    static std::vector<std::uint8_t> buffer(1 << 16);
    // A failed reader keeps failing, so stop at the first error as well as at the end.
    for (;;) {
        auto got = pelmor::read_image(*reader, buffer);
        if (!got || *got == 0)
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
    read_all(gzip);

    // The same bytes as a deflated zip entry that spans the whole file.
    pelmor::ImageSource deflated = gzip;
    deflated.kind = pelmor::ImageKind::ZipDeflated;
    deflated.zip_entry = {
        .data_offset = 0, .compressed_size = size, .uncompressed_size = size * 4 + 1};
    deflated.expanded_size = deflated.zip_entry.uncompressed_size;
    read_all(deflated);
    return 0;
}
