/*
 * Reads a disk image's first sectors to rebuild what diskutil would list. An MBR signature is
 * required first. A FAT boot sector on the whole disk means no partitions. A protective 0xEE entry
 * sends parsing to the GPT header and entries; otherwise the valid primary slots become
 * partitions. Each partition found is then probed for a FAT or ext file system and its label.
 * ImageFile always returns buffers of the requested length, zero-filled past the data, so parsers
 * index fixed offsets without length checks.
 */
#include "world/partitions.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace pelmor::sim {

namespace {

constexpr std::uint64_t kSector = 512;

class ImageFile {
public:
    explicit ImageFile(const std::filesystem::path& path)
        : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ImageFile() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    bool is_open() const { return m_fd >= 0; }

    // Reads up to `length` bytes at `offset`; a short file gives zeros past its end.
    std::vector<unsigned char> read(std::uint64_t offset, std::size_t length) const {
        std::vector<unsigned char> bytes(length, 0);
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = ::pread(m_fd, bytes.data() + done, length - done,
                                      static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        return bytes;
    }

private:
    int m_fd;
};

// Little-endian decoding, e.g. bytes 00 08 00 00 give 2048.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

std::uint64_t le64(const unsigned char* p) {
    return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32;
}

std::string mbr_content(unsigned char type) {
    switch (type) {
    case 0x01:
        return "DOS_FAT_12";
    case 0x04:
    case 0x06:
    case 0x0E:
        return "DOS_FAT_16";
    case 0x0B:
    case 0x0C:
        return "DOS_FAT_32";
    case 0x07:
        return "Windows_NTFS";
    case 0x82:
        return "Linux_Swap";
    case 0x83:
        return "Linux";
    case 0xEF:
        return "EFI";
    default: {
        // An unnamed type is shown as its hex value, e.g. 0x42 gives "0x42".
        char text[8];
        std::snprintf(text, sizeof text, "0x%02X", type);
        return text;
    }
    }
}

// A GPT type GUID in its usual text form (the first three fields are little-endian).
std::string guid_text(const unsigned char* p) {
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", le32(p),
                  unsigned(p[4] | p[5] << 8), unsigned(p[6] | p[7] << 8), p[8], p[9], p[10], p[11],
                  p[12], p[13], p[14], p[15]);
    return text;
}

std::string gpt_content(const std::string& guid) {
    if (guid == "C12A7328-F81F-11D2-BA4B-00A0C93EC93B")
        return "EFI";
    if (guid == "7C3457EF-0000-11AA-AA11-00306543ECAC")
        return "Apple_APFS";
    if (guid == "48465300-0000-11AA-AA11-00306543ECAC")
        return "Apple_HFS";
    if (guid == "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7")
        return "Microsoft Basic Data";
    if (guid == "0FC63DAF-8483-4772-8E79-3D69D8477DE4")
        return "Linux Filesystem";
    return guid;
}

// Trailing blanks and NULs are cut, and the FAT placeholder "NO NAME" counts as no label.
std::string trimmed_label(const unsigned char* p, std::size_t length) {
    std::string label(reinterpret_cast<const char*>(p), length);
    while (!label.empty() && (label.back() == ' ' || label.back() == '\0'))
        label.pop_back();
    if (label == "NO NAME")
        label.clear();
    return label;
}

void detect_filesystem(const ImageFile& file, SimPartition& partition) {
    const auto boot = file.read(partition.offset, kSector);
    // FAT32 keeps its type string at 82 and its label at 71, while FAT12/16 keep them at 54 and
    // 43. The 0x55AA boot signature must be present before either layout is tried.
    if (boot[510] == 0x55 && boot[511] == 0xAA) {
        if (std::memcmp(&boot[82], "FAT32   ", 8) == 0) {
            partition.filesystem = FilesystemKind::Fat32;
            partition.label = trimmed_label(&boot[71], 11);
            return;
        }
        if (std::memcmp(&boot[54], "FAT16   ", 8) == 0 ||
            std::memcmp(&boot[54], "FAT12   ", 8) == 0) {
            partition.filesystem = boot[57] == '6' ? FilesystemKind::Fat16 : FilesystemKind::Fat12;
            partition.label = trimmed_label(&boot[43], 11);
            return;
        }
    }
    // The ext superblock starts 1024 bytes into the partition, with its magic at offset 56 and its
    // volume name at offset 120.
    const auto super = file.read(partition.offset + 1024, 1024);
    if (super[56] == 0x53 && super[57] == 0xEF) {
        partition.filesystem = FilesystemKind::Ext;
        partition.label = trimmed_label(&super[120], 16);
    }
}

void read_gpt(const ImageFile& file, PartitionTable& table, const std::string& disk) {
    const auto header = file.read(kSector, kSector);
    if (std::memcmp(header.data(), "EFI PART", 8) != 0)
        return;
    table.scheme = PartitionScheme::Gpt;
    const std::uint64_t entries_lba = le64(&header[72]);
    // The count is capped at 256 and the entry size is bounded to 128..4096, so the entry read is
    // at most 1 MiB.
    const std::uint32_t count = std::min<std::uint32_t>(le32(&header[80]), 256);
    const std::uint32_t entry_size = le32(&header[84]);
    if (entry_size < 128 || entry_size > 4096)
        return;
    const auto entries = file.read(entries_lba * kSector, std::size_t(count) * entry_size);
    unsigned index = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* entry = &entries[std::size_t(i) * entry_size];
        static constexpr std::array<unsigned char, 16> unused{};
        // An all-zero type GUID marks an unused slot.
        if (std::memcmp(entry, unused.data(), 16) == 0)
            continue;
        const std::uint64_t first = le64(entry + 32);
        const std::uint64_t last = le64(entry + 40);
        SimPartition partition;
        // Numbers count only used entries, so a used entry after an empty one still gets the next
        // number (disk2s2, not disk2s3).
        partition.index = ++index;
        partition.identifier = disk + "s" + std::to_string(partition.index);
        partition.offset = first * kSector;
        // First and last LBAs are inclusive, e.g. 2048..4095 gives offset 1048576 and size 2048 ×
        // 512 = 1048576 bytes. A reversed range gives size 0.
        partition.size = last >= first ? (last - first + 1) * kSector : 0;
        partition.content = gpt_content(guid_text(entry));
        table.partitions.push_back(std::move(partition));
    }
}

} // namespace

