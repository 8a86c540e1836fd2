#include "flashing/zip_directory.hpp"

#include "core/text.hpp"
#include "core/try.hpp"
#include "platform/aligned_buffer.hpp"
#include "platform/file_io.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

namespace pelmor {

namespace {

constexpr std::string_view kPasswordRequired =
    "unsupported Zip archive: Password required to decrypt file";
constexpr std::string_view kMethodNotSupported =
    "unsupported Zip archive: Compression method not supported";

// General-purpose flag bits and compression methods of an entry.
constexpr unsigned kFlagEncrypted = 1u << 0;
constexpr unsigned kFlagUtf8Name = 1u << 11;
constexpr unsigned kMethodStored = 0;
constexpr unsigned kMethodDeflated = 8;

// Code page 437, bytes 0x80 to 0xFF; the lower half is ASCII.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The UTF-8 form of every code page 437 byte: its length and up to three bytes. Every code point
// of the upper half lies below U+10000, so it takes two or three bytes.
struct Cp437Utf8 {
    std::uint8_t length;
    char bytes[3];
};

constexpr std::array<Cp437Utf8, 256> cp437_utf8_table() {
    std::array<Cp437Utf8, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        Cp437Utf8& out = table[value];
        if (value < 0x80) {
            out = {1, {static_cast<char>(value), 0, 0}};
            continue;
        }
        const char16_t code_point = kCp437High[value - 0x80];
        const auto low = static_cast<char>(0x80 | (code_point & 0x3F));
        if (code_point < 0x800)
            out = {2, {static_cast<char>(0xC0 | (code_point >> 6)), low, 0}};
        else
            out = {3,
                   {static_cast<char>(0xE0 | (code_point >> 12)),
                    static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)), low}};
    }
    return table;
}

constexpr std::array<Cp437Utf8, 256> kCp437Utf8 = cp437_utf8_table();

// Decodes into `text`, replacing what it held; its storage is reused from record to record. Names
// run to 65,535 bytes, so each byte costs one table look-up and a copy of at most three bytes.
void decode_cp437(std::string_view bytes, std::string& text) {
    text.resize(bytes.size() * 3);
    char* out = text.data();
    for (const char byte : bytes) {
        const Cp437Utf8& utf8 = kCp437Utf8[static_cast<unsigned char>(byte)];
        std::memcpy(out, utf8.bytes, 3);
        out += utf8.length;
    }
    text.resize(static_cast<std::size_t>(out - text.data()));
}

// An entry name is UTF-8 when its flags say so, else code page 437.
void decode_entry_name(std::string_view raw, unsigned flags, std::string& name) {
    if ((flags & kFlagUtf8Name) != 0)
        name = utf8_lossy(raw);
    else
        decode_cp437(raw, name);
}

// The zip format's record signatures and sizes.
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralRecordSignature = 0x02014b50;
constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndRecordSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralRecordSize = 46;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kZip64EndRecordSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// The buffer through which the central directory is read. A record holds at most three fields
// of 65,535 bytes behind its fixed part, so one record always fits.
constexpr std::size_t kDirectoryBufferSize = 256 * 1024;
static_assert(kDirectoryBufferSize >= kCentralRecordSize + 3 * 0xFFFF);

std::uint64_t read_le(std::string_view bytes, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i > 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + i - 1]);
    return value;
}
std::uint16_t le16(std::string_view bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(read_le(bytes, offset, 2));
}
std::uint32_t le32(std::string_view bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(read_le(bytes, offset, 4));
}
std::uint64_t le64(std::string_view bytes, std::size_t offset) {
    return read_le(bytes, offset, 8);
}

// The reader's description of a failure, which ends the archive texts.
std::string damaged(std::string_view reason) {
    return "invalid Zip archive: " + std::string(reason);
}
// Positioned reads from the archive file. A read that runs past the end of the file means a
// record points where the archive has no data: damage, not an I/O failure.
class ArchiveFile {
public:
    ArchiveFile(const Fd& fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
    std::uint64_t size() const { return m_size; }

    ZipResult<std::string> read(std::uint64_t offset, std::size_t length,
                                std::string_view what) const {
        std::string bytes(length, '\0');
        TRY(read_into(offset, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), length),
                      length, what));
        return bytes;
    }

    // Reads at `offset` into `destination`: at least `minimum` bytes, and more, up to its whole
    // length, as long as the reads give them. Returns the count.
    ZipResult<std::size_t> read_into(std::uint64_t offset, std::span<std::uint8_t> destination,
                                     std::size_t minimum, std::string_view what) const {
        if (offset > m_size || minimum > m_size - offset)
            return std::unexpected(damaged(std::string(what) + " lies beyond the end of the file"));
        std::size_t done = 0;
        while (done < destination.size()) {
            const auto count =
                pread_some(m_fd, destination.subspan(done), offset + done, OnInterrupt::Retry);
            if (!count)
                return std::unexpected(zip_io_failure(count.error()));
            if (*count == 0)
                break;
            done += *count;
        }
        if (done < minimum)
            return std::unexpected(damaged(std::string(what) + " is cut short"));
        return done;
    }

