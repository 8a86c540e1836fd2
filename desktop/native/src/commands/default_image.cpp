/*
 * Looks beside the running executable for an image file whose name starts with "pelmor" in any
 * case. It keeps only regular files with valid UTF-8 names that detect_image_format accepts. Among
 * them it picks the greatest lower-cased name and returns that path as UTF-8 text. Any listing
 * error or an empty result gives nothing.
 */
#include "commands/default_image.hpp"

#include "core/text.hpp"
#include "flashing/image_kind.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace pelmor {

namespace {

std::string name_key(const std::filesystem::path& path) {
    const auto name = image_file_name(path);
    if (!name || !is_valid_utf8(*name))
        return {};
    return ascii_lowercase(*name);
}

bool is_candidate(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code overloads make filesystem failures count as "not a candidate" instead of
    // throwing.
    if (!std::filesystem::is_regular_file(path, error))
        return false;
    // The name test comes first only because it is cheaper: both tests must pass.
    const auto name = image_file_name(path);
    if (!name || !is_valid_utf8(*name) || !ascii_lowercase(*name).starts_with("pelmor"))
        return false;
    return detect_image_format(path).has_value();
}

} // namespace

// The swapped operands sort in descending order. The comparison is by byte, not by number, so
// "pelmor-2.img" comes before "pelmor-10.img" because '2' is greater than '1'.
bool compare_image_names_desc(const std::filesystem::path& a, const std::filesystem::path& b) {
    return name_key(b) < name_key(a);
}

std::optional<std::string> find_default_pelmor_image_in(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error)
        return std::nullopt;
    std::vector<std::filesystem::path> candidates;
    for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
        if (error)
            return std::nullopt;
        std::filesystem::path path = folder / entries->path().filename();
        if (is_candidate(path))
            candidates.push_back(std::move(path));
    }
    // A failed step to the next entry also ends the loop: the listing did not finish.
    if (error)
        return std::nullopt;
    if (candidates.empty())
        return std::nullopt;
    // stable_sort keeps the listing order for names equal after lower-casing, such as "Pelmor.img"
    // and "pelmor.img".
    std::stable_sort(candidates.begin(), candidates.end(), compare_image_names_desc);
    return utf8_lossy(candidates.front().native());
}

std::optional<std::string> find_default_pelmor_image_path() {
    const auto executable = executable_path();
    if (!executable)
        return std::nullopt;
    const std::filesystem::path folder = executable->parent_path();
    if (folder.empty())
        return std::nullopt;
    return find_default_pelmor_image_in(folder);
}

} // namespace pelmor
