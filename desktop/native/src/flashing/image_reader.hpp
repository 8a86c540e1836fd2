#pragma once

#include "core/command_error.hpp"
#include "flashing/image_source.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

namespace pelmor {

// The read buffer in front of the gzip and raw-deflate decoders.
inline constexpr std::size_t DECODE_BUFFER_SIZE = 32 * 1024;

// The piece in which the flashing job's loops (hash, write, verify) read an image.
inline constexpr std::size_t IMAGE_CHUNK_SIZE = 16 * 1024 * 1024;

// The most one read_image hands out. Small enough to stay in the processor's cache between the
// decoder, the CRC and whatever the caller does next (hashing), which a 16 MiB piece would not.
inline constexpr std::size_t IMAGE_READ_PIECE_SIZE = 256 * 1024;

// The expanded image as one byte stream, from its first byte to its last, whatever the file's
// kind: a plain file, consecutive gzip members, or a zip entry stored or deflated. A reader owns
// its open file, its buffer and its decoder, all allocated when it is opened; reads allocate
// nothing. It never seeks after opening and belongs to the one thread that uses it. Releasing
// it (its destructor) closes the file.
class ImageReader {
public:
    ImageReader(ImageReader&&) noexcept;
    ImageReader& operator=(ImageReader&&) noexcept;
    ~ImageReader();

    // Which of the four variants this reader is.
    ImageKind kind() const;

    struct State;

private:
    friend Result<ImageReader> open_image_reader(const ImageSource& source);
    friend std::expected<std::size_t, IoError> read_image(ImageReader& reader,
                                                          std::span<std::uint8_t> buffer);
    friend std::uint64_t image_reader_total(const ImageReader& reader);
    friend std::uint64_t source_bytes_read(const ImageReader& reader);

    explicit ImageReader(std::unique_ptr<State> state);

    std::unique_ptr<State> m_state;
};

// Opens the file at `source.path` read-only and prepares the variant of `source.kind`: a zip
// entry's range is sought to and limited, a gzip reader checks its first member's header at once
// (a bad header does not fail the opening: the first read reports it). Io when the file cannot be
// opened or the seek fails. The reader's total is `source.expanded_size` as it is now.
[[nodiscard]] Result<ImageReader> open_image_reader(const ImageSource& source);

// Places the next expanded bytes, at most IMAGE_READ_PIECE_SIZE of them, at the start of
// `buffer` and returns their count; 0 with a non-empty buffer means the stream has ended. Decoding
// failures are I/O errors with exactly the texts "invalid gzip header", "corrupt deflate stream"
// (kind InvalidInput), "corrupt gzip stream does not have a matching checksum" (InvalidInput) and
// "unexpected end of file" (UnexpectedEof); a failed file read is passed on unchanged, an
// interrupted one included. A reader that failed keeps failing with the same error. A zip entry cut
// short ends the stream early, without error.
[[nodiscard]] std::expected<std::size_t, IoError> read_image(ImageReader& reader,
                                                             std::span<std::uint8_t> buffer);

// The expected total of the stream: the source's `expanded_size` when the reader was opened.
std::uint64_t image_reader_total(const ImageReader& reader);

// Bytes taken from the file so far. A gzip reader counts what it read into its buffer, so the
// count runs ahead of the decoder by at most DECODE_BUFFER_SIZE.
std::uint64_t source_bytes_read(const ImageReader& reader);

// Fills `buffer` from the stream until it is full or the stream has ended and returns the count,
// less than the buffer's length only at the end of the stream. Any read error ends it as Io;
// interrupted reads are not repeated.
[[nodiscard]] Result<std::size_t> read_full(ImageReader& reader, std::span<std::uint8_t> buffer);

} // namespace pelmor
