#include "catalogue/download_names.hpp"

#include "catalogue/version_catalogue.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "flashing/image_kind.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/user_dirs.hpp"

#include <array>
#include <system_error>
#include <utility>

namespace pelmor {

namespace {

// Whether anything exists at `path`, links followed; an entry that cannot be examined counts as
// absent.
bool entry_exists(const std::filesystem::path& path) {
    return file_status(path).has_value();
}

bool is_kept(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// The image endings, longest first so that ".img.zip" wins over ".img".
constexpr std::array<std::string_view, 3> kImageEndings = {".img.zip", ".img.gz", ".img"};

bool has_image_ending(std::string_view name) {
    const std::string lower = ascii_lowercase(name);
    for (std::string_view ending : kImageEndings) {
        if (std::string_view(lower).ends_with(ending))
            return true;
    }
    return false;
}

// The position of the "." that starts the file name's extension, when it has one: the last "."
// that is not the first character.
std::optional<std::size_t> extension_dot(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return dot;
}

// The name without its last extension (the whole name when it has none).
std::string stem_of(std::string_view name) {
    const std::optional<std::size_t> dot = extension_dot(name);
    return std::string(dot ? name.substr(0, *dot) : name);
}

// Offers `stop` the names that stand in for `name` in `folder`, in this order, until it accepts
// one: "stem-N" + the image ending (N = 2 to FREE_NAME_MAX_SUFFIX), then "stem-N.ext" with the
// name's last extension. Gives the accepted path, or nothing when `stop` accepted none.
template <typename Stop>
std::optional<std::filesystem::path> walk_numbered_names(const std::filesystem::path& folder,
                                                         std::string_view name, Stop stop) {
    const std::string lower = ascii_lowercase(name);
    for (std::string_view ending : kImageEndings) {
        if (!std::string_view(lower).ends_with(ending))
            continue;
        const std::string_view stem = name.substr(0, name.size() - ending.size());
        const std::string_view own_ending = name.substr(name.size() - ending.size());
        for (int n = 2; n <= FREE_NAME_MAX_SUFFIX; ++n) {
            std::filesystem::path candidate =
                folder / (std::string(stem) + "-" + std::to_string(n) + std::string(own_ending));
            if (stop(candidate))
                return candidate;
        }
        break;
    }
    const std::optional<std::size_t> dot = extension_dot(name);
    const std::string stem = stem_of(name);
    const std::string extension(dot ? name.substr(*dot + 1) : std::string_view());
    for (int n = 2; n <= FREE_NAME_MAX_SUFFIX; ++n) {
        std::string candidate = stem + "-" + std::to_string(n);
        if (!extension.empty())
            candidate += "." + extension;
        if (stop(folder / candidate))
            return folder / candidate;
    }
    return std::nullopt;
}

// The name taken, without an existence test, once every numbered name is in use.
std::filesystem::path last_resort_path(const std::filesystem::path& folder, std::string_view name) {
    return folder / (stem_of(name) + "-" + std::to_string(process_id()));
}

// What an entry of the download folder is to a download; Canceled when its inspection saw the
// cancel token set.
enum class Entry { Absent, CompleteImage, Unusable, Canceled };

// Only a regular file (links followed) can be a complete image; the type is checked before the
// inspection, which would open a FIFO named like an archive, and which a folder could pass.
Entry examine(const std::filesystem::path& path, const CancelToken& cancel) {
    const auto status = file_status(path);
    if (!status)
        return Entry::Absent;
    if (!status->regular)
        return Entry::Unusable;
    if (inspect_image(path, cancel))
        return Entry::CompleteImage;
    return cancel.is_canceled() ? Entry::Canceled : Entry::Unusable;
}

} // namespace

std::filesystem::path download_directory() {
    if (std::optional<std::filesystem::path> home = home_directory()) {
        std::filesystem::path downloads = *home / "Downloads";
        if (entry_exists(downloads))
            return downloads;
    }
    if (auto executable = executable_path(); executable && executable->has_parent_path())
        return executable->parent_path();
    std::error_code error;
    std::filesystem::path current = std::filesystem::current_path(error);
    if (!error)
        return current;
    return ".";
}

std::string sanitize_file_component(std::string_view text) {
    std::string cleaned;
    for (std::size_t i = 0; i < text.size();) {
        if (is_kept(text[i])) {
            cleaned += text[i++];
            continue;
        }
        // One character, however many bytes it takes, becomes one "_".
        cleaned += '_';
        i += utf8_character_length(text.substr(i));
    }
    const std::size_t first = cleaned.find_first_not_of('_');
    if (first == std::string::npos)
        return std::string(FALLBACK_IMAGE_NAME);
    const std::size_t last = cleaned.find_last_not_of('_');
    return cleaned.substr(first, last - first + 1);
}

std::string cached_image_file_name(std::string_view version_name, std::string_view url) {
    const std::string fallback = "pelmor-" + sanitize_file_component(version_name) + ".img";
    std::string_view piece;
    for (std::size_t start = 0; start <= url.size();) {
        const std::size_t slash = std::min(url.find('/', start), url.size());
        if (slash > start)
            piece = url.substr(start, slash - start);
        start = slash + 1;
    }
    if (piece.empty())
        return fallback;
    piece = piece.substr(0, piece.find('?'));
    piece = piece.substr(0, piece.find('#'));
    std::string candidate = sanitize_file_component(piece);
    if (has_image_ending(candidate))
        return candidate;
    return fallback;
}

std::filesystem::path partial_download_path(const std::filesystem::path& image_path) {
    const std::string name = image_path.filename().string();
    std::filesystem::path partial = image_path;
    // Both ways keep the whole name: the extension gets ".part" after it, or the name gets
    // ".download.part".
    partial += extension_dot(name) ? ".part" : ".download.part";
    return partial;
}

std::filesystem::path free_image_path(const std::filesystem::path& folder, std::string_view name) {
    if (!entry_exists(folder / name))
        return folder / name;
    const auto is_free = [](const std::filesystem::path& candidate) {
        return !entry_exists(candidate);
    };
    if (std::optional<std::filesystem::path> free = walk_numbered_names(folder, name, is_free))
        return *free;
    return last_resort_path(folder, name);
}

std::optional<ImageLocation> locate_image(const std::filesystem::path& folder,
                                          std::string_view name, const CancelToken& cancel) {
    const std::filesystem::path path = folder / name;
    switch (examine(path, cancel)) {
    case Entry::Absent:
        return ImageLocation{path, false};
    case Entry::CompleteImage:
        return ImageLocation{path, true};
    case Entry::Canceled:
        return std::nullopt;
    case Entry::Unusable:
        break;
    }
    // Something unusable has the name: an earlier run may have downloaded under a free name. The
    // walk stops at the first name that is free, complete, or whose inspection was canceled.
    Entry found_entry = Entry::Absent;
    const auto is_free_or_complete = [&](const std::filesystem::path& candidate) {
        found_entry = examine(candidate, cancel);
        return found_entry != Entry::Unusable;
    };
    const std::optional<std::filesystem::path> found =
        walk_numbered_names(folder, name, is_free_or_complete);
    if (!found)
        return ImageLocation{last_resort_path(folder, name), false};
    if (found_entry == Entry::Canceled)
        return std::nullopt;
    return ImageLocation{*found, found_entry == Entry::CompleteImage};
}

ImageLocation locate_image(const std::filesystem::path& folder, std::string_view name) {
    std::optional<ImageLocation> location = locate_image(folder, name, CancelToken());
    // A token that is never set cancels nothing.
    VERIFY(location.has_value());
    return std::move(*location);
}

CachedPelmorVersions list_cached_versions(const std::filesystem::path& folder,
                                          const std::vector<DownloadVersionRequest>& requests) {
    CachedPelmorVersions cached;
    for (const auto& request : requests) {
        const std::string_view name = trim_unicode_whitespace(request.versionName);
        const std::string_view url = trim_unicode_whitespace(request.url);
        if (name.empty() || !is_http_url(url))
            continue;
        const ImageLocation location = locate_image(folder, cached_image_file_name(name, url));
        if (location.complete) {
            cached.downloadedVersions.emplace_back(name);
            continue;
        }
        // The partial file that a download would resume: that of the free name when something
        // unusable has the image's own name.
        const auto partial = file_status(partial_download_path(location.path));
        if (partial && partial->size > 0)
            cached.resumableVersions.emplace_back(name);
    }
    return cached;
}

CachedPelmorVersions list_cached_versions(const std::vector<DownloadVersionRequest>& requests) {
    return list_cached_versions(download_directory(), requests);
}

} // namespace pelmor
