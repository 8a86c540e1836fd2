/*
 * Builds disk image files for the simulated Mac. It can make a zero-filled file of a given size,
 * an SD-card layout with one MBR partition that mkfs.fat formats, or an internal disk whose first
 * sectors hold a protective MBR, a GPT header and a two-entry partition table. Little-endian
 * writers, a bitwise CRC-32 and a GUID parser fill byte buffers in memory. write_at then stores
 * them at an offset in an image that must already exist, since it opens without O_CREAT, so
 * create_blank_image comes before either format function.
 */
#include "world/disk_images.hpp"

#include "world/tool_run.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace pelmor::sim {

namespace {

constexpr std::uint64_t kSector = 512;
// 8192 sectors of 512 bytes is 4 MiB.
constexpr std::uint64_t kCardPartitionStart = 8192; // sectors: 4 MiB, as on SD cards

void put_le32(unsigned char* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

void put_le64(unsigned char* p, std::uint64_t value) {
    put_le32(p, static_cast<std::uint32_t>(value));
    put_le32(p + 4, static_cast<std::uint32_t>(value >> 32));
}

std::uint32_t crc32(const unsigned char* data, std::size_t length) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

SimResult<void> write_at(const std::filesystem::path& path, std::uint64_t offset,
                         const std::vector<unsigned char>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        // Partial writes are continued from where they stopped. A result of 0 is treated as
        // failure so the loop cannot spin forever.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int code = errno;
            ::close(fd);
            return std::unexpected("cannot write " + path.string() + ": " + std::strerror(code));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {};
}

// One MBR partition entry; CHS fields hold the "use LBA" values.
void mbr_entry(unsigned char* entry, unsigned char type, std::uint64_t start, std::uint64_t count) {
    entry[0] = 0x00;
    entry[1] = 0xFE;
    entry[2] = 0xFF;
    entry[3] = 0xFF;
    entry[4] = type;
    entry[5] = 0xFE;
    entry[6] = 0xFF;
    entry[7] = 0xFF;
    put_le32(entry + 8, static_cast<std::uint32_t>(start));
    // The count is clamped to what the 32-bit field can hold, so a disk past 2 TiB gets the
    // largest count instead of a wrapped one.
    put_le32(entry + 12, static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFFFFFF)));
}

// Parses a GUID's text form into its on-disk byte order.
void put_guid(unsigned char* p, const char* text) {
    unsigned a, b, c, d[8];
    std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &d[0], &d[1], &d[2],
                &d[3], &d[4], &d[5], &d[6], &d[7]);
    // The first three GUID fields are stored little-endian. The last eight bytes keep the order of
    // the text.
    put_le32(p, a);
    p[4] = static_cast<unsigned char>(b);
    p[5] = static_cast<unsigned char>(b >> 8);
    p[6] = static_cast<unsigned char>(c);
    p[7] = static_cast<unsigned char>(c >> 8);
    for (int i = 0; i < 8; ++i)
        p[8 + i] = static_cast<unsigned char>(d[i]);
}

} // namespace

SimResult<void> create_blank_image(const std::filesystem::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected("cannot create " + path.string() + ": " + std::strerror(errno));
    // Extending the file with ftruncate makes the new bytes read as zeros.
    const int result = ::ftruncate(fd, static_cast<off_t>(size));
    // errno is taken before close, which may change it.
    const int code = errno;
    ::close(fd);
    if (result != 0)
        return std::unexpected("cannot size " + path.string() + ": " + std::strerror(code));
    return {};
}