SimResult<PartitionTable> read_partition_table(const std::filesystem::path& image,
                                               const std::string& disk_identifier) {
    ImageFile file(image);
    if (!file.is_open())
        return std::unexpected("cannot open " + image.string() + ": " + std::strerror(errno));
    PartitionTable table;
    const auto mbr = file.read(0, kSector);
    // Without the signature the table is empty with scheme None, which is not a failure.
    if (mbr[510] != 0x55 || mbr[511] != 0xAA)
        return table;
    // A FAT file system on the whole disk carries the same signature, with boot code where the
    // table would be; it has no partitions.
    const bool fat_boot_sector =
        mbr[0] == 0xEB && mbr[2] == 0x90 &&
        (std::memcmp(&mbr[54], "FAT", 3) == 0 || std::memcmp(&mbr[82], "FAT", 3) == 0);
    if (fat_boot_sector)
        return table;
    bool protective = false;
    std::vector<SimPartition> primaries;
    // The four 16-byte slots start at 446, e.g. slot 2 at 478. In each slot the type is at byte 4,
    // the start LBA at 8 and the sector count at 12.
    for (int slot = 0; slot < 4; ++slot) {
        const unsigned char* entry = &mbr[446 + 16 * slot];
        const unsigned char type = entry[4];
        const std::uint32_t start = le32(entry + 8);
        const std::uint32_t sectors = le32(entry + 12);
        // A slot is skipped when its type or length is zero or when its boot flag is neither 0x00
        // nor 0x80.
        if (type == 0 || sectors == 0 || (entry[0] != 0x00 && entry[0] != 0x80))
            continue;
        if (type == 0xEE) {
            protective = true;
            continue;
        }
        SimPartition partition;
        partition.offset = std::uint64_t(start) * kSector;
        partition.size = std::uint64_t(sectors) * kSector;
        partition.content = mbr_content(type);
        primaries.push_back(std::move(partition));
    }
    // With a protective entry the other MBR slots are ignored, and a missing "EFI PART" header
    // leaves scheme None with no partitions.
    if (protective) {
        read_gpt(file, table, disk_identifier);
    } else {
        if (primaries.empty())
            return table;
        table.scheme = PartitionScheme::Mbr;
        unsigned index = 0;
        for (auto& partition : primaries) {
            partition.index = ++index;
            partition.identifier = disk_identifier + "s" + std::to_string(partition.index);
            table.partitions.push_back(std::move(partition));
        }
    }
    // Both schemes go through the same probe, so an EFI partition formatted as FAT is also
    // reported as FAT.
    for (auto& partition : table.partitions)
        detect_filesystem(file, partition);
    return table;
}

bool is_fat(FilesystemKind kind) {
    return kind == FilesystemKind::Fat12 || kind == FilesystemKind::Fat16 ||
           kind == FilesystemKind::Fat32;
}

std::string scheme_content(PartitionScheme scheme) {
    switch (scheme) {
    case PartitionScheme::Mbr:
        return "FDisk_partition_scheme";
    case PartitionScheme::Gpt:
        return "GUID_partition_scheme";
    case PartitionScheme::None:
        break;
    }
    // Scheme None yields an empty string.
    return {};
}

} // namespace pelmor::sim
