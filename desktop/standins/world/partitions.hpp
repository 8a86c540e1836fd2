#pragma once

#include "world/world.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pelmor::sim {

enum class PartitionScheme { None, Mbr, Gpt };
enum class FilesystemKind { None, Fat12, Fat16, Fat32, Ext };

// One partition as the disk's partition table describes it, with what its first sectors show.
struct SimPartition {
    std::string identifier; // disk2s1
    unsigned index = 0;     // 1 for disk2s1
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    // The partition type as diskutil names it ("DOS_FAT_32", "Linux", "EFI", ...).
    std::string content;
    FilesystemKind filesystem = FilesystemKind::None;
    // The volume label, blank-trimmed; empty when it has none.
    std::string label;
};

struct PartitionTable {
    PartitionScheme scheme = PartitionScheme::None;
    std::vector<SimPartition> partitions;
};

// Reads the partition table of a backing file as it is now (MBR, or GPT behind a protective
// MBR). A file without a valid table has no partitions. Fails only when the file cannot be read.
SimResult<PartitionTable> read_partition_table(const std::filesystem::path& image,
                                               const std::string& disk_identifier);

bool is_fat(FilesystemKind kind);

// How diskutil names a whole disk's content: "FDisk_partition_scheme", "GUID_partition_scheme"
// or empty.
std::string scheme_content(PartitionScheme scheme);

} // namespace pelmor::sim