SimResult<void> format_fat32_card(const std::filesystem::path& path, std::uint64_t size,
                                  const std::string& label) {
    const std::uint64_t sectors = size / kSector;
    // The card must hold more than 8192 + 65536 = 73728 sectors, which is 36 MiB.
    if (sectors <= kCardPartitionStart + 65536)
        return std::unexpected("a card with a FAT32 partition needs more than 36 MiB");
    std::vector<unsigned char> mbr(kSector, 0);
    put_le32(&mbr[440], 0x5E11C0DE); // disk signature
    mbr_entry(&mbr[446], 0x0C, kCardPartitionStart, sectors - kCardPartitionStart);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    if (auto written = write_at(path, 0, mbr); !written)
        return written;
    // Two sectors make one KiB. A 64 MiB card has 131072 sectors, which leaves 122880 for the
    // partition and passes 61440 KiB to mkfs.fat.
    const std::uint64_t kib = (sectors - kCardPartitionStart) / 2;
    auto formatted = run_tool_checked(
        {"mkfs.fat", "-F", "32", "-n", label, "--offset", std::to_string(kCardPartitionStart), "-h",
         std::to_string(kCardPartitionStart), path.string(), std::to_string(kib)});
    if (!formatted)
        return std::unexpected(formatted.error());
    return {};
}

SimResult<void> format_internal_disk(const std::filesystem::path& path, std::uint64_t size) {
    const std::uint64_t sectors = size / kSector;
    if (sectors < 2 * 1024 * 1024)
        return std::unexpected("an internal disk needs at least 1 GiB");
    constexpr std::uint32_t entry_count = 128, entry_size = 128;
    // Sector 0 holds the MBR, sector 1 the header, and sectors 2 to 33 the 128 entries of 128
    // bytes (16384 bytes, or 32 sectors), so the first usable sector is 34. The last usable sector
    // leaves the final 33 sectors free.
    const std::uint64_t first_usable = 34, last_usable = sectors - 34;
    // 409600 sectors is 200 MiB, so the first partition ends at sector 409639. The second
    // partition runs from 409640 to last_usable.
    const std::uint64_t efi_first = 40, efi_last = efi_first + 409600 - 1; // 200 MiB

    std::vector<unsigned char> entries(entry_count * entry_size, 0);
    put_guid(&entries[0], "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    put_guid(&entries[16], "3A1F0D55-5C5B-4B8E-9D33-0C8E1F4A2B01");
    put_le64(&entries[32], efi_first);
    put_le64(&entries[40], efi_last);
    const char16_t efi_name[] = u"EFI System Partition";
    // The name is UTF-16 at byte 56 of the entry. The 2-byte terminator is left out.
    std::memcpy(&entries[56], efi_name, sizeof efi_name - 2);
    put_guid(&entries[128], "7C3457EF-0000-11AA-AA11-00306543ECAC");
    put_guid(&entries[144], "9B64E1C7-2D0A-4F3E-8C71-5A6D0B2E4F10");
    put_le64(&entries[160], efi_last + 1);
    put_le64(&entries[168], last_usable);

    std::vector<unsigned char> header(kSector, 0);
    std::memcpy(&header[0], "EFI PART", 8);
    put_le32(&header[8], 0x00010000);
    put_le32(&header[12], 92);
    put_le64(&header[24], 1);
    put_le64(&header[32], sectors - 1);
    put_le64(&header[40], first_usable);
    put_le64(&header[48], last_usable);
    put_guid(&header[56], "6E0B9A4C-1F2D-4C3B-A5E6-7D8F9A0B1C2D");
    put_le64(&header[72], 2);
    put_le32(&header[80], entry_count);
    put_le32(&header[84], entry_size);
    put_le32(&header[88], crc32(entries.data(), entries.size()));
    // The header CRC covers its 92 bytes while its own field at 16 is still zero, so it must be
    // computed last. The entries CRC at 88 is set before it and is covered by it.
    put_le32(&header[16], crc32(header.data(), 92));

    std::vector<unsigned char> mbr(kSector, 0);
    // One entry spans every sector after sector 0, so MBR-only software sees the disk as fully in
    // use.
    mbr_entry(&mbr[446], 0xEE, 1, sectors - 1);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;

    std::vector<unsigned char> start = mbr;
    start.insert(start.end(), header.begin(), header.end());
    start.insert(start.end(), entries.begin(), entries.end());
    return write_at(path, 0, start);
}

} // namespace pelmor::sim
