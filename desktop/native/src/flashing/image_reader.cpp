#include "flashing/image_reader.hpp"

#include "platform/aligned_buffer.hpp"
#include "platform/file_io.hpp"

#include <algorithm>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <optional>
#include <utility>
#include <variant>

namespace pelmor {

namespace {

constexpr std::string_view kInvalidGzipHeader = "invalid gzip header";
constexpr std::string_view kCorruptDeflate = "corrupt deflate stream";
constexpr std::string_view kChecksumMismatch =
    "corrupt gzip stream does not have a matching checksum";
constexpr std::string_view kUnexpectedEof = "unexpected end of file";

// Linux hands out at most this much per read(); asking for more only obscures short reads.
constexpr std::size_t kMaxReadSize = 0x7ffff000;

constexpr std::uint8_t kGzipFlagHeaderCrc = 0x02;
constexpr std::uint8_t kGzipFlagExtra = 0x04;
constexpr std::uint8_t kGzipFlagName = 0x08;
constexpr std::uint8_t kGzipFlagComment = 0x10;
constexpr std::uint8_t kGzipFlagsReserved = 0xe0;

IoError invalid_gzip_header() {
    return IoError::with_message(IoErrorKind::InvalidInput, std::string(kInvalidGzipHeader));
}
IoError corrupt_deflate() {
    return IoError::with_message(IoErrorKind::InvalidInput, std::string(kCorruptDeflate));
}
IoError checksum_mismatch() {
    return IoError::with_message(IoErrorKind::InvalidInput, std::string(kChecksumMismatch));
}
IoError unexpected_eof() {
    return IoError::with_message(IoErrorKind::UnexpectedEof, std::string(kUnexpectedEof));
}

// What a read fails with once the reader has seen its cancel token set. Callers never show this
// text: they answer FlashCanceled (image_read_failure).
IoError read_canceled() {
    return IoError::with_message(IoErrorKind::Interrupted, "image read canceled");
}

// The open file, the count of bytes taken from it and, for a zip entry, the bytes left in its
// range. Every read is one read() call. Every input the decoders and the header parser take comes
// through here, so this is where the cancel token is looked at: before the first read and then
// once every kCancelCheckInterval bytes, one atomic load per interval.
struct FileInput {
    Fd fd;
    std::uint64_t bytes_read = 0;
    std::optional<std::uint64_t> remaining;
    CancelToken cancel;
    std::uint64_t next_cancel_check = 0; // the count of bytes_read at which to look again
    bool canceled = false;

    std::expected<std::size_t, IoError> read_some(std::uint8_t* destination, std::size_t length) {
        if (!canceled && bytes_read >= next_cancel_check) {
            canceled = cancel.is_canceled();
            next_cancel_check = bytes_read + kCancelCheckInterval;
        }
        if (canceled)
            return std::unexpected(read_canceled());
        if (remaining && *remaining == 0)
            return 0;
        length = std::min(length, kMaxReadSize);
        if (remaining)
            length = static_cast<std::size_t>(std::min<std::uint64_t>(length, *remaining));
        const std::size_t n =
            TRY(pelmor::read_some(fd, std::span(destination, length), OnInterrupt::Fail));
        bytes_read += n;
        if (remaining)
            *remaining -= n;
        return n;
    }
};

// The DECODE_BUFFER_SIZE buffer in front of a decoder: bytes [pos, len) are not yet consumed.
// In front of them come the bytes that the decoder gave back at the end of a deflate stream. The
// buffer starts on a page boundary, where the kernel's copy of the file into it is fastest.
struct InputBuffer {
    AlignedBuffer data{DECODE_BUFFER_SIZE};
    std::size_t pos = 0;
    std::size_t len = 0;
    bool at_end = false; // the file (or range) gave 0 bytes: nothing more will come
    std::uint8_t returned[8] = {};
    std::size_t returned_pos = 0;
    std::size_t returned_len = 0;

    bool empty() const { return pos == len && returned_pos == returned_len; }

    // One read into the buffer, which must be used up. At the end of the input it stays empty.
    std::expected<void, IoError> refill(FileInput& input) {
        if (at_end)
            return {};
        auto count = input.read_some(data.data(), DECODE_BUFFER_SIZE);
        if (!count)
            return std::unexpected(std::move(count).error());
        pos = 0;
        len = *count;
        at_end = len == 0;
        return {};
    }

