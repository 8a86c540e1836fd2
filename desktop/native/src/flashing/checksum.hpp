#pragma once

#include "core/cancel.hpp"
#include "core/command_error.hpp"
#include "core/event_sink.hpp"
#include "flashing/image_source.hpp"
#include "platform/file_io.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pelmor {

// Hexadecimal digits of the hash in an image's file name: the first 8 bytes of the SHA-256 of
// the expanded image.
inline constexpr std::size_t IMAGE_HASH_HEX_LEN = 16;
// The greatest N of a free name ("x-N.img"), which a download takes when something unusable has
// the image's own name. The file-name rule accepts such a "-N" right behind the hash.
inline constexpr int FREE_NAME_MAX_SUFFIX = 9999;

// A file's modification time as the system reports it.
using FileModifiedTime = FileStatus::Time;

// What identifies one unchanged image file: its path as given (not made absolute, links not
// resolved) compared component by component, its length and its modification time (absent when
// the system gives none that is valid). A file that changes gets a new key.
struct ChecksumCacheKey {
    // The path's components, joined by NUL bytes: "a//b" and "a/./b" give the same key as "a/b",
    // while a relative and an absolute spelling of one file differ.
    std::string path;
    std::uint64_t size = 0;
    std::optional<FileModifiedTime> modified;

    bool operator==(const ChecksumCacheKey&) const = default;
};

// The key of the file at `path` from its metadata (links followed). Io when it cannot be read.
[[nodiscard]] Result<ChecksumCacheKey> checksum_cache_key(const std::filesystem::path& path);
// The key of a file under the name `path` whose metadata is `status`: a download keys its
// finished partial file under the image's name before the rename, which keeps both.
ChecksumCacheKey checksum_cache_key(const std::filesystem::path& path, const FileStatus& status);

struct ChecksumCacheEntry {
    std::string hash_hex; // IMAGE_HASH_HEX_LEN lower-case hexadecimal digits
    std::uint64_t expanded_size = 0;
    bool operator==(const ChecksumCacheEntry&) const = default;
};

struct ChecksumCacheKeyHash {
    std::size_t operator()(const ChecksumCacheKey& key) const;
};

// The checksums computed so far in this process, so that flashing an unchanged file again skips
// hashing it. Never pruned and never written anywhere. Thread-safe; the lock is held only for one
// lookup or insertion.
//
// An exception escaping an operation while the lock is held (a failed lock or allocation) marks
// the cache broken, as a poisoned lock would be: from then on every lookup is a miss and every
// insertion is skipped, so a half-done change is never trusted.
class ChecksumCache {
public:
    // The one cache of the process, created empty on first use.
    static ChecksumCache& process_cache();

    // A copy of the entry under `key`, or nothing. On a hit `on_hit` runs first, with the lock
    // still held; it must not use the cache.
    std::optional<ChecksumCacheEntry> find(const ChecksumCacheKey& key,
                                           const std::function<void()>& on_hit = {});

    // Stores `entry` under `key`, replacing an entry of an equal key.
    void insert(const ChecksumCacheKey& key, const ChecksumCacheEntry& entry);

private:
    std::mutex m_mutex;
    bool m_broken = false;
    std::unordered_map<ChecksumCacheKey, ChecksumCacheEntry, ChecksumCacheKeyHash> m_entries;
};

// Applies the file-name rule to the last component of `image_path`:
// "pelmor-<version>-<16 hex digits>.img", optionally followed by ".gz" or ".zip", in exactly
// these letters; the digits may be followed by a free name's "-N" (N from 2 to
// FREE_NAME_MAX_SUFFIX, no leading zero), as in "pelmor-1.0-<16 hex digits>-2.img.gz". Returns
// the 16 digits in lower case, or InvalidInput.
[[nodiscard]] Result<std::string> expected_image_hash(const std::filesystem::path& image_path);

// Called by hash_image when the 2-point rule lets an event go: the position (compressed bytes
// taken from the file for a gzip image, else expanded bytes hashed), the total it runs to (the
// reader's expanded size, which for a gzip image is the file's length) and their percent.
using HashProgress =
    std::function<void(std::uint64_t position, std::uint64_t total, std::uint8_t percent)>;

// Hashes the expanded stream of `source` once, as a flash's checksum step does: in
// IMAGE_CHUNK_SIZE steps, with a look at `cancel` before each (and the reader's own every
// kCancelCheckInterval bytes of input) and one progress decision after each. The bytes are read
// from `file`; the texts name `source.path`. ImageEmpty for an empty stream, FlashCanceled when
// canceled, the reader's errors as Io. Nothing is cached.
[[nodiscard]] Result<ChecksumCacheEntry> hash_image(const ImageSource& source,
                                                    const std::filesystem::path& file,
                                                    const CancelToken& cancel,
                                                    const HashProgress& progress);

// "Validating image checksum (<percent>%)", the text of a hashing pass's progress events, which
// the flash and the download both send.
std::string checksum_progress_message(std::uint8_t percent);

// Compares a hash computed from an image with `expected`, the hash its name carries (lower case),
// without regard to letter case: InvalidInput "Image integrity check failed: ..." naming both
// when they differ.
[[nodiscard]] Result<void> compare_image_hash(std::string_view expected,
                                              const ChecksumCacheEntry& entry);

// Proves that the expanded contents of `source` hash to what its file name carries, reporting
// "prepare" events through `sink`, and fixes the expanded size: on success `source.expanded_size`
// is the count of expanded bytes, which is also returned. A file whose key is in the process
// cache is not read again. Stops with FlashCanceled when `cancel` is set before a chunk, or while
// the reader takes input (it looks at `cancel` every kCancelCheckInterval bytes of the file); a
// digest that does not match the name is remembered and fails again without a read.
[[nodiscard]] Result<std::uint64_t> validate_image_checksum(ImageSource& source, EventSink& sink,
                                                            const CancelToken& cancel);

} // namespace pelmor
