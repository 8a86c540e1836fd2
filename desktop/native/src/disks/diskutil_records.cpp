#include "disks/diskutil_records.hpp"

#include "disks/plist.hpp"

#include <array>
#include <bitset>
#include <initializer_list>

namespace pelmor {

namespace {

using Fault = std::string;

// Reads one dictionary field by field: `field(key)` gives the index of a known key (or nothing
// to skip the entry), and each known key may occur once.
template <std::size_t N>
class FieldSet {
public:
    explicit FieldSet(const std::array<std::string_view, N>& names) : m_names(names) {}

    // The index of `key`, nothing for an unknown key, or a duplicate fault.
    std::expected<std::optional<std::size_t>, Fault> claim(std::string_view key) {
        for (std::size_t i = 0; i < N; ++i) {
            if (m_names[i] != key)
                continue;
            if (m_seen[i])
                return std::unexpected("duplicate field `" + std::string(key) + "`");
            m_seen.set(i);
            return i;
        }
        return std::optional<std::size_t>{};
    }

private:
    const std::array<std::string_view, N>& m_names;
    std::bitset<N> m_seen;
};

template <class T, class Read>
Fault store(std::optional<T>& field, Read&& read) {
    auto value = read();
    if (!value)
        return value.error();
    field = std::move(*value);
    return {};
}

Fault expect_dict(const PlistValue& value) {
    if (value.kind() != PlistKind::Dict)
        return invalid_type(value, "a dictionary");
    return {};
}

Fault missing_field(std::string_view name) {
    return "missing field `" + std::string(name) + "`";
}

std::expected<DiskutilPartition, Fault> decode_partition(const PlistValue& dict) {
    if (auto fault = expect_dict(dict); !fault.empty())
        return std::unexpected(fault);
    static constexpr std::array<std::string_view, 1> names = {"DeviceIdentifier"};
    FieldSet fields(names);
    std::optional<std::string> identifier;
    const Fault fault = dict.for_each_entry([&](std::string_view key, PlistValue value) -> Fault {
        auto index = fields.claim(key);
        if (!index)
            return index.error();
        if (!*index)
            return {};
        return store(identifier, [&] { return value.as_string(); });
    });
    if (!fault.empty())
        return std::unexpected(fault);
    if (!identifier)
        return std::unexpected(missing_field("DeviceIdentifier"));
    return DiskutilPartition{std::move(*identifier)};
}

template <class T, class Decode>
Fault decode_list(const PlistValue& array, std::vector<T>& out, Decode&& decode) {
    if (array.kind() != PlistKind::Array)
        return invalid_type(array, "a sequence");
    return array.for_each_element([&](PlistValue element) -> Fault {
        auto item = decode(element);
        if (!item)
            return item.error();
        out.push_back(std::move(*item));
        return {};
    });
}

std::expected<DiskutilDisk, Fault> decode_disk(const PlistValue& dict) {
    if (auto fault = expect_dict(dict); !fault.empty())
        return std::unexpected(fault);
    static constexpr std::array<std::string_view, 3> names = {"DeviceIdentifier", "Size",
                                                              "Partitions"};
    FieldSet fields(names);
    std::optional<std::string> identifier;
    DiskutilDisk disk;
    const Fault fault = dict.for_each_entry([&](std::string_view key, PlistValue value) -> Fault {
        auto index = fields.claim(key);
        if (!index)
            return index.error();
        if (!*index)
            return {};
        switch (**index) {
        case 0:
            return store(identifier, [&] { return value.as_string(); });
        case 1:
            return store(disk.Size, [&] { return value.as_u64(); });
        default:
            return decode_list(value, disk.Partitions, decode_partition);
        }
    });
    if (!fault.empty())
        return std::unexpected(fault);
    if (!identifier)
        return std::unexpected(missing_field("DeviceIdentifier"));
    disk.DeviceIdentifier = std::move(*identifier);
    return disk;
}

std::expected<PlistDocument, Fault> parse_top_dict(std::string_view bytes) {
    auto document = PlistDocument::parse(bytes);
    if (!document)
        return std::unexpected(document.error());
    if (auto fault = expect_dict(document->root()); !fault.empty())
        return std::unexpected(fault);
    return document;
}

} // namespace

std::expected<DiskutilInfo, std::string> decode_diskutil_info(std::string_view bytes) {
    auto document = parse_top_dict(bytes);
    if (!document)
        return std::unexpected(document.error());
    static constexpr std::array<std::string_view, 11> names = {
        "MediaName",
        "TotalSize",
        "Internal",
        "BusProtocol",
        "Ejectable",
        "RemovableMedia",
        "RemovableMediaOrExternalDevice",
        "FilesystemType",
        "FilesystemName",
        "MountPoint",
        "WritableMedia",
    };
    FieldSet fields(names);
    DiskutilInfo info;
    const Fault fault =
        document->root().for_each_entry([&](std::string_view key, PlistValue value) -> Fault {
            auto index = fields.claim(key);
            if (!index)
                return index.error();
            if (!*index)
                return {};
            const auto text = [&] { return value.as_string(); };
            const auto flag = [&] { return value.as_bool(); };
            switch (**index) {
            case 0:
                return store(info.MediaName, text);
            case 1:
                return store(info.TotalSize, [&] { return value.as_u64(); });
            case 2:
                return store(info.Internal, flag);
            case 3:
                return store(info.BusProtocol, text);
            case 4:
                return store(info.Ejectable, flag);
            case 5:
                return store(info.RemovableMedia, flag);
            case 6:
                return store(info.RemovableMediaOrExternalDevice, flag);
            case 7:
                return store(info.FilesystemType, text);
            case 8:
                return store(info.FilesystemName, text);
            case 9:
                return store(info.MountPoint, text);
            default:
                return store(info.WritableMedia, flag);
            }
        });
    if (!fault.empty())
        return std::unexpected(fault);
    return info;
}

std::expected<DiskutilList, std::string> decode_diskutil_list(std::string_view bytes) {
    auto document = parse_top_dict(bytes);
    if (!document)
        return std::unexpected(document.error());
    static constexpr std::array<std::string_view, 1> names = {"AllDisksAndPartitions"};
    FieldSet fields(names);
    DiskutilList list;
    const Fault fault =
        document->root().for_each_entry([&](std::string_view key, PlistValue value) -> Fault {
            auto index = fields.claim(key);
            if (!index)
                return index.error();
            if (!*index)
                return {};
            return decode_list(value, list.AllDisksAndPartitions, decode_disk);
        });
    if (!fault.empty())
        return std::unexpected(fault);
    return list;
}

} // namespace pelmor
