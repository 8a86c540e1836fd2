#pragma once

#include "core/cancel.hpp"
#include "core/command_error.hpp"
#include "flashing/image_source.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace pelmor {

// An image's kind as decided from its file name and, for a ".img.zip", from the archive's
// directory. `zip_entry` is set exactly for the two zip kinds.
struct DetectedImageFormat {
    ImageKind kind;
    std::optional<ZipEntryRange> zip_entry;
};

// Decides how the image at `path` is read, from the ending of its file name in any letter case:
// ".img.zip" (the archive's image entry is chosen and located), ".img.gz" or ".img". Only a
// ".img.zip" is opened; for the other kinds the file need not exist. Reads no image data, keeps
// no state and leaves no file open.
[[nodiscard]] Result<DetectedImageFormat> detect_image_format(const std::filesystem::path& path);

// Checks that something non-empty exists at `path` (links followed), decides its kind with
// `detect_image_format` and gives its expected expanded size: a zip entry's uncompressed size (at
// least 1), otherwise the file's length. Does not check that `path` names a regular file. The
// walk of an archive's directory looks at `cancel` every kZipCancelCheckRecords records and ends
// with FlashCanceled once it is set; a download reports its own cancel in its place.
[[nodiscard]] Result<ImageSource> inspect_image(const std::filesystem::path& path,
                                                const CancelToken& cancel = CancelToken());

// inspect_image for an image that is to be at `path` but whose bytes lie at `file` for now (a
// download's finished partial file before its rename): the kind and every text come from `path`,
// the metadata and the archive directory from `file`. The source names `path`. With `length`,
// the image is only the file's first `length` bytes (at most the file's own length): it is
// inspected as a file of that length, and the source's readers read nothing behind it.
[[nodiscard]] Result<ImageSource> inspect_image(const std::filesystem::path& path,
                                                const std::filesystem::path& file,
                                                const CancelToken& cancel = CancelToken(),
                                                std::optional<std::uint64_t> length = std::nullopt);

// The last component of `path` as bytes, which is the file name an image is judged by: trailing
// "/" and "." components are passed over. Nothing when there is none: the path is empty, is the
// root or ".", or ends in "..".
std::optional<std::string> image_file_name(const std::filesystem::path& path);

} // namespace pelmor
