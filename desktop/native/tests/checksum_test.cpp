// ctest-labels: tsan
#include "core/cancel.hpp"
#include "flashing/checksum.hpp"
#include "flashing/image_kind.hpp"
#include "flashing/image_reader.hpp"
#include "result_matchers.hpp"
#include "scratch_dir.hpp"
#include "test_gzip.hpp"
#include "test_zip.hpp"

#include <atomic>
#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pelmor {
namespace {

namespace fs = std::filesystem;
using test_support::FailsWith;
using test_support::IsOk;

// Expected text for every name that breaks the filename rule; both the rule's table and the
// bad-name failure case compare against it.
const std::string kPatternText =
    "Invalid input: image filename must match `pelmor-<version>-<16 hex hash>.img` "
    "(or .img.gz/.img.zip)";

// Records "flash-progress" payloads; can set the flash cancel flag once a loop event arrives.
class RecordingSink : public EventSink {
public:
    // Every event must be "flash-progress". Each is kept as "<message>
    // <bytesWritten>/<totalBytes>", e.g. "Validating image checksum (100%) 40000/40000", so tests
    // can compare whole progress lines.
    bool emit(std::string_view event, std::string payload_json) override {
        EXPECT_EQ(event, "flash-progress");
        const auto payload = nlohmann::json::parse(payload_json);
        messages.push_back(payload["message"].get<std::string>() + " " +
                           std::to_string(payload["bytesWritten"].get<std::uint64_t>()) + "/" +
                           std::to_string(payload["totalBytes"].get<std::uint64_t>()));
        // The opening "Validating image checksum 0/N" has no "(" after "checksum", so only a
        // percentage or "(cached)" message sets the flag. cancel_flag must be non-null whenever
        // cancel_on_loop_event is set.
        if (cancel_on_loop_event && messages.back().starts_with("Validating image checksum ("))
            cancel_flag->store(true, std::memory_order_release);
        return true;
    }

    // Messages whose text shows a hashing loop at work ("... (N%)").
    std::size_t loop_events() const {
        // Counts only "... (N%)" messages. The opening 0/N line and the "(cached) 1/1" line are
        // not counted, so a count of zero after a cache hit shows the file was not read.
        std::size_t count = 0;
        for (const auto& message : messages)
            count += message.find("%)") != std::string::npos;
        return count;
    }

    // In arrival order; not locked, so the sink must only be fed from one thread at a time.
    std::vector<std::string> messages;
    bool cancel_on_loop_event = false;
    // Not owned; points at the fixture's flag.
    std::atomic<bool>* cancel_flag = nullptr;
};

// First 8 bytes of the SHA-256 digest as 16 lowercase hex digits, the form a filename hash takes.
// Each byte gives its high nibble then its low one, e.g. 0x3f → "3f".
std::string sha256_prefix(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    // Index into this table is always 0..15, since both nibble expressions fit four bits.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 8; ++i) {
        hex.push_back(kDigits[digest[i] >> 4]);
        hex.push_back(kDigits[digest[i] & 15]);
    }
    return hex;
}

// Deterministic for a seed: the same size and seed always give the same bytes. Each byte is the
// low 8 bits of one 32-bit mt19937 output. Tests use two seeds to get equal-sized files with
// different contents.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

using test_support::gzip_member;

// Fixture with a fresh scratch folder and a cancel token per test.
class ChecksumTest : public ::testing::Test {
protected:
    // Creates or truncates m_dir/name. Passing an existing file name rewrites that file in place,
    // which the cache test relies on.
    fs::path write_file(const std::string& name, const std::string& bytes) {
        const fs::path path = m_dir / name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::ssize(bytes));
        return path;
    }

    // Throws instead of returning an error, so an inspection failure stops the test even where the
    // result is used in an initializer.
    ImageSource inspected(const fs::path& path) {
        auto source = inspect_image(path);
        if (!source)
            throw std::runtime_error(source.error().display_text());
        return *source;
    }

    // Each test has its own folder, so the process-wide cache never carries keys across.
    test_support::ScratchDir m_scratch;
    // Initialised after m_scratch only because it is declared after it; swapping the two members
    // would read an unconstructed folder.
    const fs::path m_dir = m_scratch.path();
    // Each test has a flag of its own, so no case sees another's cancel.
    std::atomic<bool> m_cancel{false};
    // Holds the address of m_cancel, so it must stay declared after m_cancel.
    const CancelToken m_token{&m_cancel};
};

