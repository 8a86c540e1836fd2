#include "flashing/image_kind.hpp"

#include "core/text.hpp"
#include "flashing/zip_directory.hpp"
#include "platform/file_io.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace pelmor {

namespace {

constexpr std::string_view kUnsupportedFormat =
    "unsupported image format. Use .img, .img.gz, or .img.zip";
// The archive's image entry. The data is read from `file`; every text names `path`.
Result<DetectedImageFormat> detect_zip_image(const std::filesystem::path& path,
                                             const std::filesystem::path& file) {
    const Fd descriptor = TRY(open_file(file, OpenMode::ReadOnly));

    const std::string shown = utf8_lossy(path.native());
    const auto invalid_archive = [&](const std::string& reason) {
        return std::unexpected(
            CommandError::invalid_input("invalid zip file `" + shown + "`: " + reason));
    };
    const auto status = file_status(descriptor);
    if (!status)
        return invalid_archive(zip_io_failure(status.error()));
    const ZipArchive archive(descriptor, status->size);
    const auto entries = archive.read_entries();
    if (!entries)
        return invalid_archive(entries.error());

    struct Candidate {
        std::uint64_t size;
        std::string lower_name;
        const ZipEntry* entry;
    };
    std::vector<Candidate> candidates;
    std::vector<const ZipEntry*> file_entries;
    for (const ZipEntry& entry : *entries) {
        if (auto opened = archive.open_entry(entry); !opened) {
            return std::unexpected(CommandError::invalid_input(
                "failed to read zip entry " + std::to_string(entry.index) + " in `" + shown +
                "`: " + opened.error()));
        }
        if (is_zip_folder_name(entry.name))
            continue;
        file_entries.push_back(&entry);
        std::string lower_name = ascii_lowercase(entry.name);
        if (lower_name.ends_with(".img"))
            candidates.push_back({entry.uncompressed_size, std::move(lower_name), &entry});
    }

    const ZipEntry* chosen = nullptr;
    if (!candidates.empty()) {
        // The greatest size, then the greatest name; among equals the later entry.
        const Candidate* best = &candidates.front();
        for (const Candidate& candidate : candidates) {
            if (std::tie(candidate.size, candidate.lower_name) >=
                std::tie(best->size, best->lower_name))
                best = &candidate;
        }
        chosen = best->entry;
    } else if (file_entries.size() == 1) {
        chosen = file_entries.front();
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

// detect_image_format for the name `path`, reading an archive's directory from `file`.
Result<DetectedImageFormat> detect_format_of(const std::filesystem::path& path,
                                             const std::filesystem::path& file) {
    const auto name = image_file_name(path);
    if (!name || !is_valid_utf8(*name))
        return std::unexpected(CommandError::invalid_input(std::string(kUnsupportedFormat)));
    const std::string lower_name = ascii_lowercase(*name);
    if (lower_name.ends_with(".img.zip"))
        return detect_zip_image(path, file);
    if (lower_name.ends_with(".img.gz"))
        return DetectedImageFormat{.kind = ImageKind::Gzip, .zip_entry = std::nullopt};
    if (lower_name.ends_with(".img"))
        return DetectedImageFormat{.kind = ImageKind::PlainImage, .zip_entry = std::nullopt};
    return std::unexpected(CommandError::invalid_input(std::string(kUnsupportedFormat)));
}

} // namespace

Result<DetectedImageFormat> detect_image_format(const std::filesystem::path& path) {
    return detect_format_of(path, path);
}

Result<ImageSource> inspect_image(const std::filesystem::path& path) {
    return inspect_image(path, path);
}

Result<ImageSource> inspect_image(const std::filesystem::path& path,
                                  const std::filesystem::path& file) {
    // One status read serves both as the existence check and as the file's metadata.
    const auto status = file_status(file);
    if (!status)
        return std::unexpected(CommandError::image_not_found(utf8_lossy(path.native())));
    const std::uint64_t length = status->size;
    if (length == 0)
        return std::unexpected(CommandError::image_empty(utf8_lossy(path.native())));

    const DetectedImageFormat detected = TRY(detect_format_of(path, file));
    ImageSource source{
        .path = path, .zip_entry = {}, .kind = detected.kind, .expanded_size = length};
    if (detected.zip_entry) {
        source.zip_entry = *detected.zip_entry;
        source.expanded_size = std::max<std::uint64_t>(detected.zip_entry->uncompressed_size, 1);
    }
    return source;
}

} // namespace pelmor
