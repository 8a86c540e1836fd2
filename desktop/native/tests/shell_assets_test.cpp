/*
 * Checks the embedded shell asset table against the fixture page on disk: how request paths become
 * table keys, which entry a lookup falls back to, that every fixture file comes back byte for
 * byte, that damaged Brotli streams are refused, and how content types are picked from extension
 * or leading bytes. file_bytes and sha256_hex read and hash the files on disk, so the served bytes
 * and the table's script hash can be compared with them. The generated table is reached through
 * shell_test_asset_table.
 */
#include "shell/asset_table.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <openssl/evp.h>

namespace pelmor {

// The fixture page's table, generated from tests/fixtures/shell/page when the tests are built.
const AssetTable& shell_test_asset_table();

namespace {

// PELMOR_FIXTURES_DIR must be defined by the build; every walked file is made relative to this
// root to form its request key.
const std::filesystem::path k_page = std::filesystem::path(PELMOR_FIXTURES_DIR) / "shell/page";

// Reads the whole file in binary mode; a file that cannot be opened yields an empty vector rather
// than an error.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Hashes with OpenSSL's one-shot EVP_Digest and writes each digest byte as two lowercase hex
// digits, high nibble first, so SHA-256's 32 bytes give 64 characters; a byte 0x3a becomes "3a".
// The return of EVP_Digest is not checked, so on failure length stays 0 and the result is empty.
std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        static constexpr char digits[] = "0123456789abcdef";
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

// Expected key mapping: the root or an empty request becomes /index.html, a trailing slash is
// dropped and a missing leading one added, and %XX escapes decode even to '/', '.' or NUL, while a
// malformed escape such as %zz or a trailing %4 leaves the text unchanged.
TEST(AssetTable, RequestKeys) {
    const struct {
        std::string_view request;
        std::string_view key;
    } cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/guide/", "/guide"},
        {"guide", "/guide"},
        {"/release%20notes.txt", "/release notes.txt"},
        {"/assets%2Fapp.js", "/assets/app.js"},
        {"/bad%zzescape%4", "/bad%zzescape%4"},
        {"//double", "//double"},
        {"/%2F", "//"},
        // Decoded bytes are only ever a key into the table.
        {"/%2e%2e/%2E%2E/etc/passwd", "/../../etc/passwd"},
        {"/assets/app.js%00.png", std::string_view("/assets/app.js\0.png", 19)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(asset_request_key(c.request), c.key);
    }
}

// The cases show the lookup order: the exact key, then the key plus ".html", then the key plus
// "/index.html", and otherwise the page document /index.html. Matching is case-sensitive, and
// decoded ".." or NUL keys simply miss and fall back.
TEST(AssetTable, LookupOrder) {
    const AssetTable& table = shell_test_asset_table();
    const struct {
        std::string_view request;
        std::string_view served;
    } cases[] = {
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},
        {"/no/such/file.png", "/index.html"},
        {"/guide", "/guide/index.html"},
        {"/guide/", "/guide/index.html"},
        {"/guide/index", "/guide/index.html"},
        {"/assets/app.js", "/assets/app.js"},
        {"/assets/app", "/index.html"},
        {"/release%20notes.txt", "/release notes.txt"},
        {"/release notes.txt", "/release notes.txt"},
        {"/ASSETS/app.js", "/index.html"},
        {"/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
        {"/assets/app.js%00.png", "/index.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const AssetEntry* entry = find_asset(table, c.request);
        // Every case expects some entry, so a null result stops the test before it is
        // dereferenced.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->path, c.served);
    }
}

// Walks every regular file under the fixture page, builds its key as "/" plus the relative path
// with forward slashes, and requires serve_asset to return that path and exactly the file's bytes;
// the count check afterwards shows the table holds nothing beyond those files.
TEST(AssetTable, ServesEveryFileByteForByte) {
    const AssetTable& table = shell_test_asset_table();
    std::size_t files = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(k_page)) {
        if (!item.is_regular_file())
            continue;
        ++files;
        const std::string path = "/" + item.path().lexically_relative(k_page).generic_string();
        SCOPED_TRACE(path);
        const auto served = serve_asset(table, path);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->path, path);
        EXPECT_EQ(served->bytes, file_bytes(item.path()));
    }
    EXPECT_EQ(table.entries.size(), files);

