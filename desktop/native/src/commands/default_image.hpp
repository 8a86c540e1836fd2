#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelmor {

// The `find_default_pelmor_image_path` command: an image file lying beside the running
// executable, as its full path (bytes that are not UTF-8 replaced by U+FFFD), or nothing. Every
// failure gives nothing.
std::optional<std::string> find_default_pelmor_image_path();

// The search itself, in `folder`: among the regular files (links followed) whose name is valid
// UTF-8, begins with "pelmor" in any ASCII letter case and is accepted by `detect_image_format`,
// the one whose lower-cased name is greatest (earlier listing order among equals). Nothing when
// there is no candidate or the folder cannot be listed to its end.
std::optional<std::string> find_default_pelmor_image_in(const std::filesystem::path& folder);

// The order of candidates: true when `a` belongs before `b`, that is when the ASCII-lower-cased
// file name of `b` is less than that of `a`, compared as unsigned bytes. A path without a file
// name, or whose name is not valid UTF-8, has the empty name.
bool compare_image_names_desc(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace pelmor
