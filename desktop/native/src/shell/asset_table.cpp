/*
 * Answers page requests from a build-time table of Brotli-compressed files. serve_asset normalizes
 * the request path into a key, and find_asset picks the first candidate entry that exists.
 * brotli_decompress then restores the bytes, and asset_content_type names their type. Nothing is
 * cached: every request decompresses its entry again.
 */
#include "shell/asset_table.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <brotli/decode.h>
#include <memory>

namespace pelmor {

namespace {

// Compares raw bytes with a text prefix. Each char is cast to uint8_t, so a high byte written in
// the prefix matches whether char is signed or not.
bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Lets unique_ptr free the decoder state on every return path of brotli_decompress.
struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

} // namespace

// A linear scan; when paths are duplicated, the first entry wins.
const AssetEntry* AssetTable::find(std::string_view path) const {
    for (const auto& entry : entries) {
        if (entry.path == path)
            return &entry;
    }
    return nullptr;
}

// Examples: "/about/" becomes "/about"; "/" and "" both become "/index.html"; "a%20b" becomes "/a
// b". The trailing slash is dropped before decoding, so a final "%2F" survives as a slash.
std::string asset_request_key(std::string_view request_path) {
    if (request_path.ends_with('/'))
        request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    if (path.empty())
        path = "index.html";
    if (path.starts_with('/'))
        path.erase(0, 1);
    return "/" + path;
}

// For "/about" the order is "/about", "/about.html", "/about/index.html", then "/index.html".
// Because the last candidate is fixed, any path falls back to the index page whenever the table
// has one.
const AssetEntry* find_asset(const AssetTable& table, std::string_view request_path) {
    const std::string key = asset_request_key(request_path);
    const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html",
                                                   std::string("/index.html")};
    for (const auto& candidate : candidates) {
        if (const AssetEntry* entry = table.find(candidate))
            return entry;
    }
    return nullptr;
}

// The whole stream is passed in at once, so NEEDS_MORE_INPUT can only mean a truncated stream.
// Output arrives in 64 KiB pieces until the decoder reports success.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 64 * 1024> buffer{};
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    for (;;) {
        std::size_t available_out = buffer.size();
        std::uint8_t* next_out = buffer.data();
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Each round's output is kept before the result is examined, so the bytes written by the
        // final, successful call are not lost.
        out.insert(out.end(), buffer.data(), next_out);
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream mean the entry is not what the generator wrote.
            if (available_in != 0)
                return std::nullopt;
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            continue;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        case BROTLI_DECODER_RESULT_ERROR:
            return std::nullopt;
        }
    }
}

std::string asset_content_type(std::string_view path, std::span<const std::uint8_t> bytes) {
    struct Known {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Known known[] = {
        {".html", "text/html"},        {".htm", "text/html"},        {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},         {".json", "application/json"},
        {".svg", "image/svg+xml"},     {".png", "image/png"},        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},        {".webp", "image/webp"},
        {".ico", "image/x-icon"},      {".ttf", "font/ttf"},         {".otf", "font/otf"},
        {".woff", "font/woff"},        {".woff2", "font/woff2"},     {".txt", "text/plain"},
        {".wasm", "application/wasm"}, {".map", "application/json"},
    };
    // Only the last path segment counts, lowercased: "/img/Logo.PNG" gives "logo.png" and so
    // image/png. With no slash, rfind gives npos, and npos + 1 wraps to 0, which takes the whole
    // path.
    const std::string name = ascii_lowercase(path.substr(path.rfind('/') + 1));
    for (const auto& entry : known) {
        if (name.ends_with(entry.extension))
            return std::string(entry.type);
    }
    // Byte sniffing runs only when no known extension matched.
    if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"))
        return "image/png";
    if (starts_with_bytes(bytes, "<svg") || starts_with_bytes(bytes, "<?xml"))
        return "image/svg+xml";
    if (starts_with_bytes(bytes, "<!DOCTYPE html") || starts_with_bytes(bytes, "<!doctype html") ||
        starts_with_bytes(bytes, "<html"))
        return "text/html";
    return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
    const AssetEntry* entry = find_asset(table, request_path);
    if (!entry)
        return std::nullopt;
    auto bytes = brotli_decompress(entry->brotli);
    if (!bytes)
        return std::nullopt;
    // The type comes from the entry's path, not the request, so "/about" answered by "/about.html"
    // is text/html.
    std::string type = asset_content_type(entry->path, *bytes);
    return ServedAsset{std::string(entry->path), std::move(*bytes), std::move(type)};
}

} // namespace pelmor