// Sets both access and modification time to `seconds` after the epoch with zero nanoseconds.
// ASSERT_EQ here only returns from this helper; the calling test keeps running.
void set_modified_time(const fs::path& path, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The 16 hex digits before the extension (or before a "-N" suffix) are taken as the hash and
// lowercased. Extensions are case-sensitive and at most one of .gz or .zip may follow .img.
TEST(ExpectedImageHash, FileNameRule) {
    struct Case {
        const char* path;
        const char* hash; // nullptr: the pattern failure
    };
    // Each expected hash is the lowercase form of the name's digits. nullptr rows must fail with
    // kPatternText.
    const Case cases[] = {
        {"pelmor-1.2.3-0123456789abcdef.img", "0123456789abcdef"},
        {"/a/b/pelmor-1.2.3-rc1-0123456789ABCDEF.img.gz", "0123456789abcdef"},
        {"pelmor--0123456789abcdef.img.zip", "0123456789abcdef"},
        {"dir/pelmor-x-aBcDeF0123456789.img", "abcdef0123456789"},
        {"pelmor-0123456789abcdef.img", nullptr}, // the part before the last "-" is "pelmor"
        {"Pelmor-1.2.3-0123456789abcdef.img", nullptr},
        {"pelmor-1.2.3-0123456789abcdef.IMG", nullptr},
        {"pelmor-1.2.3-0123456789abcdef.img.GZ", nullptr},
        {"pelmor-1.2.3-0123456789abcdef.img.gz.zip", nullptr},
        {"pelmor-1.2.3-0123456789abcdef.img.zip.gz", nullptr},
        {"pelmor-1.2.3-0123456789abcde.img", nullptr},
        {"pelmor-1.2.3-0123456789abcdef0.img", nullptr},
        {"pelmor-1.2.3-0123456789abcdeg.img", nullptr},
        {"pelmor-1.2.3-0123456789abcdef.iso", nullptr},
        {"card.img", nullptr},
        // The free names a download takes keep the hash, followed by "-N", N from 2 to 9999.
        {"pelmor-1.2.3-0123456789abcdef-2.img.gz", "0123456789abcdef"},
        {"pelmor-1.2.3-0123456789ABCDEF-9999.img.zip", "0123456789abcdef"},
        {"pelmor--0123456789abcdef-10.img", "0123456789abcdef"},
        {"pelmor-0123456789abcdef-2.img", nullptr}, // as without the "-2"
        {"pelmor-1.2.3-0123456789abcdef-1.img", nullptr},
        {"pelmor-1.2.3-0123456789abcdef-0.img", nullptr},
        {"pelmor-1.2.3-0123456789abcdef-02.img", nullptr},
        {"pelmor-1.2.3-0123456789abcdef-10000.img", nullptr},
        {"pelmor-1.2.3-0123456789abcdef-.img", nullptr},
        {"pelmor-1.2.3-0123456789abcdef-2-2.img", nullptr},
        {"pelmor-1.2.3-0123456789abcdef.img-2.gz", nullptr},
    };
    // SCOPED_TRACE tags any failure with the case's path.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto hash = expected_image_hash(c.path);
        if (c.hash) {
            EXPECT_EQ(hash, std::string(c.hash));
        } else {
            EXPECT_THAT(hash, FailsWith(CommandError::Kind::InvalidInput, kPatternText));
        }
    }
    // These four give the UTF-8 message rather than the pattern one. That includes the paths with
    // no final file name (empty, "/", "x/..") as well as the one with a raw 0xff byte.
    for (const char* path : {"", "/", "x/..", "pelmor-1-0123456789abcdef\xff.img"}) {
        SCOPED_TRACE(path);
        const auto hash = expected_image_hash(path);
        EXPECT_THAT(hash, FailsWith(CommandError::Kind::InvalidInput,
                                    "Invalid input: image file name must be valid UTF-8"));
    }
}

