#include "flashing/image_kind.hpp"

#include "core/text.hpp"
#include "flashing/zip_directory.hpp"
#include "platform/file_io.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace pelmor {

namespace {

constexpr std::string_view kUnsupportedFormat =
    "unsupported image format. Use .img, .img.gz, or .img.zip";

// Compares `a` and `b` as their ASCII-lower-cased forms compare, byte by byte (as unsigned
// values), without making those forms: names run to 65,535 bytes and most differ early.
int compare_ascii_lowercased(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto x = static_cast<unsigned char>(ascii_lowercase(a[i]));
        const auto y = static_cast<unsigned char>(ascii_lowercase(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool ends_with_img(std::string_view name) {
    return name.size() >= 4 && compare_ascii_lowercased(name.substr(name.size() - 4), ".img") == 0;
}

// The archive's image entry. The data is read from `file`, as far as `length` when it is given;
// every text names `path`.
Result<DetectedImageFormat> detect_zip_image(const std::filesystem::path& path,
                                             const std::filesystem::path& file,
                                             const CancelToken& cancel,
                                             std::optional<std::uint64_t> length) {
    const Fd descriptor = TRY(open_file(file, OpenMode::ReadOnly));

    const std::string shown = utf8_lossy(path.native());
    const auto invalid_archive = [&](const std::string& reason) {
        return std::unexpected(
            CommandError::invalid_input("invalid zip file `" + shown + "`: " + reason));
    };
    const auto status = file_status(descriptor);
    if (!status)
        return invalid_archive(zip_io_failure(status.error()));
    const ZipArchive archive(descriptor, std::min(status->size, length.value_or(status->size)));

    // One pass over the directory keeps only what the choice needs, so memory stays at about one
    // record whatever the archive holds: the best candidate so far, the count of file entries
    // with the one file entry while there is exactly one, and the first entry that cannot be
    // opened. That entry is reported only once the whole directory has been read, because a
    // damaged record anywhere in it wins.
    std::optional<ZipEntry> best;
    std::optional<ZipEntry> only_file; // its name is not kept
    std::uint64_t file_entries = 0;
    std::optional<std::string> unopenable;
    const auto walked = archive.for_each_entry(
        [&](ZipEntry& entry) {
            if (unopenable)
                return;
            if (auto opened = archive.open_entry(entry); !opened) {
                unopenable = "failed to read zip entry " + std::to_string(entry.index) + " in `" +
                             shown + "`: " + opened.error();
                return;
            }
            if (is_zip_folder_name(entry.name))
                return;
            if (++file_entries == 1) {
                only_file = ZipEntry{.index = entry.index,
                                     .name = {},
                                     .flags = entry.flags,
                                     .method = entry.method,
                                     .compressed_size = entry.compressed_size,
                                     .uncompressed_size = entry.uncompressed_size,
                                     .local_header_offset = entry.local_header_offset};
            }
            if (!ends_with_img(entry.name))
                return;
            // The greatest size, then the greatest lower-cased name; among equals the later entry.
            if (!best || entry.uncompressed_size > best->uncompressed_size ||
                (entry.uncompressed_size == best->uncompressed_size &&
                 compare_ascii_lowercased(entry.name, best->name) >= 0)) {
                // A swap, so that the walk refills the old best's storage for the next record.
                if (!best)
                    best.emplace();
                std::swap(*best, entry);
            }
        },
        cancel);
    if (!walked) {
        if (cancel.is_canceled())
            return std::unexpected(CommandError::flash_canceled());
        return invalid_archive(walked.error());
    }
    if (unopenable)
        return std::unexpected(CommandError::invalid_input(std::move(*unopenable)));

    const ZipEntry* chosen = nullptr;
    if (best) {
        chosen = &*best;
    } else if (file_entries == 1) {
        chosen = &*only_file;
    } else {
        return std::unexpected(
            CommandError::invalid_input("zip file must contain exactly one .img entry"));
    }

    auto data_offset = archive.open_entry(*chosen);
    if (!data_offset) {
        return std::unexpected(CommandError::invalid_input("failed to open zip entry " +
                                                           std::to_string(chosen->index) + " in `" +
                                                           shown + "`: " + data_offset.error()));
    }
    if (chosen->compressed_size == 0 || chosen->uncompressed_size == 0)
        return std::unexpected(CommandError::image_empty(shown));
    return DetectedImageFormat{
        .kind = chosen->stored() ? ImageKind::ZipStored : ImageKind::ZipDeflated,
        .zip_entry = ZipEntryRange{.data_offset = *data_offset,
                                   .compressed_size = chosen->compressed_size,
                                   .uncompressed_size = chosen->uncompressed_size},
    };
}

} // namespace

std::optional<std::string> image_file_name(const std::filesystem::path& path) {
    const std::string_view text = path.native();
    std::optional<std::string_view> last;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        if (!piece.empty() && piece != ".")
            last = piece;
        start = end + 1;
    }
    if (!last || *last == "..")
        return std::nullopt;
    return std::string(*last);
}

namespace {

// detect_image_format for the name `path`, reading an archive's directory from `file` (its first
// `length` bytes, when given).
Result<DetectedImageFormat> detect_format_of(const std::filesystem::path& path,
                                             const std::filesystem::path& file,
                                             const CancelToken& cancel,
                                             std::optional<std::uint64_t> length) {
    const auto name = image_file_name(path);
    if (!name || !is_valid_utf8(*name))
        return std::unexpected(CommandError::invalid_input(std::string(kUnsupportedFormat)));
    const std::string lower_name = ascii_lowercase(*name);
    if (lower_name.ends_with(".img.zip"))
        return detect_zip_image(path, file, cancel, length);
    if (lower_name.ends_with(".img.gz"))
        return DetectedImageFormat{.kind = ImageKind::Gzip, .zip_entry = std::nullopt};
    if (lower_name.ends_with(".img"))
        return DetectedImageFormat{.kind = ImageKind::PlainImage, .zip_entry = std::nullopt};
    return std::unexpected(CommandError::invalid_input(std::string(kUnsupportedFormat)));
}

} // namespace

Result<DetectedImageFormat> detect_image_format(const std::filesystem::path& path) {
    return detect_format_of(path, path, CancelToken(), std::nullopt);
}

Result<ImageSource> inspect_image(const std::filesystem::path& path, const CancelToken& cancel) {
    return inspect_image(path, path, cancel);
}

Result<ImageSource> inspect_image(const std::filesystem::path& path,
                                  const std::filesystem::path& file, const CancelToken& cancel,
                                  std::optional<std::uint64_t> limit) {
    // One status read serves both as the existence check and as the file's metadata.
    const auto status = file_status(file);
    if (!status)
        return std::unexpected(CommandError::image_not_found(utf8_lossy(path.native())));
    const std::uint64_t length = std::min(status->size, limit.value_or(status->size));
    if (length == 0)
        return std::unexpected(CommandError::image_empty(utf8_lossy(path.native())));

    const DetectedImageFormat detected = TRY(detect_format_of(path, file, cancel, limit));
    ImageSource source{.path = path,
                       .zip_entry = {},
                       .kind = detected.kind,
                       .expanded_size = length,
                       .file_length = limit ? std::optional(length) : std::nullopt};
    if (detected.zip_entry) {
        source.zip_entry = *detected.zip_entry;
        source.expanded_size = std::max<std::uint64_t>(detected.zip_entry->uncompressed_size, 1);
    }
    return source;
}

} // namespace pelmor
