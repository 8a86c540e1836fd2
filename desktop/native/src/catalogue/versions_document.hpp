#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace pelmor {

// A catalogue entry written as the download URL itself.
struct PlainVersionEntry {
    std::string url;
    bool operator==(const PlainVersionEntry&) const = default;
};

// A catalogue entry written as a mapping with `url` and, optionally, `requiresAuth`.
struct DetailedVersionEntry {
    std::string url;
    bool requiresAuth = false;
    bool operator==(const DetailedVersionEntry&) const = default;
};

using VersionEntry = std::variant<PlainVersionEntry, DetailedVersionEntry>;

// The catalogue (versions.yaml): the map under the root key "pelmor", from version name, as
// written in the document, to its entry, in ascending byte order of names. A name given twice
// keeps its later entry.
struct VersionsDocument {
    std::map<std::string, VersionEntry> versions;
    bool operator==(const VersionsDocument&) const = default;
};

// Collections (sequences and mappings) may nest this deep in versions.yaml, far deeper than the
// catalogue's own three levels.
inline constexpr std::size_t kVersionsMaxDepth = 64;

// Reads versions.yaml. A failure gives the decoder's message followed by where the fault lies
// (" at line L column C", counted from 1, when there is a place to name):
//   - the YAML reader's own message for text that is not well-formed YAML;
//   - "deserializing from YAML containing more than one document is not supported";
//   - "missing field `pelmor`" (an empty document included), "duplicate field `pelmor`";
//   - "invalid type: {found}, expected struct VersionsDocument" for a root that is not a mapping,
//     "invalid type: {found}, expected a map" for a "pelmor" value that is neither a mapping nor
//     left empty, "invalid type: {found}, expected a string" for a version name that is not a
//     scalar; {found} reads like "string \"x\"", "integer `5`", "sequence";
//   - "data did not match any variant of untagged enum VersionEntry" for an entry that is
//     neither a text nor a mapping with a text `url` and an optional boolean `requiresAuth`,
//     each at most once; a `requiresAuth` is a boolean when written true or false (any of the
//     core schema's spellings), a !!bool tag included;
//   - "collections nested deeper than 64 levels" (kVersionsMaxDepth);
//   - "aliases repeat more of the document than it holds", when aliases make the reader visit
//     a few times more nodes and scalar bytes than the text is long.
// Plain scalars are typed as YAML 1.2's core schema types them: *5*, *1.5*, *true* and *~* are
// no texts, while quoted "5" is. Never throws.
[[nodiscard]] std::expected<VersionsDocument, std::string>
read_versions_document(std::string_view text);

} // namespace pelmor
