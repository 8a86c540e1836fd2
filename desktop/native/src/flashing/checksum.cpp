#include "flashing/checksum.hpp"

#include "core/text.hpp"
#include "flashing/image_kind.hpp"
#include "flashing/image_reader.hpp"
#include "flashing/progress.hpp"
#include "platform/aligned_buffer.hpp"
#include "platform/file_io.hpp"

#include <algorithm>
#include <memory>
#include <openssl/evp.h>
#include <span>
#include <string_view>
#include <system_error>

namespace pelmor {

namespace {

constexpr std::string_view kNameNotUtf8 = "image file name must be valid UTF-8";
constexpr std::string_view kNamePattern =
    "image filename must match `pelmor-<version>-<16 hex hash>.img` (or .img.gz/.img.zip)";
constexpr std::string_view kPrefix = "pelmor-";

// The path's components as the key compares them: repeated separators, a trailing separator and
// "." components other than a leading one are not components.
std::string path_key(const std::filesystem::path& path) {
    std::string key;
    bool first = true;
    for (const auto& element : path) {
        const std::string& text = element.native();
        if (text.empty() || (text == "." && !first))
            continue;
        if (!first)
            key.push_back('\0');
        key += text;
        first = false;
    }
    return key;
}

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string lower_hex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

std::unexpected<CommandError> library_failure(std::string_view what) {
    return std::unexpected(CommandError::io(IoError::from_library(std::string(what))));
}

// What a stem ends in when the download stored the image under a free name: "-" and a number from
// 2 to FREE_NAME_MAX_SUFFIX without a leading zero. Gives the stem without it, or nothing.
std::optional<std::string_view> without_free_name_suffix(std::string_view stem) {
    const std::size_t dash = stem.rfind('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const std::string_view digits = stem.substr(dash + 1);
    // A leading "+" or "0" is not a number that the free-name search writes.
    if (digits.empty() || digits.front() < '1' || digits.front() > '9')
        return std::nullopt;
    const std::optional<std::uint64_t> number = parse_decimal_u64(digits);
    if (!number || *number < 2 || *number > FREE_NAME_MAX_SUFFIX)
        return std::nullopt;
    return stem.substr(0, dash);
}

// The hash of a stem "pelmor-<version>-<16 hex digits>", or nothing.
std::optional<std::string_view> stem_hash(std::string_view stem) {
    if (!stem.starts_with(kPrefix))
        return std::nullopt;
    const std::size_t dash = stem.rfind('-');
    const std::string_view before = stem.substr(0, dash);
    const std::string_view hash = stem.substr(dash + 1);
    if (!before.starts_with(kPrefix) || hash.size() != IMAGE_HASH_HEX_LEN ||
        !std::all_of(hash.begin(), hash.end(), is_ascii_hex_digit))
        return std::nullopt;
    return hash;
}

} // namespace

Result<ChecksumCacheEntry> hash_image(const ImageSource& source, const std::filesystem::path& file,
                                      const CancelToken& cancel, const HashProgress& progress) {
    ImageSource readable = source;
    readable.path = file;
    // The reader watches the token too, so a stream that takes input without handing out bytes
    // cannot keep the loop from its next check.
    ImageReader reader = TRY(open_image_reader(readable, cancel));
    const std::uint64_t total = image_reader_total(reader);
    const bool counts_compressed = reader.kind() == ImageKind::Gzip;

    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return library_failure("SHA-256 is not available");

    // The reader hands the image out in pieces of at most IMAGE_READ_PIECE_SIZE; each lands in
    // the same small buffer and is hashed at once, while it is still in the processor's cache.
    // A 16 MiB buffer filled front to back would stream every byte through memory twice.
    // It starts on a page boundary: the kernel copies into such a buffer much faster than into
    // one a few bytes off a cache line, as malloc hands out.
    AlignedBuffer piece_memory(IMAGE_READ_PIECE_SIZE);
    const std::span<std::uint8_t> buffer = piece_memory.span();
    std::uint64_t hashed = 0;
    ProgressThrottle throttle;
    // One step of the loop covers one chunk of up to IMAGE_CHUNK_SIZE bytes: one cancel check
    // and one event decision.
    for (;;) {
        if (cancel.is_canceled())
            return std::unexpected(CommandError::flash_canceled());
        std::size_t filled = 0;
        while (filled < IMAGE_CHUNK_SIZE) {
            const std::span<std::uint8_t> piece =
                buffer.first(std::min(buffer.size(), IMAGE_CHUNK_SIZE - filled));
            auto count = read_image(reader, piece);
            if (!count)
                return std::unexpected(image_read_failure(reader, std::move(count).error()));
            if (*count == 0)
                break;
            if (EVP_DigestUpdate(context.get(), piece.data(), *count) != 1)
                return library_failure("SHA-256 update failed");
            filled += *count;
        }
        if (filled == 0)
            break;
        hashed += filled;
        const std::uint64_t position = counts_compressed ? source_bytes_read(reader) : hashed;
        if (auto percent = throttle.update(position, total); percent && progress)
            progress(position, total, *percent);
    }
    if (hashed == 0)
        return std::unexpected(CommandError::image_empty(utf8_lossy(source.path.native())));

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &digest_length) != 1 ||
        digest_length < IMAGE_HASH_HEX_LEN / 2)
        return library_failure("SHA-256 finish failed");
    return ChecksumCacheEntry{lower_hex(std::span(digest, IMAGE_HASH_HEX_LEN / 2)), hashed};
}

