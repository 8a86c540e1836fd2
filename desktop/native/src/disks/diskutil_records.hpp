#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// The parts of `diskutil ... -plist` output that the program reads. Field names are the
// property-list keys; every other key is skipped.

// One partition of a disk in `diskutil list -plist`.
struct DiskutilPartition {
    std::string DeviceIdentifier;

    bool operator==(const DiskutilPartition&) const = default;
};

// One whole disk in `diskutil list -plist`.
struct DiskutilDisk {
    std::string DeviceIdentifier;
    std::optional<std::uint64_t> Size;
    std::vector<DiskutilPartition> Partitions;

    bool operator==(const DiskutilDisk&) const = default;
};

// The top-level dictionary of `diskutil list -plist`.
struct DiskutilList {
    std::vector<DiskutilDisk> AllDisksAndPartitions;

    bool operator==(const DiskutilList&) const = default;
};

// The top-level dictionary of `diskutil info -plist <node>`; every field is optional.
struct DiskutilInfo {
    std::optional<std::string> MediaName;
    std::optional<std::uint64_t> TotalSize;
    std::optional<bool> Internal;
    std::optional<std::string> BusProtocol;
    std::optional<bool> Ejectable;
    std::optional<bool> RemovableMedia;
    std::optional<bool> RemovableMediaOrExternalDevice;
    std::optional<std::string> FilesystemType;
    std::optional<std::string> FilesystemName;
    std::optional<std::string> MountPoint;
    std::optional<bool> WritableMedia;

    bool operator==(const DiskutilInfo&) const = default;
};

// Decode the bytes of one XML property list, exactly as the tool printed them. The first fault
// ends the decoding and is described in the error text: a malformed or empty document, a second
// top-level value, a top value that is not a dictionary, "duplicate field `{}`",
// "invalid type: {}, expected {}", "invalid value: {}, expected u64" or "missing field `{}`".
[[nodiscard]] std::expected<DiskutilInfo, std::string> decode_diskutil_info(std::string_view bytes);
[[nodiscard]] std::expected<DiskutilList, std::string> decode_diskutil_list(std::string_view bytes);

} // namespace pelmor
