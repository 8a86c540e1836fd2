// The zip directory reader and entry choice on arbitrary archive bytes.
#include "flashing/image_kind.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One file per process, named by its pid, is rewritten for each input; the static Cleanup
    // removes it at normal exit.
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("fuzz-" + std::to_string(getpid()) + ".img.zip");
    static const struct Cleanup {
        ~Cleanup() { std::filesystem::remove(path); }
    } cleanup;
    {
        // Truncation drops a longer earlier input, and the stream closes at the end of this block,
        // so the bytes are written before inspect_image reads the path.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)pelmor::inspect_image(path);
    return 0;
}