std::string checksum_progress_message(std::uint8_t percent) {
    return "Validating image checksum (" + std::to_string(percent) + "%)";
}

Result<ChecksumCacheKey> checksum_cache_key(const std::filesystem::path& path) {
    return checksum_cache_key(path, TRY(file_status(path)));
}

ChecksumCacheKey checksum_cache_key(const std::filesystem::path& path, const FileStatus& status) {
    ChecksumCacheKey key;
    key.path = path_key(path);
    key.size = status.size;
    key.modified = status.modified;
    return key;
}

std::size_t ChecksumCacheKeyHash::operator()(const ChecksumCacheKey& key) const {
    std::size_t hash = std::hash<std::string>{}(key.path);
    auto mix = [&hash](std::uint64_t value) {
        hash ^=
            std::hash<std::uint64_t>{}(value) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    };
    mix(key.size);
    mix(key.modified.has_value());
    if (key.modified) {
        mix(static_cast<std::uint64_t>(key.modified->seconds));
        mix(key.modified->nanoseconds);
    }
    return hash;
}

ChecksumCache& ChecksumCache::process_cache() {
    static ChecksumCache cache;
    return cache;
}

std::optional<ChecksumCacheEntry> ChecksumCache::find(const ChecksumCacheKey& key,
                                                      const std::function<void()>& on_hit) {
    std::unique_lock lock(m_mutex, std::defer_lock);
    try {
        lock.lock();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    if (m_broken)
        return std::nullopt;
    try {
        const auto found = m_entries.find(key);
        if (found == m_entries.end())
            return std::nullopt;
        if (on_hit)
            on_hit();
        return found->second;
    } catch (...) {
        m_broken = true;
        return std::nullopt;
    }
}

void ChecksumCache::insert(const ChecksumCacheKey& key, const ChecksumCacheEntry& entry) {
    std::unique_lock lock(m_mutex, std::defer_lock);
    try {
        lock.lock();
    } catch (const std::system_error&) {
        return;
    }
    if (m_broken)
        return;
    try {
        m_entries.insert_or_assign(key, entry);
    } catch (...) {
        m_broken = true;
    }
}

Result<std::string> expected_image_hash(const std::filesystem::path& image_path) {
    const std::optional<std::string> file_name = image_file_name(image_path);
    if (!file_name || !is_valid_utf8(*file_name))
        return std::unexpected(CommandError::invalid_input(std::string(kNameNotUtf8)));
    const auto pattern_failure = [] {
        return std::unexpected(CommandError::invalid_input(std::string(kNamePattern)));
    };

    std::string_view name = *file_name;
    if (name.ends_with(".gz"))
        name.remove_suffix(3);
    else if (name.ends_with(".zip"))
        name.remove_suffix(4);
    if (!name.ends_with(".img"))
        return pattern_failure();
    name.remove_suffix(4);
    const std::string_view stem = name;
    std::optional<std::string_view> hash = stem_hash(stem);
    // A copy the download stored under a free name ("<name>-2.img.gz") carries the same hash.
    if (!hash) {
        if (const auto original = without_free_name_suffix(stem))
            hash = stem_hash(*original);
    }
    if (!hash)
        return pattern_failure();
    return ascii_lowercase(*hash);
}

Result<void> compare_image_hash(std::string_view expected, const ChecksumCacheEntry& entry) {
    if (ascii_lowercase(entry.hash_hex) != ascii_lowercase(expected)) {
        return std::unexpected(CommandError::invalid_input(
            "Image integrity check failed: filename hash `" + std::string(expected) +
            "` does not match calculated hash `" + entry.hash_hex + "`."));
    }
    return {};
}

Result<std::uint64_t> validate_image_checksum(ImageSource& source, EventSink& sink,
                                              const CancelToken& cancel) {
    emit_flash_progress(sink, "prepare", "Validating image checksum", 0, source.expanded_size);
    const std::string expected = TRY(expected_image_hash(source.path));
    const ChecksumCacheKey key = TRY(checksum_cache_key(source.path));

    ChecksumCache& cache = ChecksumCache::process_cache();
    std::optional<ChecksumCacheEntry> entry = cache.find(key, [&sink] {
        emit_flash_progress(sink, "prepare", "Validating image checksum (cached)", 1, 1);
    });
    if (!entry) {
        entry = TRY(
            hash_image(source, source.path, cancel,
                       [&sink](std::uint64_t position, std::uint64_t total, std::uint8_t percent) {
                           emit_flash_progress(sink, "prepare", checksum_progress_message(percent),
                                               position, total);
                       }));
        // Remembered before the comparison, so a mismatching image fails again without a read.
        cache.insert(key, *entry);
    }

    TRY(compare_image_hash(expected, *entry));
    source.expanded_size = entry->expanded_size;
    return entry->expanded_size;
}

} // namespace pelmor