    const auto script = serve_asset(table, "/assets/app.js");
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(script->content_type, "text/javascript");
    // script_sha256 must be the lowercase hex SHA-256 of the uncompressed app.js as it is on disk,
    // not of its compressed stream.
    EXPECT_EQ(table.script_sha256, sha256_hex(file_bytes(k_page / "assets/app.js")));
}

// With no /index.html entry there is nothing to fall back to, so an unknown path gives null; the
// empty script hash only fills the field.
TEST(AssetTable, TableWithoutPageDocumentAnswersNothingForUnknownPaths) {
    static const std::uint8_t empty_stream[] = {0x06}; // Brotli for no bytes.
    const AssetEntry entries[] = {{"/a.txt", empty_stream}};
    const AssetTable table{entries, ""};
    EXPECT_EQ(find_asset(table, "/missing"), nullptr);
    const auto served = serve_asset(table, "/a.txt");
    ASSERT_TRUE(served.has_value());
    EXPECT_TRUE(served->bytes.empty());
    // A .txt entry with no bytes still gets text/plain, so the type here comes from the extension
    // alone.
    EXPECT_EQ(served->content_type, "text/plain");
}

// Damages a known-good stream three ways, by dropping its last byte, by appending a byte after its
// end, and by replacing it with bytes that form no stream, and each must give no value; the
// untouched stream must decode to the exact file bytes.
TEST(AssetTable, DamagedStreamsAreRefused) {
    // Dereferenced without a null check, so the fixture table must contain /index.html.
    const AssetEntry& document = *shell_test_asset_table().find("/index.html");
    const std::vector<std::uint8_t> stream(document.brotli.begin(), document.brotli.end());

    std::vector<std::uint8_t> truncated(stream.begin(), stream.end() - 1);
    EXPECT_FALSE(brotli_decompress(truncated).has_value());

    std::vector<std::uint8_t> trailing = stream;
    trailing.push_back(0);
    EXPECT_FALSE(brotli_decompress(trailing).has_value());

    const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(brotli_decompress(garbage).has_value());

    EXPECT_EQ(brotli_decompress(stream), file_bytes(k_page / "index.html"));
}

// Known extensions match regardless of case (.PNG gives image/png); a path without one is typed by
// its leading bytes, and unknown content, or an extension only on a folder name as in
// /dir.js/file, gives application/octet-stream.
TEST(AssetTable, ContentTypes) {
    const auto bytes = [](std::string_view text) {
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    const struct {
        std::string_view path;
        std::string_view head;
        std::string_view type;
    } cases[] = {
        {"/index.html", "", "text/html"},
        {"/assets/index-DqnvjUeO.js", "", "text/javascript"},
        {"/assets/index-CKc76uhD.css", "", "text/css"},
        {"/zavazor.svg", "", "image/svg+xml"},
        {"/ShareTechMono-Regular.ttf", "", "font/ttf"},
        {"/ShareTechMono-OFL.txt", "", "text/plain"},
        {"/zavazor-logo-6.PNG", "", "image/png"},
        {"/picture", "\x89PNG\r\n\x1a\n....", "image/png"},
        {"/drawing", "<svg xmlns=", "image/svg+xml"},
        {"/page", "<!doctype html><html>", "text/html"},
        {"/blob", "\x01\x02", "application/octet-stream"},
        {"/dir.js/file", "", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(asset_content_type(c.path, bytes(c.head)), c.type);
    }
}

} // namespace
} // namespace pelmor