private:
    const Fd& m_fd;
    std::uint64_t m_size;
};

struct CentralDirectory {
    std::uint64_t offset = 0; // in the file
    std::uint64_t size = 0;
    std::uint64_t entry_count = 0;
    // Bytes in front of the archive proper (a self-extractor stub), to which the archive's own
    // offsets are relative.
    std::uint64_t archive_start = 0;
};

// The end-of-central-directory record and where it lies in the file.
struct EndRecord {
    std::string bytes; // kEndRecordSize of them
    std::uint64_t offset = 0;
};

// Searches the end-of-central-directory record backwards over the greatest possible comment;
// nothing when the file has none.
ZipResult<std::optional<EndRecord>> find_end_record(const ArchiveFile& file) {
    if (file.size() < kEndRecordSize)
        return std::nullopt;
    const std::uint64_t tail_size =
        std::min<std::uint64_t>(file.size(), kEndRecordSize + kMaxCommentSize);
    const std::uint64_t tail_offset = file.size() - tail_size;
    const std::string tail =
        TRY(file.read(tail_offset, static_cast<std::size_t>(tail_size), "end record"));
    for (std::size_t at = tail.size() - kEndRecordSize + 1; at-- > 0;) {
        if (le32(tail, at) == kEndRecordSignature &&
            at + kEndRecordSize + le16(tail, at + 20) <= tail.size())
            return EndRecord{tail.substr(at, kEndRecordSize), tail_offset + at};
    }
    return std::nullopt;
}

// Finds the end-of-central-directory record and the zip64 records where the archive has them.
ZipResult<CentralDirectory> find_central_directory(const ArchiveFile& file) {
    const std::optional<EndRecord> found = TRY(find_end_record(file));
    if (!found)
        return std::unexpected(damaged("no end of central directory record found"));
    const std::string_view end_record = found->bytes;
    const std::uint64_t end_record_offset = found->offset;

    std::uint64_t disk = le16(end_record, 4);
    std::uint64_t directory_disk = le16(end_record, 6);
    std::uint64_t entry_count = le16(end_record, 10);
    std::uint64_t directory_size = le32(end_record, 12);
    std::uint64_t directory_offset = le32(end_record, 16);
    // The records in front of which the central directory must end.
    std::uint64_t directory_end_limit = end_record_offset;
    // The stub that a zip64 record found right in front of its locator implies, if any.
    std::optional<std::uint64_t> zip64_stub;

    if (end_record_offset >= kZip64LocatorSize) {
        const std::string locator = TRY(
            file.read(end_record_offset - kZip64LocatorSize, kZip64LocatorSize, "zip64 locator"));
        if (le32(locator, 0) == kZip64LocatorSignature) {
            // The zip64 record lies in front of its locator, at the offset the locator gives.
            // A stub in front of the archive shifts that offset by the stub's length; the
            // record then lies right in front of the locator, as the archive wrote it.
            const std::uint64_t locator_offset = end_record_offset - kZip64LocatorSize;
            // The record at `offset`, or an empty text when none lies there.
            const auto record_at = [&](std::uint64_t offset) -> ZipResult<std::string> {
                if (offset > locator_offset || locator_offset - offset < kZip64EndRecordSize)
                    return std::string();
                std::string record =
                    TRY(file.read(offset, kZip64EndRecordSize, "zip64 end record"));
                if (le32(record, 0) != kZip64EndRecordSignature)
                    return std::string();
                return record;
            };
            const std::uint64_t stated_offset = le64(locator, 8);
            std::uint64_t record_offset = stated_offset;
            std::string record = TRY(record_at(record_offset));
            if (record.empty() && locator_offset >= kZip64EndRecordSize) {
                record_offset = locator_offset - kZip64EndRecordSize;
                record = TRY(record_at(record_offset));
                // Only a record without extensible data ends exactly at the locator.
                if (!record.empty() && le64(record, 4) != kZip64EndRecordSize - 12)
                    record.clear();
                if (!record.empty())
                    zip64_stub = record_offset - stated_offset;
            }
            if (record.empty())
                return std::unexpected(damaged("zip64 end of central directory record not found"));
            disk = le32(record, 16);
            directory_disk = le32(record, 20);
            entry_count = le64(record, 32);
            directory_size = le64(record, 40);
            directory_offset = le64(record, 48);
            directory_end_limit = record_offset;
        }
    }
    if (disk != 0 || directory_disk != 0)
        return std::unexpected(damaged("archive spans several disks"));
    if (directory_offset > directory_end_limit ||
        directory_size > directory_end_limit - directory_offset)
        return std::unexpected(damaged("central directory lies outside the archive"));
    if (entry_count > directory_size / kCentralRecordSize)
        return std::unexpected(damaged("central directory is too small for its entry count"));
    const std::uint64_t archive_start = directory_end_limit - (directory_offset + directory_size);
    // The central directory must lie where the same stub puts it.
    if (zip64_stub && *zip64_stub != archive_start)
        return std::unexpected(damaged("zip64 end of central directory record not found"));
    return CentralDirectory{.offset = archive_start + directory_offset,
                            .size = directory_size,
                            .entry_count = entry_count,
                            .archive_start = archive_start};
}

