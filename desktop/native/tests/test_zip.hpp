#pragma once

// Builds small zip archives byte by byte, so that tests control every field: methods, flags,
// zip64 records and extra fields that ordinary writers would not produce for a small file.

#include "flashing/image_source.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>
#include <zlib.h>

namespace pelmor::test_support {

struct ZipTestEntry {
    std::string name{};        // raw bytes as stored in the headers
    std::string data{};        // the entry's content before compression
    std::uint16_t method = 0;  // 0 stored, 8 deflated here; any other method keeps `data` as is
    std::uint16_t flags = 0;   // general-purpose flags: bit 0 encrypted, bit 11 UTF-8 name
    bool zip64 = false;        // sizes (and the offset) only in zip64 extra fields
    std::string local_extra{}; // extra field bytes of the local header only
};

struct ZipTestOptions {
    bool zip64_end_records = false; // zip64 end record and locator, saturated classic record
};

struct TestZip {
    std::string bytes;
    std::vector<ZipEntryRange> ranges; // where each entry's data was put, in entry order
};

// `data` through zlib's deflate at `level`, with zlib's `window_bits` (negative: raw deflate;
// 16 + 15: a gzip member).
inline std::string deflate_bytes(const std::string& data, int level, int window_bits) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    return out;
}

inline std::string raw_deflate(const std::string& data) {
    return deflate_bytes(data, 6, -15);
}

inline void put16(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 2; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
inline void put32(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
inline void put64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline TestZip make_zip(const std::vector<ZipTestEntry>& entries, ZipTestOptions options = {}) {
    TestZip zip;
    std::string central;
    for (const ZipTestEntry& entry : entries) {
        const std::string stored = entry.method == 8 ? raw_deflate(entry.data) : entry.data;
        const auto crc =
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                                             static_cast<uInt>(entry.data.size())));
        const std::uint64_t offset = zip.bytes.size();
        const std::uint16_t version = entry.zip64 ? 45 : 20;

        std::string local_extra;
        if (entry.zip64) {
            put16(local_extra, 0x0001);
            put16(local_extra, 16);
            put64(local_extra, entry.data.size());
            put64(local_extra, stored.size());
        }
        local_extra += entry.local_extra;
        std::string& out = zip.bytes;
        put32(out, 0x04034b50);
        put16(out, version);
        put16(out, entry.flags);
        put16(out, entry.method);
        put32(out, 0); // time and date
        put32(out, crc);
        put32(out, entry.zip64 ? 0xFFFFFFFF : stored.size());
        put32(out, entry.zip64 ? 0xFFFFFFFF : entry.data.size());
        put16(out, entry.name.size());
        put16(out, local_extra.size());
        out += entry.name;
        out += local_extra;
        zip.ranges.push_back({.data_offset = out.size(),
                              .compressed_size = stored.size(),
                              .uncompressed_size = entry.data.size()});
        out += stored;

        std::string central_extra;
        if (entry.zip64) {
            put16(central_extra, 0x0001);
            put16(central_extra, 24);
            put64(central_extra, entry.data.size());
            put64(central_extra, stored.size());
            put64(central_extra, offset);
        }
        put32(central, 0x02014b50);
        put16(central, version);
        put16(central, version);
        put16(central, entry.flags);
        put16(central, entry.method);
        put32(central, 0);
        put32(central, crc);
        put32(central, entry.zip64 ? 0xFFFFFFFF : stored.size());
        put32(central, entry.zip64 ? 0xFFFFFFFF : entry.data.size());
        put16(central, entry.name.size());
        put16(central, central_extra.size());
        put16(central, 0); // comment
        put16(central, 0); // disk
        put16(central, 0); // internal attributes
        put32(central, 0); // external attributes
        put32(central, entry.zip64 ? 0xFFFFFFFF : offset);
        central += entry.name;
        central += central_extra;
    }

    std::string& out = zip.bytes;
    const std::uint64_t central_offset = out.size();
    out += central;
    const std::uint64_t count = entries.size();
    if (options.zip64_end_records) {
        const std::uint64_t record_offset = out.size();
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, central.size());
        put64(out, central_offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, record_offset);
        put32(out, 1);
    }
    const bool saturate = options.zip64_end_records;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, saturate ? 0xFFFF : count);
    put16(out, saturate ? 0xFFFF : count);
    put32(out, saturate ? 0xFFFFFFFF : central.size());
    put32(out, saturate ? 0xFFFFFFFF : central_offset);
    put16(out, 0);
    return zip;
}

// Overwrites `width` bytes at `offset` with `value`, little-endian, to damage a record.
inline void patch_le(std::string& bytes, std::size_t offset, int width, std::uint64_t value) {
    for (int i = 0; i < width; ++i)
        bytes.at(offset + i) = static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline void write_test_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path.string());
}

} // namespace pelmor::test_support
