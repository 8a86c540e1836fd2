#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// One embedded file of the page: its path (beginning with "/") and its bytes as a Brotli stream.
struct AssetEntry {
    std::string_view path;
    std::span<const std::uint8_t> brotli;
};

// The page's files, generated when the program is built, plus the SHA-256 (lower-case hex) of
// the page's one script. The table refers to static data and is never changed.
struct AssetTable {
    std::span<const AssetEntry> entries;
    std::string_view script_sha256;

    // The entry with exactly this path, or null.
    const AssetEntry* find(std::string_view path) const;
};

// A file ready to be served: the entry's path, its decompressed bytes and its content type.
struct ServedAsset {
    std::string path;
    std::vector<std::uint8_t> bytes;
    std::string content_type;
};

// Turns a request path into the table key: drops one trailing "/", percent-decodes the rest,
// maps an empty path to "index.html", removes one leading "/" and puts a leading "/" back.
std::string asset_request_key(std::string_view request_path);

// Finds the entry that answers a request path, trying the key, the key followed by ".html", the
// key followed by "/index.html" and then "/index.html". Null only when none of them exists.
const AssetEntry* find_asset(const AssetTable& table, std::string_view request_path);

// Looks a request path up and decompresses the entry. Empty when no entry answers the path or
// when the entry's Brotli stream is damaged.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// Decompresses a whole Brotli stream. Empty when the stream is damaged or truncated.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

// The content type of a file, from its name and, for a name that tells nothing, its first bytes.
std::string asset_content_type(std::string_view path, std::span<const std::uint8_t> bytes);

} // namespace pelmor
