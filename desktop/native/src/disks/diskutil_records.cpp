/*
 * Decodes the property-list output of diskutil info and diskutil list into the record structs.
 * Each decoder parses the bytes with parse_top_dict, which requires a dictionary at the top. It
 * then walks that dictionary through a FieldSet, which maps each known key to its index, skips
 * unknown keys and refuses a repeated one. The visit callback for an index either stores the value
 * with value_as, which gives a type fault on a mismatch, or descends through decode_list into an
 * array of nested dictionaries. TRY ends each step at the first fault, whose text becomes the
 * decoder's error.
 */
#include "disks/diskutil_records.hpp"

#include "core/json_decode.hpp"
#include "core/try.hpp"
#include "disks/plist.hpp"

#include <array>
#include <bitset>
#include <type_traits>
#include <variant>

namespace pelmor {

namespace {

// Reads one dictionary field by field: `field(key)` gives the index of a known key (or nothing
// to skip the entry), and each known key may occur once.
template <std::size_t N>
class FieldSet {
public:
    // Only a reference to names is kept, so the array must outlive the FieldSet; every caller here
    // passes a static or namespace-scope constexpr array.
    explicit FieldSet(const std::array<std::string_view, N>& names) : m_names(names) {}

    // The index of `key`, nothing for an unknown key, or a duplicate fault.
    std::expected<std::optional<std::size_t>, std::string> claim(std::string_view key) {
        // A linear scan over the N names, with N at most 11 here. When DeviceIdentifier occurs
        // twice in one partition dictionary, the second claim finds its bit already set and fails.
        for (std::size_t i = 0; i < N; ++i) {
            if (m_names[i] != key)
                continue;
            if (m_seen[i])
                return std::unexpected(duplicate_field_message(key));
            m_seen.set(i);
            return i;
        }
        return std::optional<std::size_t>{};
    }