    // The next byte of the input, or nothing at its end.
    std::expected<std::optional<std::uint8_t>, IoError> next_byte(FileInput& input) {
        if (returned_pos < returned_len)
            return std::optional<std::uint8_t>{returned[returned_pos++]};
        if (empty()) {
            if (auto refilled = refill(input); !refilled)
                return std::unexpected(std::move(refilled).error());
            if (empty())
                return std::optional<std::uint8_t>{};
        }
        return std::optional<std::uint8_t>{data.data()[pos++]};
    }
};

// A raw-deflate decoder over an InputBuffer. The ISA-L state is large, so it lives on the heap,
// allocated once per reader.
struct Inflater {
    std::unique_ptr<inflate_state> state = std::make_unique<inflate_state>();

    Inflater() { restart(); }

    // Ready for a new raw deflate stream (no zlib or gzip framing: headers and trailers are ours).
    void restart() {
        isal_inflate_init(state.get());
        state->crc_flag = ISAL_DEFLATE;
    }

    bool finished() const { return state->block_state == ISAL_BLOCK_FINISH; }

    // At the end of a deflate stream the decoder may hold up to 8 whole bytes that it read ahead
    // of the stream's last bit, from this call's input or an earlier one. They are what follows
    // the stream (a gzip trailer), so they go back in front of the buffer, low bits first.
    void give_back_unused(InputBuffer& buffer) {
        const int bits = std::max(state->read_in_length, 0);
        std::uint64_t unused = state->read_in >> (bits % 8);
        buffer.returned_pos = 0;
        buffer.returned_len = static_cast<std::size_t>(bits / 8);
        for (std::size_t i = 0; i < buffer.returned_len; ++i, unused >>= 8)
            buffer.returned[i] = static_cast<std::uint8_t>(unused);
        state->read_in = 0;
        state->read_in_length = 0;
    }

    enum class Outcome { Produced, Finished, InputEnded };

    struct Step {
        Outcome outcome;
        std::size_t produced;
    };

    // Decodes into `output` until some bytes come out, the deflate stream ends, or the input ends
    // without either. Refills the buffer from `input` (one read each time) as needed.
    std::expected<Step, IoError> decode(InputBuffer& buffer, FileInput& input,
                                        std::span<std::uint8_t> output) {
        const auto capacity = static_cast<std::uint32_t>(
            std::min<std::size_t>(output.size(), std::numeric_limits<std::uint32_t>::max()));
        for (;;) {
            if (finished())
                return Step{Outcome::Finished, 0};
            if (buffer.empty()) {
                if (auto refilled = buffer.refill(input); !refilled)
                    return std::unexpected(std::move(refilled).error());
            }
            const bool input_ended = buffer.at_end;
            const std::size_t pos_before = buffer.pos;
            state->next_in = buffer.data.data() + buffer.pos;
            state->avail_in = static_cast<std::uint32_t>(buffer.len - buffer.pos);
            state->next_out = output.data();
            state->avail_out = capacity;
            const int status = isal_inflate(state.get());
            // Bytes that ISA-L took into its bit buffer count as consumed here; at the end of the
            // stream give_back_unused recovers the ones it did not use.
            buffer.pos = static_cast<std::size_t>(state->next_in - buffer.data.data());
            if (status < 0)
                return std::unexpected(corrupt_deflate());
            const std::size_t produced = capacity - state->avail_out;
            if (finished())
                give_back_unused(buffer);
            if (produced > 0)
                return Step{Outcome::Produced, produced};
            if (finished())
                return Step{Outcome::Finished, 0};
            if (input_ended && buffer.empty())
                return Step{Outcome::InputEnded, 0};
            // A call that took no byte and gave none would only repeat itself.
            if (buffer.pos == pos_before && !buffer.empty())
                return std::unexpected(corrupt_deflate());
        }
    }
};

struct PlainReader {
    FileInput input;
};

struct ZipStoredReader {
    FileInput input;
};

struct ZipDeflatedReader {
    FileInput input;
    InputBuffer buffer;
    Inflater inflater;
    std::optional<IoError> failure; // kept: a decoder that failed is not run again
};

struct GzipReader {
    enum class Stage { Body, Done, Failed };