// The cache key is the path as given, compared by component, plus size and modification time.
// Doubled slashes do not change it. A relative spelling of the same file gives a different key,
// and a missing file is an I/O error.
TEST_F(ChecksumTest, CacheKeyComparesPathsByComponent) {
    const fs::path path = write_file("pelmor-1-0000000000000000.img", "x");
    const auto plain = checksum_cache_key(path);
    ASSERT_THAT(plain, IsOk());
    EXPECT_EQ(plain->size, 1u);
    EXPECT_TRUE(plain->modified.has_value());

    const std::string text = path.native();
    // For "<dir>/<name>" this builds "<dir>//<name>", which must produce the same key.
    const std::string doubled = text.substr(0, text.rfind('/')) + "//" + path.filename().native();
    EXPECT_EQ(checksum_cache_key(doubled), plain);

    const fs::path cwd = fs::current_path();
    // The working directory is process-wide; it is changed just long enough to take the key of the
    // bare file name, then restored.
    fs::current_path(m_dir);
    const auto relative = checksum_cache_key(path.filename());
    fs::current_path(cwd);
    ASSERT_THAT(relative, IsOk());
    // The relative key differs, so the key is not made absolute before comparing.
    EXPECT_NE(*relative, *plain);

    const auto missing = checksum_cache_key(m_dir / "missing.img");
    // A missing file gives ENOENT as an I/O error, not a key with empty fields.
    EXPECT_EQ(missing, std::unexpected(CommandError::io(IoError::from_os(ENOENT))));
}

// A key with no modification time never matches one with a time. find runs its callback only on a
// hit. Once a callback throws, the cache stays broken: finds miss and inserts are dropped.
TEST(ChecksumCache, FailureUnderTheLockTurnsLookupsIntoMisses) {
    ChecksumCache cache;
    const ChecksumCacheKey key{"dir/b.img", 10, FileModifiedTime{1, 2}};
    const ChecksumCacheKey other{"dir/b.img", 10, std::nullopt};
    const ChecksumCacheEntry entry{"0123456789abcdef", 20};
    cache.insert(key, entry);
    EXPECT_EQ(cache.find(other), std::nullopt); // an absent time never equals a present one
    int hits = 0;
    // Hit: the entry comes back and the callback ran once.
    EXPECT_EQ(cache.find(key, [&] { ++hits; }), entry);
    EXPECT_EQ(hits, 1);

    // A holder that fails while holding the lock leaves the cache broken, as a poisoned lock.
    EXPECT_EQ(cache.find(key, [] { throw std::runtime_error("sink failed"); }), std::nullopt);
    // Still a miss after the failure, and the callback does not run, so hits stays 1.
    EXPECT_EQ(cache.find(key, [&] { ++hits; }), std::nullopt);
    cache.insert(other, entry);
    // The insert after the failure left nothing behind.
    EXPECT_EQ(cache.find(other), std::nullopt);
    EXPECT_EQ(hits, 1);
}

