#pragma once

#include "core/cancel.hpp"
#include "core/records.hpp"
#include "flashing/checksum.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// The name of a version whose name cleans to nothing, inside "pelmor-{}.img".
inline constexpr std::string_view FALLBACK_IMAGE_NAME = "pelmor-image";

// The folder downloads go to, computed anew at each call: "Downloads" in the home folder when it
// exists (links followed; the home folder is HOME when set and not empty, else the user
// database's entry), else the executable's folder, else the current folder, else ".".
std::filesystem::path download_directory();

// Keeps ASCII letters, digits, "-", "." and "_", replaces every other character (a Unicode scalar
// value, however many bytes) by one "_", strips "_" from both ends; FALLBACK_IMAGE_NAME when
// nothing is left.
std::string sanitize_file_component(std::string_view text);

// The image's file name for a version: the URL's last non-empty "/"-separated piece, cut at "?"
// and then "#" and cleaned, when that ends in ".img", ".img.gz" or ".img.zip" (any letter case);
// else "pelmor-" + the cleaned version name + ".img". Both arguments are already trimmed.
std::string cached_image_file_name(std::string_view version_name, std::string_view url);

// The partial file of an image: the path with ".part" appended, or ".download.part" when the
// file name has no extension (no "." after its first character).
std::filesystem::path partial_download_path(const std::filesystem::path& image_path);

// A path in `folder` not in use, for `name` when folder/name exists but is no usable image:
// folder/name itself once it is gone; else the first free "stem-N" + image ending (N = 2 to
// 9999); else the first free "stem-N.ext" with the name's last extension; else "stem-<pid>".
std::filesystem::path free_image_path(const std::filesystem::path& folder, std::string_view name);

// Where the image named `name` is, or is to go, in `folder`.
struct ImageLocation {
    std::filesystem::path path;
    // `path` holds a complete image: a regular file (links followed) that passes inspection.
    bool complete = false;
    bool operator==(const ImageLocation&) const = default;
};

// The one walk that the download and the cached-versions listing share. folder/name when it
// holds a complete image or nothing at all. Otherwise (something unusable has the name: an empty
// or damaged file, a folder, a FIFO) the names that free_image_path tries, in its order, up to
// the first that holds a complete image (a download under a free name by an earlier run) or does
// not exist; when every one exists, free_image_path's last answer. Nothing is changed.
ImageLocation locate_image(const std::filesystem::path& folder, std::string_view name);

// The same for a job that can be canceled: each inspection looks at `cancel` as it walks an
// archive's directory, which can take seconds, and nothing is answered once it is seen set.
std::optional<ImageLocation> locate_image(const std::filesystem::path& folder,
                                          std::string_view name, const CancelToken& cancel);

// The job of list_cached_pelmor_versions, in `folder`: the trimmed names of the requests (empty
// names and URLs that are not http(s) skipped) whose image is complete as locate_image finds it,
// and of the others those whose partial file is not empty: the partial file of the path that
// locate_image gives, which is the one a download would resume. Never fails.
CachedPelmorVersions list_cached_versions(const std::filesystem::path& folder,
                                          const std::vector<DownloadVersionRequest>& requests);

// The same in download_directory().
CachedPelmorVersions list_cached_versions(const std::vector<DownloadVersionRequest>& requests);

} // namespace pelmor
