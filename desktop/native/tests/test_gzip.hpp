#pragma once

// Builds gzip members byte by byte around test_zip.hpp's raw deflate, so that tests choose the
// optional header fields and can damage any byte.

#include "test_zip.hpp"

#include <cstdint>
#include <string>
#include <zlib.h>

namespace pelmor::test_support {

struct GzipHeader {
    std::string name{};    // without its terminating zero; empty: no name field
    std::string comment{}; // likewise
    std::string extra{};   // empty: no extra field
    bool header_crc = false;
};

inline std::uint32_t crc32_of(const std::string& bytes) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// One gzip member (RFC 1952) holding `data`, with the optional header fields asked for.
inline std::string gzip_member(const std::string& data, const GzipHeader& header = {}) {
    std::string out("\x1f\x8b\x08", 3);
    const std::uint8_t flags = (header.header_crc ? 0x02 : 0) | (header.extra.empty() ? 0 : 0x04) |
                               (header.name.empty() ? 0 : 0x08) |
                               (header.comment.empty() ? 0 : 0x10);
    out.push_back(static_cast<char>(flags));
    put32(out, 0);    // modification time
    out.push_back(0); // extra flags
    out.push_back(3); // operating system: Unix
    if (!header.extra.empty()) {
        put16(out, header.extra.size());
        out += header.extra;
    }
    if (!header.name.empty())
        out += header.name + '\0';
    if (!header.comment.empty())
        out += header.comment + '\0';
    if (header.header_crc)
        put16(out, crc32_of(out) & 0xFFFF);
    out += raw_deflate(data);
    put32(out, crc32_of(data));
    put32(out, data.size());
    return out;
}

} // namespace pelmor::test_support