// A successful hash is cached under (path, size, modification time). A later run with the same key
// reports "(cached) 1/1" without reading, even if the bytes changed. A new time forces a fresh
// read.
TEST_F(ChecksumTest, PlainImageIsHashedOnceThenServedFromTheCache) {
    const std::string image = random_bytes(40'000, 1);
    const fs::path path = write_file("pelmor-1.0-" + sha256_prefix(image) + ".img", image);
    ImageSource source = inspected(path);

    RecordingSink first;
    EXPECT_EQ(validate_image_checksum(source, first, m_token), image.size());
    EXPECT_EQ(source.expanded_size, image.size());
    // Only one percentage event, so the whole 40,000 bytes went through the loop in one step.
    EXPECT_EQ(first.messages, (std::vector<std::string>{"Validating image checksum 0/40000",
                                                        "Validating image checksum (100%) "
                                                        "40000/40000"}));

    // Same size, same modification time, other contents: a cache hit never reads the file.
    const auto modified = fs::last_write_time(path);
    // Same name, same size, new bytes; the old modification time is put back next so the key does
    // not change.
    write_file(path.filename(), random_bytes(40'000, 2));
    fs::last_write_time(path, modified);
    ImageSource again = inspected(path);
    RecordingSink second;
    EXPECT_EQ(validate_image_checksum(again, second, m_token), image.size());
    // The stored result is returned although the file's contents now differ.
    EXPECT_EQ(second.messages,
              (std::vector<std::string>{"Validating image checksum 0/40000",
                                        "Validating image checksum (cached) 1/1"}));

    // Touching the file makes it a new key: hashed again, and now the contents differ.
    set_modified_time(path, 1'000'000);
    ImageSource touched = inspected(path);
    RecordingSink third;
    const auto result = validate_image_checksum(touched, third, m_token);
    EXPECT_THAT(result, FailsWith(CommandError::Kind::InvalidInput,
                                  "Invalid input: Image integrity check failed: filename hash `" +
                                      sha256_prefix(image) + "` does not match calculated hash `" +
                                      sha256_prefix(random_bytes(40'000, 2)) + "`."));
    EXPECT_EQ(third.loop_events(), 1u);
}

// A mismatch is also cached. The second attempt fails the same way with no loop event, ending on
// the "(cached)" message. The name's capital hash shows up lowercased in the error text.
TEST_F(ChecksumTest, MismatchIsRememberedAndFailsAgainWithoutReading) {
    const std::string image = random_bytes(5'000, 3);
    const fs::path path = write_file("pelmor-2-ABCDEF0123456789.img.gz", gzip_member(image));
    const std::string text =
        "Invalid input: Image integrity check failed: filename hash `abcdef0123456789` does not "
        "match calculated hash `" +
        sha256_prefix(image) + "`.";
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ImageSource source = inspected(path);
        // Before hashing, a gzip source's expanded_size is the compressed file's size; on failure
        // it is left as it was.
        const std::uint64_t provisional = source.expanded_size;
        RecordingSink sink;
        const auto result = validate_image_checksum(source, sink, m_token);
        EXPECT_THAT(result, FailsWith(CommandError::Kind::InvalidInput, text));
        EXPECT_EQ(source.expanded_size, provisional);
        EXPECT_EQ(sink.loop_events(), attempt == 0 ? 1u : 0u);
        EXPECT_EQ(sink.messages.back(),
                  attempt == 0 ? "Validating image checksum (100%) " + std::to_string(provisional) +
                                     "/" + std::to_string(provisional)
                               : std::string("Validating image checksum (cached) 1/1"));
    }
}

// For gzip, progress counts compressed bytes read and totals the file size. Only after a
// successful hash is expanded_size replaced by the real image size.
TEST_F(ChecksumTest, GzipProgressFollowsTheFileAndTheExpandedSizeIsFixed) {
    // Incompressible data, so the compressed file spans many 32 KiB reads.
    const std::string image = random_bytes(3'000'000, 4);
    const std::string file = gzip_member(image);
    // A name hash in capitals matches its digest as well.
    std::string upper_hash = sha256_prefix(image);
    for (char& c : upper_hash)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const fs::path path = write_file("pelmor-3-" + upper_hash + ".img.gz", file);
    ImageSource source = inspected(path);
    // The inspected size is the compressed length, not the image's.
    ASSERT_EQ(source.expanded_size, file.size());

    RecordingSink sink;
    EXPECT_EQ(validate_image_checksum(source, sink, m_token), image.size());
    EXPECT_EQ(source.expanded_size, image.size());
    const std::string size = std::to_string(file.size());
    EXPECT_EQ(sink.messages.front(), "Validating image checksum 0/" + size);
    EXPECT_EQ(sink.messages.back(), "Validating image checksum (100%) " + size + "/" + size);
    // The whole file is one chunk: one step of the loop, one event.
    EXPECT_EQ(sink.loop_events(), 1u);
}

// Each chunk of input gets one percentage message, rounded. With 2.5 chunks the steps are 1/2.5 =
// 40%, 2/2.5 = 80%, then 100%. With chunk+1 bytes the first chunk is already 100%, and the final
// chunk still reports 100%.
TEST_F(ChecksumTest, OneEventDecisionPerChunk) {
    constexpr std::uint64_t chunk = IMAGE_CHUNK_SIZE;
    const struct Case {
        std::uint64_t size;
        std::vector<std::string> percents;
    } cases[] = {
        {1'000, {"100"}},
        {chunk, {"100"}},
        // The first chunk already rounds to 100, and 100 is always reported.
        {chunk + 1, {"100", "100"}},
        {2 * chunk + chunk / 2, {"40", "80", "100"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The bytes are all equal, so each case's size is put in its name to give each case a file
        // of its own.
        const std::string image(c.size, '\x5a');
        const fs::path path = write_file(
            "pelmor-c" + std::to_string(c.size) + "-" + sha256_prefix(image) + ".img", image);
        ImageSource source = inspected(path);
        RecordingSink sink;
        EXPECT_EQ(validate_image_checksum(source, sink, m_token), c.size);
        std::vector<std::string> percents;
        for (const std::string& message : sink.messages) {
            // Takes the digits between " (" and "%)". Messages without both parts, such as the
            // opening 0/N, are skipped.
            const auto open = message.find(" (");
            const auto close = message.find("%)");
            if (open != std::string::npos && close != std::string::npos)
                percents.push_back(message.substr(open + 2, close - open - 2));
        }
        EXPECT_EQ(percents, c.percents);
    }
}

// Method 0 (stored) and 8 (deflate) are the ZIP compression methods. The .img entry is found next
// to another entry, and only its 140,000 bytes are hashed and counted.
TEST_F(ChecksumTest, ZipImagesHashTheirEntry) {
    const std::string image = random_bytes(70'000, 5) + std::string(70'000, '\0');
    for (std::uint16_t method : {std::uint16_t{0}, std::uint16_t{8}}) {
        SCOPED_TRACE(method);
        const test_support::TestZip zip = test_support::make_zip({
            {.name = "readme.txt", .data = "hello"},
            {.name = "card.img", .data = image, .method = method},
        });
        const fs::path path = write_file("pelmor-4." + std::to_string(method) + "-" +
                                             sha256_prefix(image) + ".img.zip",
                                         zip.bytes);
        ImageSource source = inspected(path);
        RecordingSink sink;
        EXPECT_EQ(validate_image_checksum(source, sink, m_token), image.size());
        EXPECT_EQ(sink.messages.back(), "Validating image checksum (100%) 140000/140000");
    }
}

// Passing a length to inspect_image limits both inspection and hashing to that many bytes.
// Whatever follows in the file, even another gzip member or ZIP archive, leaves the result
// unchanged.
TEST_F(ChecksumTest, AFilesFrontIsInspectedAndHashedAsFarAsTheLengthGiven) {
    // The image is the file's front, and what follows it would change the hash or the archive's
    // directory: a second gzip member, a second zip archive, other bytes. With the image's length
    // given, nothing behind it is read.
    const std::string image = random_bytes(70'000, 7) + std::string(70'000, '\0');
    const std::string other = gzip_member(random_bytes(9'000, 8));
    const struct {
        const char* what;
        const char* ending;
        std::string front;
    } cases[] = {
        {"plain", ".img", image},
        {"gzip", ".img.gz", gzip_member(image)},
        {"stored zip", ".img.zip",
         test_support::make_zip({{.name = "card.img", .data = image, .method = 0}}).bytes},
        {"deflated zip", ".img.zip",
         test_support::make_zip({{.name = "card.img", .data = image, .method = 8}}).bytes},
    };
    const std::string behind[] = {
        other, test_support::make_zip({{.name = "other.img", .data = other, .method = 0}}).bytes};
    for (const auto& c : cases) {
        for (const std::string& after : behind) {
            SCOPED_TRACE(c.what);
            // This path is never written. Only its name (kind and hash) is used, while the bytes
            // come from "front".
            const fs::path name = m_dir / ("pelmor-1.0-" + sha256_prefix(image) + c.ending);
            // "front" is rewritten for each pair, holding the image's encoding followed by the
            // trailing bytes.
            const fs::path file = write_file("front", c.front + after);
            auto source = inspect_image(name, file, m_token, c.front.size());
            ASSERT_THAT(source, IsOk());
            auto entry = hash_image(*source, file, m_token, {});
            ASSERT_THAT(entry, IsOk());
            EXPECT_EQ(entry->hash_hex, sha256_prefix(image));
            EXPECT_EQ(entry->expanded_size, image.size());
        }
    }
    // A length of zero makes the image empty, and the error names the path that supplies the name,
    // not the file read.
    const fs::path file = write_file("front", image);
    EXPECT_THAT(inspect_image(m_dir / "a.img", file, m_token, 0),
                FailsWith(CommandError::Kind::ImageEmpty,
                          "Image file is empty: " + (m_dir / "a.img").string()));
}

// The sink sets the flag at the first loop event. The hash must then stop with FlashCanceled, and
// no entry may be stored, so a later run hashes again.
TEST_F(ChecksumTest, CancelDuringHashingLeavesNoEntry) {
    const std::string image = random_bytes(2'000'000, 6);
    const fs::path path =
        write_file("pelmor-5-" + sha256_prefix(image) + ".img.gz", gzip_member(image));
    ImageSource source = inspected(path);
    RecordingSink canceling;
    canceling.cancel_on_loop_event = true;
    canceling.cancel_flag = &m_cancel;
    const auto canceled = validate_image_checksum(source, canceling, m_token);
    EXPECT_THAT(canceled,
                FailsWith(CommandError::Kind::FlashCanceled, "Flashing canceled by user."));
    EXPECT_EQ(canceling.loop_events(), 1u);

    // The same source is reused; the canceled run left it usable.
    m_cancel = false;
    RecordingSink sink;
    EXPECT_EQ(validate_image_checksum(source, sink, m_token), image.size());
    // Hashed again: nothing was cached.
    EXPECT_EQ(sink.loop_events(), 1u);
    EXPECT_EQ(sink.messages.back().find("(cached)"), std::string::npos);
}

// A gzip image whose input goes on behind its bytes without giving more (empty members): the
// hashing loop looks at the flag only between chunks of output, so the reader must see it while
// it takes input. The image comes through a pipe, so that the flag is set at a known point: the
// image and some members are sent first, the flag is set, and only then does the rest follow.
// Left to the loop, the cancel would be seen only once all of the input was consumed.
TEST_F(ChecksumTest, CancelIsSeenWhileTheInputGivesNoBytes) {
    // A real 1,000-byte image followed by many empty gzip members. Those members feed input that
    // never becomes output, so a cancel can only be seen by the reader while it takes input.
    const std::string image = random_bytes(1000, 8);
    const std::string empty_member = gzip_member("");
    std::string members;
    // Appends whole empty members until at least 2 × kCancelCheckInterval bytes are reached. If a
    // member is E bytes, that takes ceil(2 × interval / E) members.
    for (std::uint64_t size = 0; size < 2 * kCancelCheckInterval; size += empty_member.size())
        members += empty_member;
    const fs::path path = m_dir / ("pelmor-8-" + sha256_prefix(image) + ".img.gz");
    // A named pipe at the image path, so the test decides when each byte is available.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const std::string member = gzip_member(image);
    // Everything the writer would send if never stopped: the image member plus `members` once,
    // then three more times.
    const std::uint64_t total = member.size() + 4 * members.size();

    std::uint64_t sent = 0;
    // `sent` is written here and read by the main thread only after join().
    std::thread writer([&] {
        // A reader that stops early closes the pipe: the write then fails with EPIPE, and the
        // signal stays pending on this thread, which ends.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        // With SIGPIPE blocked on this thread, a write to a closed pipe fails with EPIPE instead
        // of ending the process.
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        // Opening a pipe for writing blocks until some reader opens it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const auto send = [&](const std::string& bytes) {
            for (std::size_t at = 0; at < bytes.size();) {
                const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
                // Zero or a failure (EPIPE once the reader has closed) ends this batch and all
                // later ones.
                if (n <= 0)
                    return false;
                at += static_cast<std::size_t>(n);
                sent += static_cast<std::uint64_t>(n);
            }
            return true;
        };
        // The flag is set only after the image and the first run of empty members were taken by
        // the pipe.
        if (send(member + members)) {
            m_cancel = true;
            // Up to three further runs; the loop stops at the first failed send.
            for (int i = 0; i < 3 && send(members); ++i) {
            }
        }
        ::close(fd);
    });
    // Built directly with the full input length as its size, rather than inspected.
    ImageSource source{path, {}, ImageKind::Gzip, total};
    RecordingSink sink;
    const auto result = validate_image_checksum(source, sink, m_token);
    // Should the step have stopped before opening the pipe, the writer is let go this way.
    ::close(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    writer.join();
    EXPECT_THAT(result, FailsWith(CommandError::Kind::FlashCanceled, "Flashing canceled by user."));
    // No percentage event: the cancel was seen before any chunk of output finished.
    EXPECT_EQ(sink.loop_events(), 0u);
    // The reader stopped long before the input's end.
    EXPECT_LT(sent, total);
}

// Failures that come before or without a digest each start with the 0/N message and are never
// cached. The name rule is checked after that first event. A read error's event count is left
// open.
TEST_F(ChecksumTest, FailuresBeforeOrWithoutADigest) {
    const fs::path empty_gzip = write_file("pelmor-6-0123456789abcdef.img.gz", gzip_member(""));
    const fs::path bad_name = write_file("Pelmor-6-0123456789abcdef.img", "data");
    const fs::path missing = m_dir / "pelmor-6-0123456789abcdef.img";
    const fs::path truncated = write_file("pelmor-7-0123456789abcdef.img.gz",
                                          gzip_member(random_bytes(1000, 7)).substr(0, 500));
    struct Case {
        const char* label;
        ImageSource source;
        CommandError::Kind kind;
        std::string text;
        std::optional<std::size_t> events; // nothing: not fixed by the case
    };
    const Case cases[] = {
        {"gzip of nothing", inspected(empty_gzip), CommandError::Kind::ImageEmpty,
         "Image file is empty: " + empty_gzip.native(), 1},
        {"bad name, checked after the first event", inspected(bad_name),
         CommandError::Kind::InvalidInput, kPatternText, 1},
        {"file gone after inspection",
         {missing, 0, 0, 0, ImageKind::PlainImage, 10},
         CommandError::Kind::Io,
         "I/O error: No such file or directory (os error 2)",
         1},
        {"read error", inspected(truncated), CommandError::Kind::Io,
         "I/O error: unexpected end of file", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ImageSource source = c.source;
        RecordingSink sink;
        const auto result = validate_image_checksum(source, sink, m_token);
        EXPECT_THAT(result, FailsWith(c.kind, c.text));
        // The count is checked only where the case fixes it.
        if (c.events) {
            EXPECT_EQ(sink.messages.size(), *c.events);
        }
        // Every case emits the opening message with the source's size before failing.
        EXPECT_EQ(sink.messages.front(),
                  "Validating image checksum 0/" + std::to_string(c.source.expanded_size));
    }
    // Nothing of this was remembered: the empty gzip is read again.
    ImageSource source = inspected(empty_gzip);
    RecordingSink sink;
    EXPECT_THAT(
        validate_image_checksum(source, sink, m_token),
        FailsWith(CommandError::Kind::ImageEmpty, "Image file is empty: " + empty_gzip.native()));
    EXPECT_EQ(sink.messages.size(), 1u);
}

} // namespace
} // namespace pelmor