    // Walks the entries of `dict`, skipping unknown keys: `visit(index, value)` for each known
    // one, which gives success to go on or a fault that ends the walk.
    template <class Visit>
    FieldRead read(const PlistValue& dict, Visit&& visit) {
        return dict.for_each_entry([&](std::string_view key, PlistValue value) -> FieldRead {
            const std::optional<std::size_t> index = TRY(claim(key));
            // An unknown key gives success without its value being looked at, so a value of any
            // type under such a key is accepted.
            if (!index)
                return {};
            return visit(*index, value);
        });
    }

private:
    const std::array<std::string_view, N>& m_names;
    // One bit per name, set on its first claim, so one FieldSet serves exactly one dictionary.
    std::bitset<N> m_seen;
};

// The element as a field of type T, or a type fault.
template <class T>
std::expected<T, std::string> value_as(const PlistValue& value) {
    // Three field types are used: std::string, bool and, through the final branch, std::uint64_t.
    if constexpr (std::is_same_v<T, std::string>)
        return value.as_string();
    else if constexpr (std::is_same_v<T, bool>)
        return value.as_bool();
    else
        return value.as_u64();
}

template <class T>
FieldRead store(std::optional<T>& field, const PlistValue& value) {
    // A converted value replaces whatever the optional held; on a type fault TRY returns first and
    // the field is left as it was.
    field = TRY(value_as<T>(value));
    return {};
}

FieldRead expect_dict(const PlistValue& value) {
    if (value.kind() != PlistKind::Dict)
        return std::unexpected(invalid_type(value, "a dictionary"));
    return {};
}

// A partition record needs only its DeviceIdentifier string, and every other key of the partition
// dictionary is skipped.
std::expected<DiskutilPartition, std::string> decode_partition(const PlistValue& dict) {
    TRY(expect_dict(dict));
    static constexpr std::array<std::string_view, 1> names = {"DeviceIdentifier"};
    FieldSet fields(names);
    std::optional<std::string> identifier;
    TRY(fields.read(dict, [&](std::size_t, const PlistValue& value) -> FieldRead {
        return store(identifier, value);
    }));
    if (!identifier)
        return std::unexpected(missing_field_message("DeviceIdentifier"));
    return DiskutilPartition{std::move(*identifier)};
}

template <class T, class Decode>
FieldRead decode_list(const PlistValue& array, std::vector<T>& out, Decode&& decode) {
    // An array is required under the key; Partitions given as a dictionary fails with "invalid
    // type: map, expected a sequence".
    if (array.kind() != PlistKind::Array)
        return std::unexpected(invalid_type(array, "a sequence"));
    // Elements are appended in document order; an element that fails to decode returns its fault
    // from the callback, leaving the earlier ones in out.
    return array.for_each_element([&](PlistValue element) -> FieldRead {
        out.push_back(TRY(decode(element)));
        return {};
    });
}

std::expected<DiskutilDisk, std::string> decode_disk(const PlistValue& dict) {
    TRY(expect_dict(dict));
    static constexpr std::array<std::string_view, 3> names = {"DeviceIdentifier", "Size",
                                                              "Partitions"};
    FieldSet fields(names);
    std::optional<std::string> identifier;
    // Size and Partitions may be absent: Size then stays empty and Partitions an empty vector.
    DiskutilDisk disk;
    // The switch follows the order of names: index 0 is DeviceIdentifier, 1 is Size, and the
    // remaining index 2 is Partitions.
    TRY(fields.read(dict, [&](std::size_t index, const PlistValue& value) -> FieldRead {
        switch (index) {
        case 0:
            return store(identifier, value);
        case 1:
            return store(disk.Size, value);
        default:
            return decode_list(value, disk.Partitions, decode_partition);
        }
    }));
    if (!identifier)
        return std::unexpected(missing_field_message("DeviceIdentifier"));
    disk.DeviceIdentifier = std::move(*identifier);
    return disk;
}

// The fields of DiskutilInfo, in its declaration order.
struct InfoField {
    // The property-list key, spelled like the member it fills.
    std::string_view key;
    // A member pointer to one of the three optional field types; std::visit in
    // decode_diskutil_info picks the store instantiation that matches the pointer's type.
    std::variant<std::optional<std::string> DiskutilInfo::*,
                 std::optional<std::uint64_t> DiskutilInfo::*, std::optional<bool> DiskutilInfo::*>
        member;
};

// The index a key claims in kInfoKeys is also its index here, because both arrays come from the
// same entries in the same order.
constexpr std::array<InfoField, 11> kInfoFields = {{
    {"MediaName", &DiskutilInfo::MediaName},
    {"TotalSize", &DiskutilInfo::TotalSize},
    {"Internal", &DiskutilInfo::Internal},
    {"BusProtocol", &DiskutilInfo::BusProtocol},
    {"Ejectable", &DiskutilInfo::Ejectable},
    {"RemovableMedia", &DiskutilInfo::RemovableMedia},
    {"RemovableMediaOrExternalDevice", &DiskutilInfo::RemovableMediaOrExternalDevice},
    {"FilesystemType", &DiskutilInfo::FilesystemType},
    {"FilesystemName", &DiskutilInfo::FilesystemName},
    {"MountPoint", &DiskutilInfo::MountPoint},
    {"WritableMedia", &DiskutilInfo::WritableMedia},
}};

// Built at compile time from kInfoFields, because FieldSet takes a plain array of names. As a
// namespace-scope constant it outlives every FieldSet that refers to it.
constexpr auto kInfoKeys = [] {
    std::array<std::string_view, kInfoFields.size()> keys{};
    for (std::size_t i = 0; i < keys.size(); ++i)
        keys[i] = kInfoFields[i].key;
    return keys;
}();

// The whole PlistDocument is returned, not only its root, because the root value lives inside the
// document.
std::expected<PlistDocument, std::string> parse_top_dict(std::string_view bytes) {
    PlistDocument document = TRY(PlistDocument::parse(bytes));
    TRY(expect_dict(document.root()));
    return document;
}

} // namespace

std::expected<DiskutilInfo, std::string> decode_diskutil_info(std::string_view bytes) {
    const PlistDocument document = TRY(parse_top_dict(bytes));
    FieldSet fields(kInfoKeys);
    DiskutilInfo info;
    // For the key TotalSize, claim gives index 1, kInfoFields[1].member points at
    // DiskutilInfo::TotalSize, and store reads the value with as_u64.
    TRY(fields.read(document.root(), [&](std::size_t index, const PlistValue& value) -> FieldRead {
        return std::visit([&](auto member) { return store(info.*member, value); },
                          kInfoFields[index].member);
    }));
    return info;
}

std::expected<DiskutilList, std::string> decode_diskutil_list(std::string_view bytes) {
    const PlistDocument document = TRY(parse_top_dict(bytes));
    static constexpr std::array<std::string_view, 1> names = {"AllDisksAndPartitions"};
    FieldSet fields(names);
    DiskutilList list;
    // A missing AllDisksAndPartitions key is not a fault and gives an empty list.
    TRY(fields.read(document.root(), [&](std::size_t, const PlistValue& value) -> FieldRead {
        return decode_list(value, list.AllDisksAndPartitions, decode_disk);
    }));
    return list;
}

} // namespace pelmor
