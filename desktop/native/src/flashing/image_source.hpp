#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace pelmor {

// How an image file is read.
enum class ImageKind {
    ZipStored,   // ".img.zip" whose chosen entry is stored: the entry's bytes as they lie
    ZipDeflated, // ".img.zip" whose chosen entry is deflated: raw deflate of the entry's bytes
    PlainImage,  // ".img": the whole file unchanged
    Gzip,        // ".img.gz": the whole file through a decoder of consecutive gzip members
};

// Where the chosen entry of a ".img.zip" lies inside the archive file.
struct ZipEntryRange {
    std::uint64_t data_offset = 0; // behind the entry's local file header
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    bool operator==(const ZipEntryRange&) const = default;
};

// An inspected image: its path, kind, the zip entry's range and the expected expanded size.
struct ImageSource {
    std::filesystem::path path;
    // The zip entry's range; meaningful only for the zip kinds.
    ZipEntryRange zip_entry;
    ImageKind kind = ImageKind::PlainImage;
    // For the zip kinds the entry's uncompressed size (at least 1), else the file's length; for a
    // gzip image only provisional until hashing learns the true expanded size.
    std::uint64_t expanded_size = 0;
    // The image is the file's first `file_length` bytes, and nothing behind them is read (a
    // download's partial file whose front is the image). Nothing: the whole file.
    std::optional<std::uint64_t> file_length{};
};

} // namespace pelmor