// Takes the sizes and the offset that the record saturated from its zip64 extra field.
ZipResult<void> apply_zip64_extra(std::string_view extra, ZipEntry& entry,
                                  const std::string& record_name) {
    constexpr std::uint64_t saturated = 0xFFFFFFFF;
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const std::uint16_t id = le16(extra, at);
        const std::size_t length = le16(extra, at + 2);
        if (at + 4 + length > extra.size())
            break;
        if (id == kZip64ExtraId) {
            const std::string_view field = extra.substr(at + 4, length);
            std::size_t used = 0;
            const auto take = [&](std::uint64_t& value) -> bool {
                if (used + 8 > field.size())
                    return false;
                value = le64(field, used);
                used += 8;
                return true;
            };
            if ((entry.uncompressed_size == saturated && !take(entry.uncompressed_size)) ||
                (entry.compressed_size == saturated && !take(entry.compressed_size)) ||
                (entry.local_header_offset == saturated && !take(entry.local_header_offset)))
                return std::unexpected(
                    damaged("zip64 extra field of " + record_name + " is too short"));
            return {};
        }
        at += 4 + length;
    }
    return {};
}

// The central directory read front to back through one buffer of kDirectoryBufferSize: few
// system calls for many small records, and no more memory for a large directory. The buffer
// starts on a page boundary, where the kernel's copy of the file into it is fastest.
class DirectoryStream {
public:
    DirectoryStream(const ArchiveFile& file, const CentralDirectory& directory)
        : m_file(file), m_next(directory.offset), m_end(directory.offset + directory.size),
          m_buffer(kDirectoryBufferSize) {}

    // The next `length` bytes of the directory (at most kDirectoryBufferSize, and within it),
    // valid until the next call.
    ZipResult<std::string_view> take(std::size_t length, std::string_view what) {
        if (m_len - m_pos < length) {
            // Keep what is left in front and fill the rest, as far as the directory goes.
            std::memmove(m_buffer.data(), m_buffer.data() + m_pos, m_len - m_pos);
            m_len -= m_pos;
            m_pos = 0;
            const std::size_t room = static_cast<std::size_t>(
                std::min<std::uint64_t>(kDirectoryBufferSize - m_len, m_end - m_next));
            const std::size_t got = TRY(m_file.read_into(
                m_next, std::span(m_buffer.data() + m_len, room), length - m_len, what));
            m_next += got;
            m_len += got;
        }
        const std::string_view bytes(reinterpret_cast<const char*>(m_buffer.data()) + m_pos,
                                     length);
        m_pos += length;
        return bytes;
    }

private:
    const ArchiveFile& m_file;
    std::uint64_t m_next; // the file offset of the first byte not yet in the buffer
    std::uint64_t m_end;
    AlignedBuffer m_buffer;
    std::size_t m_pos = 0; // bytes [m_pos, m_len) of the buffer are not yet taken
    std::size_t m_len = 0;
};

