/*
 * Exercises the image reader end to end. Each test writes bytes into its own scratch directory,
 * opens them as a plain, gzip or zip-entry source, and reads them out in pieces of a chosen size,
 * then compares the output with the original bytes. The cases cover multi-member gzip, trailers
 * near the input buffer edge, damaged and truncated input, zip entry ranges, read_full,
 * cancellation and open errors. Errors are checked both on the first failing read and on the reads
 * after it, which must fail the same way.
 */
#include "flashing/image_reader.hpp"
#include "result_matchers.hpp"
#include "scratch_dir.hpp"
#include "test_gzip.hpp"
#include "test_zip.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace pelmor {

// Lets gtest print an IoError by its text in failure messages. It lives in the type's own
// namespace so that argument-dependent lookup finds it.
void PrintTo(const IoError& error, std::ostream* out) {
    *out << error.text();
}

namespace {

namespace fs = std::filesystem;

// Random bytes with runs of zeros, the way a card image looks: some of it compresses well and
// some not at all.
std::string card_like_bytes(std::size_t size, unsigned seed) {
    // A fixed seed makes each call with the same size and seed produce the same bytes on every
    // run.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    std::size_t at = 0;
    while (at < size) {
        // Runs are 1000 to 40999 bytes long and are clipped to what is left. For example, with
        // size 200,000 and at 199,500, a run is at most 500 bytes.
        const std::size_t run = std::min<std::size_t>(size - at, 1000 + random() % 40000);
        // About two runs in three get random bytes, when the remainder is 1 or 2. The rest keep
        // the zeros the string was built with.
        if (random() % 3 != 0) {
            for (std::size_t i = 0; i < run; ++i)
                bytes[at + i] = static_cast<char>(random());
        }
        at += run;
    }
    return bytes;
}

using test_support::gzip_member;

// The fixture gives each test a fresh scratch directory and helpers that write files into it.
class ImageReaderTest : public ::testing::Test {
protected:
    fs::path write_file(const std::string& name, const std::string& bytes) {
        const fs::path path = m_dir / name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is used.
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::ssize(bytes));
        return path;
    }

    // expanded_size is the length of the bytes written, which for a gzip file is the compressed
    // file's length, not the image's. The cancel test overrides it.
    ImageSource source(const std::string& name, const std::string& bytes, ImageKind kind) {
        ImageSource result;
        result.path = write_file(name, bytes);
        result.kind = kind;
        result.expanded_size = bytes.size();
        return result;
    }

    // Declared before m_dir, and members are initialized in declaration order, so the scratch
    // directory exists when m_dir reads its path.
    test_support::ScratchDir m_scratch;
    const fs::path m_dir = m_scratch.path();
};

// A failed open throws, and gtest reports the uncaught exception as a failure of the running test.
ImageReader open_or_die(const ImageSource& source) {
    auto reader = open_image_reader(source);
    if (!reader)
        throw std::runtime_error(reader.error().display_text());
    return std::move(*reader);
}

struct Drained {
    std::string bytes;            // everything handed out before the end or the failure
    std::optional<IoError> error; // the failure, if the stream did not end cleanly
};

// Reads the stream to its end in pieces of `piece` bytes.
Drained drain(ImageReader& reader, std::size_t piece) {
    // Bytes from reads that succeeded are kept even when a later read fails, so tests can check
    // how much good output came before an error.
    Drained result;
    std::vector<std::uint8_t> buffer(piece);
    for (;;) {
        // read_image yields a byte count or an error. A count of zero means the stream ended
        // cleanly.
        auto count = read_image(reader, buffer);
        if (!count) {
            result.error = count.error();
            return result;
        }
        if (*count == 0)
            return result;
        // A read must never report more bytes than the buffer it was given.
        EXPECT_LE(*count, piece);
        result.bytes.append(reinterpret_cast<const char*>(buffer.data()), *count);
    }
}

// Builds the expected error, kind and message, to compare with what the reader reports.
IoError io_error(IoErrorKind kind, const char* text) {
    return IoError::with_message(kind, text);
}

