#pragma once

// Files and deterministic bytes for tests.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace pelmor::test_support {

inline std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void write_text_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Deterministic image bytes that differ from offset to offset, so that a lost or doubled byte
// shows.
inline std::string pattern_bytes(std::size_t size, std::uint64_t seed = 1) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes[i] = static_cast<char>(state);
    }
    return bytes;
}

// A sign-in page, as a hotel's or an airport's network, or a captive portal, serves it in place
// of whatever was asked for: of 1,060 bytes, or of `length` (one with an inline logo is several
// hundred KB).
inline std::string sign_in_page(std::size_t length = 1060) {
    std::string page = "<!DOCTYPE html><html><head><title>Sign in</title></head><body>";
    page.resize(length - 14, ' ');
    return page + "</body></html>";
}

} // namespace pelmor::test_support