    FileInput input;
    InputBuffer buffer;
    Inflater inflater;
    Stage stage = Stage::Body;
    std::uint32_t crc = 0;  // CRC-32 of this member's bytes handed out so far
    std::uint32_t size = 0; // their count modulo 2^32
    std::optional<IoError> failure;

    // Reads and checks one member header (RFC 1952) and makes the decoder ready for its body.
    std::expected<void, IoError> start_member() {
        std::uint32_t header_crc = 0;
        auto next = [&]() -> std::expected<std::uint8_t, IoError> {
            auto byte = buffer.next_byte(input);
            if (!byte)
                return std::unexpected(std::move(byte).error());
            if (!*byte)
                return std::unexpected(unexpected_eof());
            header_crc = crc32_gzip_refl(header_crc, &**byte, 1);
            return **byte;
        };
        auto skip_through_zero = [&]() -> std::expected<void, IoError> {
            for (;;) {
                if (TRY(next()) == 0)
                    return {};
            }
        };
        if (TRY(next()) != 0x1f || TRY(next()) != 0x8b || TRY(next()) != 8)
            return std::unexpected(invalid_gzip_header());
        const std::uint8_t flags = TRY(next());
        if ((flags & kGzipFlagsReserved) != 0)
            return std::unexpected(invalid_gzip_header());
        for (int i = 0; i < 6; ++i) // modification time, extra flags, operating system
            (void)TRY(next());
        if ((flags & kGzipFlagExtra) != 0) {
            const unsigned low = TRY(next());
            const unsigned length = low | (unsigned{TRY(next())} << 8);
            for (unsigned i = 0; i < length; ++i)
                (void)TRY(next());
        }
        if ((flags & kGzipFlagName) != 0)
            TRY(skip_through_zero());
        if ((flags & kGzipFlagComment) != 0)
            TRY(skip_through_zero());
        if ((flags & kGzipFlagHeaderCrc) != 0) {
            const std::uint32_t expected = header_crc & 0xffff;
            const unsigned low = TRY(next());
            const unsigned stored = low | (unsigned{TRY(next())} << 8);
            if (stored != expected)
                return std::unexpected(invalid_gzip_header());
        }
        inflater.restart();
        crc = 0;
        size = 0;
        return {};
    }

    // Checks the trailer of the member just decoded; then either ends the stream at the end of
    // the file or starts the member that follows.
    std::expected<void, IoError> finish_member() {
        std::uint8_t trailer[8];
        for (auto& byte : trailer) {
            auto next = TRY(buffer.next_byte(input));
            if (!next)
                return std::unexpected(unexpected_eof());
            byte = *next;
        }
        auto little_endian = [&](int at) {
            return std::uint32_t{trailer[at]} | std::uint32_t{trailer[at + 1]} << 8 |
                   std::uint32_t{trailer[at + 2]} << 16 | std::uint32_t{trailer[at + 3]} << 24;
        };
        if (little_endian(0) != crc || little_endian(4) != size)
            return std::unexpected(checksum_mismatch());
        if (buffer.empty())
            TRY(buffer.refill(input));
        if (buffer.empty()) {
            stage = Stage::Done;
            return {};
        }
        return start_member();
    }

    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> output) {
        for (;;) {
            switch (stage) {
            case Stage::Done:
                return 0;
            case Stage::Failed:
                return std::unexpected(*failure);
            case Stage::Body:
                break;
            }
            auto step = inflater.decode(buffer, input, output);
            if (!step)
                return fail(std::move(step).error());
            switch (step->outcome) {
            case Inflater::Outcome::Produced:
                crc = crc32_gzip_refl(crc, output.data(), step->produced);
                size += static_cast<std::uint32_t>(step->produced);
                return step->produced;
            case Inflater::Outcome::InputEnded:
                return fail(unexpected_eof());
            case Inflater::Outcome::Finished:
                if (auto next = finish_member(); !next)
                    return fail(std::move(next).error());
                break;
            }
        }
    }

    std::unexpected<IoError> fail(IoError error) {
        stage = Stage::Failed;
        failure = error;
        return std::unexpected(std::move(error));
    }
};

std::expected<std::size_t, IoError> read_plain(FileInput& input, std::span<std::uint8_t> output) {
    return input.read_some(output.data(), output.size());
}

std::expected<std::size_t, IoError> read_deflated(ZipDeflatedReader& reader,
                                                  std::span<std::uint8_t> output) {
    if (reader.failure)
        return std::unexpected(*reader.failure);
    auto step = reader.inflater.decode(reader.buffer, reader.input, output);
    if (!step) {
        reader.failure = step.error();
        return std::unexpected(std::move(step).error());
    }
    // A finished stream, and an entry whose stored data ends early, both end the stream.
    return step->outcome == Inflater::Outcome::Produced ? step->produced : 0;
}

} // namespace