// Reads the records of the central directory in order and hands each to `visit`, one entry
// refilled for every record.
ZipResult<void> walk_central_directory(const ArchiveFile& file, const CentralDirectory& directory,
                                       const std::function<void(ZipEntry&)>& visit,
                                       const CancelToken& cancel) {
    DirectoryStream stream(file, directory);
    ZipEntry entry;
    std::uint64_t at = directory.offset;
    const std::uint64_t end = directory.offset + directory.size;
    for (std::uint64_t index = 0; index < directory.entry_count; ++index) {
        if (index % kZipCancelCheckRecords == 0 && cancel.is_canceled())
            return std::unexpected(std::string(kZipWalkCanceled));
        const std::string record_name = "central directory record " + std::to_string(index);
        if (end - at < kCentralRecordSize)
            return std::unexpected(damaged(record_name + " lies outside the central directory"));
        const std::string_view fixed = TRY(stream.take(kCentralRecordSize, record_name));
        if (le32(fixed, 0) != kCentralRecordSignature)
            return std::unexpected(damaged("damaged " + record_name));
        const std::size_t name_length = le16(fixed, 28);
        const std::size_t extra_length = le16(fixed, 30);
        const std::size_t comment_length = le16(fixed, 32);
        const std::uint64_t variable_length = name_length + extra_length + comment_length;
        if (end - at - kCentralRecordSize < variable_length)
            return std::unexpected(damaged(record_name + " lies outside the central directory"));
        entry.index = index;
        entry.flags = le16(fixed, 8);
        entry.method = le16(fixed, 10);
        entry.compressed_size = le32(fixed, 20);
        entry.uncompressed_size = le32(fixed, 24);
        entry.local_header_offset = le32(fixed, 42);

        // The comment is taken with the rest, which keeps the stream at the next record.
        const std::string_view variable =
            TRY(stream.take(static_cast<std::size_t>(variable_length), record_name));
        TRY(apply_zip64_extra(variable.substr(name_length, extra_length), entry, record_name));
        decode_entry_name(variable.substr(0, name_length), entry.flags, entry.name);
        // A damaged offset must not wrap around to a position that exists.
        entry.local_header_offset = entry.local_header_offset > UINT64_MAX - directory.archive_start
                                        ? UINT64_MAX
                                        : entry.local_header_offset + directory.archive_start;
        visit(entry);
        at += kCentralRecordSize + variable_length;
    }
    return {};
}

// Opens an entry the way reading it would: refuses what cannot be read, finds the local file
// header and gives the offset at which the entry's data begins.
ZipResult<std::uint64_t> open_archive_entry(const ArchiveFile& file, const ZipEntry& entry) {
    if ((entry.flags & kFlagEncrypted) != 0)
        return std::unexpected(std::string(kPasswordRequired));
    if (entry.method != kMethodStored && entry.method != kMethodDeflated)
        return std::unexpected(std::string(kMethodNotSupported));
    const std::string header =
        TRY(file.read(entry.local_header_offset, kLocalHeaderSize, "local file header"));
    if (le32(header, 0) != kLocalHeaderSignature)
        return std::unexpected(damaged("local file header not found"));
    return entry.local_header_offset + kLocalHeaderSize + le16(header, 26) + le16(header, 28);
}

} // namespace

std::string zip_io_failure(const IoError& error) {
    return "i/o error: " + error.text();
}

bool ZipEntry::stored() const {
    return method == kMethodStored;
}

ZipResult<void> ZipArchive::for_each_entry(const std::function<void(ZipEntry&)>& visit,
                                           const CancelToken& cancel) const {
    const ArchiveFile file(m_fd, m_size);
    const CentralDirectory directory = TRY(find_central_directory(file));
    return walk_central_directory(file, directory, visit, cancel);
}

ZipResult<bool> ZipArchive::is_cut_short() const {
    const ArchiveFile file(m_fd, m_size);
    if (m_size < 4 || le32(TRY(file.read(0, 4, "first header")), 0) != kLocalHeaderSignature)
        return false;
    return !TRY(find_end_record(file)).has_value();
}

ZipResult<std::uint64_t> ZipArchive::open_entry(const ZipEntry& entry) const {
    return open_archive_entry(ArchiveFile(m_fd, m_size), entry);
}

bool is_zip_folder_name(std::string_view name) {
    return name.ends_with('/') || name.ends_with('\\');
}

} // namespace pelmor