// The last case has a 40,000-byte extra field, longer than the 32 KiB input buffer, so the header
// alone spans more than one buffer fill.
TEST_F(ImageReaderTest, GzipHeadersWithOptionalFieldsReadWhole) {
    const std::string image = card_like_bytes(200'000, 1);
    const std::pair<const char*, test_support::GzipHeader> cases[] = {
        {"no optional fields", {}},
        {"name", {.name = "card.img"}},
        {"extra, name, comment and header CRC",
         {.name = "card.img",
          .comment = "a comment",
          .extra = std::string(40'000, 'x'),
          .header_crc = true}},
    };
    for (const auto& [label, header] : cases) {
        SCOPED_TRACE(label);
        const std::string file = gzip_member(image, header);
        ImageReader reader = open_or_die(source("x.img.gz", file, ImageKind::Gzip));
        const Drained drained = drain(reader, IMAGE_CHUNK_SIZE);
        EXPECT_FALSE(drained.error.has_value());
        // Comparing with EXPECT_TRUE keeps a failure from printing both 200,000-byte strings.
        EXPECT_TRUE(drained.bytes == image);
        // Equality with the file size shows that the reader consumed the whole file, trailer
        // included.
        EXPECT_EQ(source_bytes_read(reader), file.size());
    }
}

TEST_F(ImageReaderTest, TwoMemberGzipReadsAsTheWholeImage) {
    // The odd length splits into members of 150,000 and 150,001 bytes.
    const std::string image = card_like_bytes(300'001, 2);
    const std::string file =
        gzip_member(image.substr(0, 150'000)) + gzip_member(image.substr(150'000));
    // Pieces that end inside members, at odd places and across the 32 KiB input buffer.
    for (std::size_t piece : {std::size_t{1}, std::size_t{4097}, IMAGE_CHUNK_SIZE}) {
        SCOPED_TRACE(piece);
        ImageReader reader = open_or_die(source("x.img.gz", file, ImageKind::Gzip));
        // The total is known before any read and equals the file's length.
        EXPECT_EQ(image_reader_total(reader), file.size());
        const Drained drained = drain(reader, piece);
        EXPECT_FALSE(drained.error.has_value());
        EXPECT_TRUE(drained.bytes == image);
        EXPECT_EQ(source_bytes_read(reader), file.size());
        // The end stays the end.
        std::vector<std::uint8_t> buffer(16);
        // Once the stream has ended, another read again returns 0 and not an error.
        EXPECT_EQ(read_image(reader, buffer), 0u);
    }
}

// The decoder reads ahead of a deflate stream's end; what it read must still be found as the
// trailer when the stream ends just before or after the edge of the 32 KiB input buffer.
TEST_F(ImageReaderTest, MemberEndsAroundTheInputBufferEdge) {
    // Huffman-coded bytes, so the deflate stream ends in the middle of a byte.
    std::mt19937 random(8);
    // Sixteen letters at random compress only through Huffman codes, with no long matches.
    std::string first(30'000, '\0');
    for (auto& byte : first)
        byte = static_cast<char>('a' + random() % 16);
    const std::string second = card_like_bytes(5'000, 9);
    // Subtracts the 10-byte header and the 8-byte trailer, leaving the length of the deflate data
    // alone.
    const std::size_t body = gzip_member(first).size() - 18;
    for (int shift = -64; shift <= 16; ++shift) {
        SCOPED_TRACE(shift);
        // Header (10 bytes, 2 of extra length, the extra field), body, then the trailer at
        // DECODE_BUFFER_SIZE + shift.
        const std::size_t extra = DECODE_BUFFER_SIZE + shift - 12 - body;
        const std::string file =
            gzip_member(first, {.extra = std::string(extra, 'e')}) + gzip_member(second);
        ImageReader reader = open_or_die(source("x.img.gz", file, ImageKind::Gzip));
        const Drained drained = drain(reader, 3000);
        EXPECT_FALSE(drained.error.has_value());
        // The second member comes out right only if the reader found the first trailer at its
        // exact position.
        EXPECT_TRUE(drained.bytes == first + second);
    }
}

// Two empty members produce no bytes, yet every byte of both is consumed.
TEST_F(ImageReaderTest, GzipOfNothingEndsAtOnce) {
    const std::string file = gzip_member("") + gzip_member("");
    ImageReader reader = open_or_die(source("x.img.gz", file, ImageKind::Gzip));
    const Drained drained = drain(reader, 1024);
    EXPECT_FALSE(drained.error.has_value());
    EXPECT_EQ(drained.bytes, "");
    EXPECT_EQ(source_bytes_read(reader), file.size());
}

// Each damaged file hands out `good` bytes of the image and then fails with `error`.
TEST_F(ImageReaderTest, DamagedGzipFailsAfterTheGoodBytes) {
    const std::string image = card_like_bytes(100'000, 3);
    const std::string member = gzip_member(image);
    const std::string named = gzip_member(image, {.name = "card.img", .header_crc = true});
    const IoError bad_header = io_error(IoErrorKind::InvalidInput, "invalid gzip header");
    const IoError eof = io_error(IoErrorKind::UnexpectedEof, "unexpected end of file");
    const IoError mismatch = io_error(IoErrorKind::InvalidInput,
                                      "corrupt gzip stream does not have a matching checksum");
    const IoError corrupt = io_error(IoErrorKind::InvalidInput, "corrupt deflate stream");

    // Returns a copy with the byte at `at` XORed by the mask.
    auto with_byte = [](std::string bytes, std::size_t at, std::uint8_t xor_mask) {
        bytes[at] = static_cast<char>(bytes[at] ^ xor_mask);
        return bytes;
    };
    // Header of 10 bytes, then a deflate block whose type is the reserved value 3.
    const std::string reserved_block = member.substr(0, 10) + std::string("\x07\x00", 2);

    struct Case {
        const char* label;
        std::string file;
        std::size_t good;
        IoError error;
    };
    // Byte 2 of a gzip header is the compression method and byte 3 the flags, where 0x20 is a
    // reserved bit. In `named`, the 8-byte name and its terminator are followed by the header CRC,
    // hence +9. Offset 14 is 4 bytes into the name. The trailer's last 8 bytes are the CRC-32 and
    // then the length. Damage after the first member fails only once the whole image is out.
    const Case cases[] = {
        {"zero padding after the last member", member + std::string(512, '\0'), image.size(),
         bad_header},
        {"one stray byte after the last member", member + "x", image.size(), bad_header},
        {"a lone magic byte after the last member", member + "\x1f", image.size(), eof},
        {"not gzip at all", image, 0, bad_header},
        {"compression method other than deflate", with_byte(member, 2, 0x01), 0, bad_header},
        {"reserved header flag", with_byte(member, 3, 0x20), 0, bad_header},
        {"wrong header CRC", with_byte(named, named.find("card.img") + 9, 0x01), 0, bad_header},
        {"empty file", "", 0, eof},
        {"cut inside the header", member.substr(0, 5), 0, eof},
        {"cut inside the file name", named.substr(0, 14), 0, eof},
        {"cut inside the trailer", member.substr(0, member.size() - 3), image.size(), eof},
        {"cut before the trailer", member.substr(0, member.size() - 8), image.size(), eof},
        {"wrong CRC-32", with_byte(member, member.size() - 8, 0x01), image.size(), mismatch},
        {"wrong length", with_byte(member, member.size() - 1, 0x01), image.size(), mismatch},
        {"reserved deflate block type", reserved_block, 0, corrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Opening never fails on the contents: the first read reports a bad first header.
        ImageReader reader = open_or_die(source("x.img.gz", c.file, ImageKind::Gzip));
        const Drained drained = drain(reader, 8192);
        // ASSERT stops the case here, so the error is never dereferenced when it is absent.
        ASSERT_TRUE(drained.error.has_value());
        EXPECT_EQ(*drained.error, c.error);
        EXPECT_EQ(drained.bytes.size(), c.good);
        EXPECT_TRUE(drained.bytes == image.substr(0, c.good));
        // A failed reader keeps failing the same way rather than pretending the stream ended.
        std::vector<std::uint8_t> buffer(16);
        // A failed reader keeps reporting the same error on later reads.
        EXPECT_EQ(read_image(reader, buffer), std::unexpected(c.error));
    }
}

TEST_F(ImageReaderTest, CutGzipBodyFailsWithUnexpectedEof) {
    const std::string image = card_like_bytes(100'000, 4);
    const std::string member = gzip_member(image);
    ImageReader reader =
        open_or_die(source("x.img.gz", member.substr(0, member.size() / 2), ImageKind::Gzip));
    const Drained drained = drain(reader, IMAGE_CHUNK_SIZE);
    EXPECT_EQ(drained.error, io_error(IoErrorKind::UnexpectedEof, "unexpected end of file"));
    EXPECT_LT(drained.bytes.size(), image.size());
    EXPECT_TRUE(drained.bytes == image.substr(0, drained.bytes.size()));
}

TEST_F(ImageReaderTest, ZipEntriesHandOutExactlyTheirRange) {
    const std::string image = card_like_bytes(150'000, 5);
    // make_zip returns the archive bytes and each entry's range, in entry order. The third entry
    // leaves data after the two image entries.
    const test_support::TestZip zip = test_support::make_zip({
        {.name = "stored.img", .data = image, .method = 0},
        {.name = "deflated.img", .data = image, .method = 8},
        {.name = "after.txt", .data = "the archive goes on behind the entries"},
    });
    const fs::path path = write_file("x.img.zip", zip.bytes);
    for (ImageKind kind : {ImageKind::ZipStored, ImageKind::ZipDeflated}) {
        const ZipEntryRange range = zip.ranges[kind == ImageKind::ZipStored ? 0 : 1];
        SCOPED_TRACE(kind == ImageKind::ZipStored ? "stored" : "deflated");
        // The range gives the entry's offset, compressed size and uncompressed size.
        ImageSource entry{path, range, kind, range.uncompressed_size};
        ImageReader reader = open_or_die(entry);
        EXPECT_EQ(reader.kind(), kind);
        EXPECT_EQ(image_reader_total(reader), image.size());
        const Drained drained = drain(reader, 10'000);
        EXPECT_FALSE(drained.error.has_value());
        EXPECT_TRUE(drained.bytes == image);
        // Reading exactly the compressed size shows that the reader stayed inside the entry's
        // range.
        EXPECT_EQ(source_bytes_read(reader), range.compressed_size);
    }
}

TEST_F(ImageReaderTest, ZipDeflatedEntryCutShortEndsEarlyWithoutError) {
    const std::string image = card_like_bytes(150'000, 6);
    const std::string deflated = test_support::raw_deflate(image);
    const std::string file = "HEADER" + deflated + "TRAILER";
    // Offset 6 skips "HEADER". The range covers only half of the deflate data.
    ImageSource entry{write_file("x.img.zip", file),
                      {6, deflated.size() / 2, image.size()},
                      ImageKind::ZipDeflated,
                      image.size()};
    ImageReader reader = open_or_die(entry);
    const Drained drained = drain(reader, IMAGE_CHUNK_SIZE);
    // Unlike a cut gzip stream, a deflated zip entry that runs out of range ends cleanly, handing
    // out only the prefix it could decode.
    EXPECT_FALSE(drained.error.has_value());
    EXPECT_GT(drained.bytes.size(), 0u);
    EXPECT_LT(drained.bytes.size(), image.size());
    EXPECT_TRUE(drained.bytes == image.substr(0, drained.bytes.size()));
    EXPECT_EQ(source_bytes_read(reader), deflated.size() / 2);
}

TEST_F(ImageReaderTest, ZipDeflatedGarbageIsACorruptDeflateStream) {
    // A first byte of 0xff sets the last-block bit and block type 3, which is reserved.
    const std::string garbage(4096, '\xff');
    ImageSource entry{write_file("x.img.zip", garbage),
                      {0, garbage.size(), 1 << 20},
                      ImageKind::ZipDeflated,
                      1 << 20};
    ImageReader reader = open_or_die(entry);
    const Drained drained = drain(reader, 4096);
    EXPECT_EQ(drained.error, io_error(IoErrorKind::InvalidInput, "corrupt deflate stream"));
    std::vector<std::uint8_t> buffer(16);
    EXPECT_EQ(read_image(reader, buffer), std::unexpected(*drained.error));
}

TEST_F(ImageReaderTest, ReadFullFillsToTheEndOfTheStream) {
    const std::string image = "0123456789";
    ImageReader reader = open_or_die(source("x.img", image, ImageKind::PlainImage));
    std::vector<std::uint8_t> buffer(IMAGE_CHUNK_SIZE);
    // read_full stops at the end of the stream: 10 bytes into a larger buffer, then 0.
    EXPECT_EQ(read_full(reader, buffer), 10u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 10), image);
    EXPECT_EQ(read_full(reader, buffer), 0u);
    EXPECT_EQ(source_bytes_read(reader), 10u);
}

TEST_F(ImageReaderTest, ReadFullJoinsDecodedPiecesAndReportsDecodeErrorsAsIo) {
    const std::string image = card_like_bytes(100'000, 7);
    const std::string member = gzip_member(image);
    ImageReader whole = open_or_die(source("a.img.gz", member, ImageKind::Gzip));
    std::vector<std::uint8_t> buffer(60'000);
    // read_full joins decoded pieces until the buffer is full: 60,000 bytes, then the remaining
    // 40,000.
    ASSERT_EQ(read_full(whole, buffer), 60'000u);
    EXPECT_TRUE(std::string(buffer.begin(), buffer.end()) == image.substr(0, 60'000));
    ASSERT_EQ(read_full(whole, buffer), 40'000u);
    EXPECT_TRUE(std::string(buffer.begin(), buffer.begin() + 40'000) == image.substr(60'000));

    // Two bytes are cut from the length field of the trailer.
    ImageReader cut =
        open_or_die(source("b.img.gz", member.substr(0, member.size() - 2), ImageKind::Gzip));
    ASSERT_EQ(read_full(cut, buffer), 60'000u);
    // The second call reports the failure, wrapped as an I/O command error, rather than the bytes
    // decoded before it.
    EXPECT_EQ(read_full(cut, buffer), std::unexpected(CommandError::io(io_error(
                                          IoErrorKind::UnexpectedEof, "unexpected end of file"))));
}

// Input that gives no output: a stored deflate block of `data` (not the last block), then
// `count` empty stored blocks, then an empty last block.
std::string empty_stored_blocks_after(const std::string& data, std::size_t count) {
    auto stored_block = [](bool last, const std::string& bytes) {
        // A stored block's header byte is the last-block bit with type 0. LEN and its complement
        // follow, so an empty block takes 5 bytes.
        std::string block(1, last ? '\x01' : '\x00');
        test_support::put16(block, bytes.size());
        test_support::put16(block, ~bytes.size() & 0xFFFF);
        return block + bytes;
    };
    std::string stream = stored_block(false, data);
    const std::string empty = stored_block(false, "");
    // Reserves room for the count empty blocks and the final one.
    stream.reserve(stream.size() + (count + 1) * empty.size());
    for (std::size_t i = 0; i < count; ++i)
        stream += empty;
    return stream + stored_block(true, "");
}

std::string repeated(const std::string& piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// Each file holds a small image and several MiB of input that yields no byte. Read as it is, it
// gives the image and ends; once the flag is set, the reader stops within kCancelCheckInterval
// (and one input buffer) of the file instead of consuming the rest, and keeps failing.
TEST_F(ImageReaderTest, CancelIsSeenWhileInputGivesNoOutput) {
    const std::string image = card_like_bytes(50'000, 10);
    // Four check intervals of filler lie well beyond the bound on how far a canceled reader may
    // read.
    const std::size_t filler = 4 * kCancelCheckInterval;
    const std::string empty_member = gzip_member("");
    const std::string members =
        gzip_member(image) + repeated(empty_member, filler / empty_member.size());
    const std::string long_name = gzip_member(image, {.name = std::string(filler, 'n')});
    // Dividing by 5, the size of an empty stored block, gives about `filler` bytes of blocks.
    const std::string blocks = empty_stored_blocks_after(image, filler / 5);
    struct Case {
        const char* label;
        std::string file;
        ImageKind kind;
        bool cancel_before_opening; // else once the image's bytes are out
    };
    const Case cases[] = {
        {"empty gzip members after the image", members, ImageKind::Gzip, false},
        {"a gzip name field of several MiB", long_name, ImageKind::Gzip, true},
        {"empty stored blocks in a deflated zip entry", blocks, ImageKind::ZipDeflated, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ImageSource entry = source("x.img.gz", c.file, c.kind);
        // The entry range covers the whole file from offset 0, and the output is the image's size.
        entry.zip_entry = {0, c.file.size(), image.size()};
        entry.expanded_size = image.size();
        {
            // The uncanceled pass shows that each file is valid and is read to its last byte.
            ImageReader whole = open_or_die(entry);
            const Drained drained = drain(whole, IMAGE_CHUNK_SIZE);
            EXPECT_FALSE(drained.error.has_value());
            EXPECT_TRUE(drained.bytes == image);
            EXPECT_EQ(source_bytes_read(whole), c.file.size());
        }

        // The token holds the flag's address, and the flag is declared before the reader so that
        // it outlives it.
        std::atomic<bool> flag{c.cancel_before_opening};
        auto opened = open_image_reader(entry, CancelToken(&flag));
        ASSERT_TRUE(opened.has_value());
        ImageReader& reader = *opened;
        std::vector<std::uint8_t> buffer(image.size());
        // Stays 0 when the flag was set before opening.
        std::uint64_t at_cancel = 0;
        if (!c.cancel_before_opening) {
            ASSERT_EQ(read_full(reader, buffer), image.size());
            EXPECT_TRUE(std::string(buffer.begin(), buffer.end()) == image);
            at_cancel = source_bytes_read(reader);
            flag = true;
        }
        // The header is parsed while the reader is opened, so a flag set before saw it there.
        EXPECT_EQ(reader.canceled(), c.cancel_before_opening);
        const auto read = read_image(reader, buffer);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind(), IoErrorKind::Interrupted);
        EXPECT_TRUE(reader.canceled());
        // After the flag is set, the reader may read at most one check interval plus one decode
        // buffer further.
        EXPECT_LE(source_bytes_read(reader), at_cancel + kCancelCheckInterval + DECODE_BUFFER_SIZE);
        // Stopping short of the file's end shows that the filler was not consumed.
        EXPECT_LT(source_bytes_read(reader), c.file.size());
        // It keeps failing, and the callers' texts are the cancel's, not an I/O error's.
        EXPECT_EQ(read_image(reader, buffer), std::unexpected(read.error()));
        // read_full and image_read_failure both map a cancel to flash_canceled, not to an I/O
        // error.
        EXPECT_EQ(read_full(reader, buffer), std::unexpected(CommandError::flash_canceled()));
        EXPECT_EQ(image_read_failure(reader, read.error()), CommandError::flash_canceled());
    }
}

TEST_F(ImageReaderTest, OpeningFailsWithTheSystemError) {
    const fs::path archive = write_file("x.img.zip", "PK");
    struct Case {
        const char* label;
        ImageSource source;
        int code;
    };
    const Case cases[] = {
        {"missing file", {m_dir / "missing.img", 0, 0, 0, ImageKind::PlainImage, 1}, ENOENT},
        {"entry offset the file cannot be sought to",
         {archive, ~std::uint64_t{0}, 1, 1, ImageKind::ZipStored, 1},
         EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto reader = open_image_reader(c.source);
        // The display text joins "I/O error: ", the system's message and the error number in
        // parentheses.
        EXPECT_THAT(reader,
                    test_support::FailsWith(CommandError::Kind::Io,
                                            std::string("I/O error: ") + std::strerror(c.code) +
                                                " (os error " + std::to_string(c.code) + ")"));
        ASSERT_FALSE(reader.has_value());
        // The error must also equal one built from the same OS error code.
        EXPECT_EQ(reader.error(), CommandError::io(IoError::from_os(c.code)));
    }
}

} // namespace
} // namespace pelmor
