#pragma once

#include "catalogue/http_client.hpp"
#include "catalogue/versions_document.hpp"
#include "core/command_error.hpp"
#include "core/records.hpp"

#include <chrono>
#include <compare>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

inline constexpr std::chrono::seconds CATALOGUE_TIMEOUT{20};
// A development build is one whose executable's path has a component of this name.
inline constexpr std::string_view DEV_BUILD_MARKER = "target";
inline constexpr std::string_view VERSIONS_FILE_NAME = "versions.yaml";
// The largest catalogue read, from the server or the development fall-back: a thousand times a
// real one. A larger body is ParseOutput "invalid versions.yaml: the document is larger than
// 2 MiB", and is not read past the limit.
inline constexpr std::size_t kCatalogueMaxBytes = 2 * 1024 * 1024;

// "https://", the catalogue server's host (a build setting, PELMOR_CATALOGUE_HOST) and
// "/download/versions.yaml".
std::string catalogue_url();

// True when `text` begins with "https://" or "http://", letter case as written.
bool is_http_url(std::string_view text);

// The usable entries of a catalogue, newest first: each URL trimmed, entries whose URL is empty
// or not http(s) left out. Fails with ParseOutput "versions.yaml does not contain valid pelmor
// versions" when none is left.
[[nodiscard]] Result<std::vector<RemoteVersion>>
versions_from_document(const VersionsDocument& document);

// The number a version name sorts by: major × 1,000,000 + minor × 1,000 + patch of its first
// word ("v" prefix allowed), lowered by 1 / (x + 1) for a suffix after "-" whose first digit
// starts the number x. Nothing for a name without three numeric parts or with a suffix that
// gives no number.
std::optional<double> version_sort_key(std::string_view name);

// Newest first: `less` when a comes before b. Keyed names before unkeyed ones, larger keys
// first; unkeyed names by their ASCII-lower-cased bytes, greater first.
std::weak_ordering compare_versions_newest_first(std::string_view a, std::string_view b);

// Where a development build looks for a local versions.yaml.
struct DevCatalogueLocations {
    std::optional<std::filesystem::path> executable;
    std::optional<std::filesystem::path> current_directory;
    // The folder recorded at build time: two levels above the native project's source folder.
    std::filesystem::path build_root;
};

// The locations of the running program.
DevCatalogueLocations dev_catalogue_locations();

// The development fall-back: nothing unless the executable's path has a component equal to
// DEV_BUILD_MARKER; then the first of current folder, executable's folder and build root that
// holds a regular file "versions.yaml" (links followed) is read, and only that one. Nothing when
// it cannot be read or decoded or holds no usable version; its errors are never reported.
std::optional<std::vector<RemoteVersion>>
load_dev_catalogue(const DevCatalogueLocations& locations);

struct CatalogueSettings {
    std::string url;
    HttpClientOptions client;
    // Where the development fall-back looks; none: no fall-back.
    std::optional<DevCatalogueLocations> dev_locations;
};

// The program's own settings: catalogue_url(), CATALOGUE_TIMEOUT, the built-in roots and the
// running program's fall-back locations.
CatalogueSettings default_catalogue_settings();

// Fetches the catalogue by one GET and answers its versions, newest first. A failure to get a
// 2xx response is Network ("failed to fetch versions: HTTP 404 Not Found" for a status); only
// then the development fall-back is tried, and its list, if any, is the answer. A body that
// cannot be read or decoded, or is larger than kCatalogueMaxBytes, is ParseOutput "invalid
// versions.yaml: {}" and is final.
[[nodiscard]] Result<std::vector<RemoteVersion>> fetch_versions(const CatalogueSettings& settings);

// The job of list_pelmor_versions: fetch_versions with the program's own settings.
[[nodiscard]] Result<std::vector<RemoteVersion>> fetch_versions();

} // namespace pelmor
