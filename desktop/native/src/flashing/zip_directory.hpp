#pragma once

#include "core/cancel.hpp"
#include "core/command_error.hpp"
#include "platform/fd.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace pelmor {

// A reader of a zip archive's central directory (with zip64 records and a leading stub such as a
// self-extractor's). Its failures are texts that end the caller's own message: "invalid Zip
// archive: ...", "unsupported Zip archive: ..." or "i/o error: ...".

template <class T>
using ZipResult = std::expected<T, std::string>;

// How many directory records the walk reads between two looks at its cancel token. A directory
// may hold millions of tiny records, which take seconds to read; a look costs one atomic load.
inline constexpr std::uint64_t kZipCancelCheckRecords = 4096;

// The walk's failure when its cancel token was seen set.
inline constexpr std::string_view kZipWalkCanceled = "walk of the central directory canceled";

// One record of the central directory.
struct ZipEntry {
    std::uint64_t index = 0;
    std::string name; // decoded to UTF-8 (code page 437 unless the entry says UTF-8)
    unsigned flags = 0;
    unsigned method = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0; // in the file, any leading stub included

    // True when the entry's data lies as it is (method 0).
    bool stored() const;
};

// The archive in an open file of `size` bytes. The descriptor must outlive the archive.
class ZipArchive {
public:
    ZipArchive(const Fd& fd, std::uint64_t size) : m_fd(fd), m_size(size) {}

    // Reads the central directory record by record, in order, and hands each entry to `visit`.
    // Only one record is held at a time and the directory is read through a buffer of bounded
    // size, so an archive costs the same memory whatever its directory holds. The entry given to
    // `visit` is refilled for the next record, so `visit` may move from it. A damaged record ends
    // the walk with its description, after the records in front of it were visited. The walk
    // looks at `cancel` before the first record and after every kZipCancelCheckRecords records,
    // and ends with kZipWalkCanceled once it sees it set.
    [[nodiscard]] ZipResult<void> for_each_entry(const std::function<void(ZipEntry&)>& visit,
                                                 const CancelToken& cancel = CancelToken()) const;
    // Whether the file is the front of an archive whose end is missing: it begins with a local
    // file header and holds no end-of-central-directory record, as an archive cut short while it
    // was written or sent leaves it. A file that holds an end record, or begins otherwise, is not.
    [[nodiscard]] ZipResult<bool> is_cut_short() const;
    // Opens an entry the way reading it would: refuses an encrypted entry or a method other than
    // stored and deflated, finds the local file header and gives the offset in the file at which
    // the entry's data begins.
    [[nodiscard]] ZipResult<std::uint64_t> open_entry(const ZipEntry& entry) const;

private:
    const Fd& m_fd;
    std::uint64_t m_size;
};

// "i/o error: <the error's text>".
std::string zip_io_failure(const IoError& error);

// True when an entry's name ends in "/" or "\\": a folder, not a file.
bool is_zip_folder_name(std::string_view name);

} // namespace pelmor
