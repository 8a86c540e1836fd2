#pragma once

#include "core/cancel.hpp"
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

// How many bytes a reader takes from its file between two looks at its cancel token. A stream
// may take any amount of input without handing out a byte (empty gzip members, a long header
// field, empty deflate blocks), so the callers' own check between chunks of output alone could
// leave a cancel unseen for as long as such input lasts.
inline constexpr std::uint64_t kCancelCheckInterval = 1024 * 1024;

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
    // True once a read stopped because the reader's cancel token was set.
    bool canceled() const;

    struct State;

private:
    friend Result<ImageReader> open_image_reader(const ImageSource& source,
                                                 const CancelToken& cancel);
    friend std::expected<std::size_t, IoError> read_image(ImageReader& reader,
                                                          std::span<std::uint8_t> buffer);
    friend std::uint64_t image_reader_total(const ImageReader& reader);
    friend std::uint64_t source_bytes_read(const ImageReader& reader);

    explicit ImageReader(std::unique_ptr<State> state);

    std::unique_ptr<State> m_state;
};

// Opens the file at `source.path` read-only and prepares the variant of `source.kind`: a zip
// entry's range is sought to and limited, nothing behind `source.file_length` is read (the file
// then seems to end there), a gzip reader checks its first member's header at once
// (a bad header does not fail the opening: the first read reports it). Io when the file cannot be
// opened or the seek fails. The reader's total is `source.expanded_size` as it is now.
//
// The reader looks at `cancel` before it first takes bytes from the file and again after every
// kCancelCheckInterval bytes; once it sees the token set, that read and every later one fail
// (canceled() tells so), the header check inside this call included.
[[nodiscard]] Result<ImageReader> open_image_reader(const ImageSource& source,
                                                    const CancelToken& cancel = CancelToken());

// Places the next expanded bytes, at most IMAGE_READ_PIECE_SIZE of them, at the start of
// `buffer` and returns their count; 0 with a non-empty buffer means the stream has ended. Decoding
// failures are I/O errors with exactly the texts "invalid gzip header", "corrupt deflate stream"
// (kind InvalidInput), "corrupt gzip stream does not have a matching checksum" (InvalidInput) and
// "unexpected end of file" (UnexpectedEof); a failed file read is passed on unchanged, an
// interrupted one included. A reader that failed keeps failing with the same error. A zip entry cut
// short ends the stream early, without error. A reader whose cancel token was seen set fails with
// an error of the Interrupted kind; callers report it through image_read_failure.
[[nodiscard]] std::expected<std::size_t, IoError> read_image(ImageReader& reader,
                                                             std::span<std::uint8_t> buffer);

// The expected total of the stream: the source's `expanded_size` when the reader was opened.
std::uint64_t image_reader_total(const ImageReader& reader);

// Bytes taken from the file so far. A gzip reader counts what it read into its buffer, so the
// count runs ahead of the decoder by at most DECODE_BUFFER_SIZE.
std::uint64_t source_bytes_read(const ImageReader& reader);

// The CommandError for a read of `reader` that failed with `error`: FlashCanceled when the reader
// stopped for its cancel token, else Io holding the error.
CommandError image_read_failure(const ImageReader& reader, IoError error);

// Fills `buffer` from the stream until it is full or the stream has ended and returns the count,
// less than the buffer's length only at the end of the stream. A read error ends it as Io, a
// cancel seen by the reader as FlashCanceled; interrupted reads are not repeated.
[[nodiscard]] Result<std::size_t> read_full(ImageReader& reader, std::span<std::uint8_t> buffer);

} // namespace pelmor