struct ImageReader::State {
    std::variant<PlainReader, GzipReader, ZipStoredReader, ZipDeflatedReader> variant;
    ImageKind kind;
    std::uint64_t expanded_size;

    const FileInput& input() const {
        return std::visit([](const auto& reader) -> const FileInput& { return reader.input; },
                          variant);
    }
};

ImageReader::ImageReader(std::unique_ptr<State> state) : m_state(std::move(state)) {}
ImageReader::ImageReader(ImageReader&&) noexcept = default;
ImageReader& ImageReader::operator=(ImageReader&&) noexcept = default;
ImageReader::~ImageReader() = default;

ImageKind ImageReader::kind() const {
    return m_state->kind;
}

bool ImageReader::canceled() const {
    return m_state->input().canceled;
}

Result<ImageReader> open_image_reader(const ImageSource& source, const CancelToken& cancel) {
    FileInput input;
    input.fd = TRY(open_file(source.path, OpenMode::ReadOnly));
    input.cancel = cancel;
    // The reader reads its file once, front to back.
    advise_sequential(input.fd);

    auto state = std::make_unique<ImageReader::State>(
        ImageReader::State{PlainReader{}, source.kind, source.expanded_size});
    // Nothing behind the image's end in its file is read.
    if (source.file_length)
        input.remaining = source.file_length;
    switch (source.kind) {
    case ImageKind::PlainImage:
        state->variant = PlainReader{std::move(input)};
        break;
    case ImageKind::Gzip: {
        auto& gzip = state->variant.emplace<GzipReader>();
        gzip.input = std::move(input);
        // A bad first header is kept for the first read rather than failing the opening.
        if (auto started = gzip.start_member(); !started)
            (void)gzip.fail(std::move(started).error());
        break;
    }
    case ImageKind::ZipStored:
    case ImageKind::ZipDeflated: {
        TRY(seek_to(input.fd, source.zip_entry.data_offset));
        std::uint64_t range = source.zip_entry.compressed_size;
        if (source.file_length)
            range = std::min(range, *source.file_length - std::min(*source.file_length,
                                                                   source.zip_entry.data_offset));
        input.remaining = range;
        if (source.kind == ImageKind::ZipStored) {
            state->variant = ZipStoredReader{std::move(input)};
        } else {
            auto& deflated = state->variant.emplace<ZipDeflatedReader>();
            deflated.input = std::move(input);
        }
        break;
    }
    }
    return ImageReader(std::move(state));
}

std::expected<std::size_t, IoError> read_image(ImageReader& reader,
                                               std::span<std::uint8_t> buffer) {
    if (buffer.empty())
        return 0;
    buffer = buffer.first(std::min(buffer.size(), IMAGE_READ_PIECE_SIZE));
    auto& state = *reader.m_state;
    return std::visit(
        [&](auto& variant) -> std::expected<std::size_t, IoError> {
            using T = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<T, PlainReader> || std::is_same_v<T, ZipStoredReader>)
                return read_plain(variant.input, buffer);
            else if constexpr (std::is_same_v<T, ZipDeflatedReader>)
                return read_deflated(variant, buffer);
            else
                return variant.read(buffer);
        },
        state.variant);
}

std::uint64_t image_reader_total(const ImageReader& reader) {
    return reader.m_state->expanded_size;
}

std::uint64_t source_bytes_read(const ImageReader& reader) {
    return reader.m_state->input().bytes_read;
}

CommandError image_read_failure(const ImageReader& reader, IoError error) {
    if (reader.canceled())
        return CommandError::flash_canceled();
    return CommandError::io(std::move(error));
}

Result<std::size_t> read_full(ImageReader& reader, std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto count = read_image(reader, buffer.subspan(filled));
        if (!count)
            return std::unexpected(image_read_failure(reader, std::move(count).error()));
        if (*count == 0)
            break;
        filled += *count;
    }
    return filled;
}

} // namespace pelmor
