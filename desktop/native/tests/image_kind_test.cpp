/*
 * Exercises the image checks that decide how a card image file is read: `detect_image_format`
 * picks a kind from the name's ending and, for `.img.zip`, walks the archive's central directory
 * to choose one entry and find where its data starts, while `inspect_image` adds existence,
 * emptiness and size checks in front of it. Most zip tests build an archive with `make_zip`, write
 * it into a `ScratchDir`, and compare the chosen entry to the ranges `make_zip` recorded for each
 * entry. Failures are matched on both the `CommandError` kind and the full message text. The
 * helpers below read raw bytes back, inflate raw deflate data and count open descriptors, so tests
 * can check that offsets point at real data and that failing paths leave no file open.
 */
#include "flashing/image_kind.hpp"
#include "flashing/zip_directory.hpp"
#include "platform/file_io.hpp"
#include "result_matchers.hpp"
#include "scratch_dir.hpp"
#include "test_zip.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <optional>
#include <string>
#include <vector>
#include <zlib.h>

namespace pelmor {
namespace {

using test_support::FailsWith;
using test_support::IsOk;

using test_support::make_zip;
using test_support::ScratchDir;
using test_support::write_test_file;
using test_support::ZipTestEntry;

// Expected text for any name whose ending is not one of the three supported ones.
constexpr const char* kUnsupported =
    "Invalid input: unsupported image format. Use .img, .img.gz, or .img.zip";

// Returns up to `length` bytes starting at `offset`; a file that ends early gives a shorter
// string.
std::string read_range(const std::filesystem::path& path, std::uint64_t offset,
                       std::uint64_t length) {
    std::ifstream file(path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(length, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(length));
    // Trims to what was really read, so a short read fails the comparison instead of matching on
    // trailing zero bytes.
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    return bytes;
}

// Inflates deflate data with no zlib or gzip wrapper, which is the form a zip entry's deflated
// bytes take on disk.
std::string raw_inflate(const std::string& compressed, std::size_t expected_size) {
    z_stream stream{};
    // Negative window bits of -15 select raw deflate with a 32 KiB window.
    EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
    // One spare byte means output longer than expected cannot fit exactly: inflate then does not
    // reach Z_STREAM_END, and the result is one byte too long.
    std::string out(expected_size + 1, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

// Counts this process's open descriptors through the Linux /proc file system. The iterator's own
// descriptor is counted too, but it is counted the same way on every call, so two counts can be
// compared.
std::size_t open_descriptor_count() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Only the name decides here: all paths under /nowhere do not exist, so any attempt to open them
// would fail these cases.
TEST(DetectImageFormat, DecidesKindFromNameEndingWithoutOpeningTheFile) {
    struct Case {
        std::string path;
        // Each case either gives an expected kind, or expects the unsupported-format error.
        std::optional<ImageKind> kind; // empty: unsupported
    };
    // Endings compare case-blind (CARD.IMG.GZ is Gzip), and trailing "/" or "/." still names
    // x.img. Any further suffix, such as .part, or a bare .gz or .zip, is rejected. Bytes that are
    // not valid UTF-8 are rejected only in the last component.
    const Case cases[] = {
        {"/nowhere/CARD.IMG.GZ", ImageKind::Gzip},
        {"/nowhere/x.img.gz", ImageKind::Gzip},
        {"/nowhere/x.img", ImageKind::PlainImage},
        {"relative/Card.Img", ImageKind::PlainImage},
        {"x.img", ImageKind::PlainImage},
        {"/nowhere/x.img/", ImageKind::PlainImage},
        {"/nowhere/x.img/.", ImageKind::PlainImage},
        {"/nowhere/.img", ImageKind::PlainImage},
        {"/nowhere/\xC3\xA9t\xC3\xA9.img", ImageKind::PlainImage},
        {"/nowhere\xFF/x.img", ImageKind::PlainImage}, // only the last component must be UTF-8
        {"/nowhere/x.gz", std::nullopt},
        {"/nowhere/x.zip", std::nullopt},
        {"/nowhere/x.img.bz2", std::nullopt},
        {"/nowhere/x.img.gz.part", std::nullopt},
        {"/nowhere/ximg", std::nullopt},
        {"/nowhere/x\xFF.img", std::nullopt},
        {"/nowhere/x.img/..", std::nullopt},
        {"", std::nullopt},
        {"/", std::nullopt},
        {".", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto detected = detect_image_format(c.path);
        if (c.kind) {
            ASSERT_THAT(detected, IsOk());
            EXPECT_EQ(detected->kind, *c.kind);
            // Kinds other than zip carry no entry range.
            EXPECT_FALSE(detected->zip_entry.has_value());
        } else {
            EXPECT_THAT(detected, FailsWith(CommandError::Kind::InvalidInput, kUnsupported));
        }
    }
}

// The mixed-case ending still counts as `.img.zip`, so the archive is opened and read, unlike the
// name-only cases above.
TEST(DetectImageFormat, MixedCaseZipEndingReadsTheArchive) {
    ScratchDir folder("kind");
    const auto path = folder.path() / "x.Img.Zip";
    // Method 0 stores the data uncompressed, which yields `ZipStored`.
    const auto zip = make_zip({{.name = "card.img", .data = "image bytes", .method = 0}});
    write_test_file(path, zip.bytes);
    const auto detected = detect_image_format(path);
    ASSERT_THAT(detected, IsOk());
    EXPECT_EQ(detected->kind, ImageKind::ZipStored);
    EXPECT_EQ(detected->zip_entry, zip.ranges[0]);
}

// Candidates are non-folder entries whose name ends in .img, compared case-blind. The largest
// wins; at equal size the greater lower-cased name wins; at equal names the later entry wins. With
// no candidate, a lone file is taken whatever its name.
TEST(DetectImageFormat, ChoosesTheImageEntry) {
    const std::string small(100, 'a');
    const std::string large(200, 'b');
    struct Case {
        std::string label;
        std::vector<ZipTestEntry> entries;
        std::size_t chosen;
    };
    const Case cases[] = {
        {"larger image wins",
         {{.name = "a.img", .data = small}, {.name = "b.img", .data = large}},
         1},
        {"larger image wins when it comes first",
         {{.name = "b.img", .data = large}, {.name = "a.img", .data = small}},
         0},
        {"equal sizes: greater lower-cased name wins",
         {{.name = "B.img", .data = small}, {.name = "a.img", .data = small}},
         0},
        {"equal names and sizes: the later entry wins",
         {{.name = "A.img", .data = small}, {.name = "a.img", .data = small}},
         1},
        {"equal names and sizes, other order",
         {{.name = "a.img", .data = small}, {.name = "A.img", .data = small}},
         1},
        {"names keep their folders",
         {{.name = "readme.txt", .data = large}, {.name = "images/Card.IMG", .data = small}},
         1},
        {"a lone file is the image whatever its name",
         {{.name = "img/", .data = ""}, {.name = "card.bin", .data = small}},
         1},
        {"backslash marks a folder too",
         {{.name = "img\\", .data = ""}, {.name = "card.bin", .data = small}},
         1},
        {"a folder named like an image is no candidate",
         {{.name = "card.img/", .data = ""}, {.name = "card.bin", .data = small}},
         1},
        // Code page 437: 0x80 is U+00C7 (C3 87), 0x9B is U+00A2 (C2 A2); decoded, 0x80 is greater.
        {"code page 437 names compare decoded",
         {{.name = "\x80.img", .data = small}, {.name = "\x9B.img", .data = small}},
         0},
        // With the UTF-8 flag, C2 A2 is U+00A2 itself and sorts below U+00C7.
        {"UTF-8 flagged names compare as UTF-8",
         {{.name = "\xC2\xA2.img", .data = small, .flags = 1u << 11},
          {.name = "\x80.img", .data = small}},
         1},
    };
    // One path is rewritten for every case, so no archive left over from an earlier case can be
    // read.
    ScratchDir folder("choice");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = folder.path() / "choice.img.zip";
        const auto zip = make_zip(c.entries);
        write_test_file(path, zip.bytes);
        const auto detected = detect_image_format(path);
        ASSERT_THAT(detected, IsOk());
        // These entries give no method and are expected to be stored, so the kind is `ZipStored`
        // in every case.
        EXPECT_EQ(detected->kind, ImageKind::ZipStored);
        EXPECT_EQ(detected->zip_entry, zip.ranges[c.chosen]);
    }
}

// Names of 65,000 code-page-437 bytes, each decoded to twice or three times that, across records
// that do not fit in one buffer of the directory reader: they still compare decoded and
// lower-cased, byte by byte to their last one, the later of equals winning.
TEST(DetectImageFormat, LongCodePage437NamesCompareToTheirEnd) {
    // The shared prefix decodes to 129,980 UTF-8 bytes. The order is therefore decided only by the
    // bytes after it, which lie beyond one buffer of the reader.
    const std::string prefix(64'990, '\xE1'); // U+00DF, two bytes in UTF-8
    const std::string data(10, 'd');
    // After the prefix, C3 87 beats C2 A2, 7A and 7F. Entry 3 equals entry 1 once lower-cased and
    // wins as the later one. Entry 5 is larger but its .txt name makes it no candidate, so index 3
    // is expected.
    const std::vector<ZipTestEntry> entries = {
        {.name = prefix + "\x9B.img", .data = data}, // U+00A2: C2 A2
        {.name = prefix + "\x80.IMG", .data = data}, // U+00C7: C3 87, the greatest so far
        {.name = prefix + "Z.img", .data = data},    // lower-cased z: 7A
        {.name = prefix + "\x80.img", .data = data}, // equal to entry 1 once lower-cased: later
        {.name = prefix + "\x7F.img", .data = data},
        {.name = prefix + "\x80.txt", .data = std::string(20, 'd')}, // no candidate
    };
    ScratchDir folder("long");
    const auto path = folder.path() / "long.img.zip";
    const auto zip = make_zip(entries);
    write_test_file(path, zip.bytes);
    const auto detected = detect_image_format(path);
    ASSERT_THAT(detected, IsOk());
    EXPECT_EQ(detected->zip_entry, zip.ranges[3]);
}

// Each case writes damaged or unusable bytes to the same path. Directory faults read "invalid zip
// file", faults tied to one entry read "failed to read zip entry N", and content faults get their
// own kinds.
TEST(DetectImageFormat, ZipFailures) {
    ScratchDir folder("fail");
    const auto path = folder.path() / "card.img.zip";
    const std::string shown = path.string();
    const std::string image(64, 'x');
    struct Case {
        std::string label;
        std::string bytes;
        CommandError::Kind kind;
        std::string text;
    };
    const auto zip_of = [](std::vector<ZipTestEntry> entries) { return make_zip(entries).bytes; };
    std::string bad_central = zip_of({{.name = "card.img", .data = image}});
    // The 30-byte fixed local header, the 8-byte name and the 64 data bytes come first, so this
    // index is where the central directory begins.
    bad_central[30 + 8 + 64] = 'X'; // first byte of the central directory record
    std::string bad_local = zip_of({{.name = "card.img", .data = image}});
    bad_local[0] = 'X';
    std::string good = zip_of({{.name = "card.img", .data = image}});
    // With no archive comment, the end of central directory record is the last 22 bytes.
    const std::size_t end_record = good.size() - 22;
    std::string directory_outside = good;
    // Offset 16 of the end record holds where the central directory starts; 0x10000 lies past this
    // small file.
    test_support::patch_le(directory_outside, end_record + 16, 4, 0x10000);
    std::string too_many_entries = good;
    // Offsets 8 and 10 hold the entry counts, raised to 2 while the directory holds only one
    // record.
    test_support::patch_le(too_many_entries, end_record + 8, 2, 2);
    test_support::patch_le(too_many_entries, end_record + 10, 2, 2);
    std::string header_outside = good;
    // Offset 42 of the central record holds the local header's offset, moved to 0x7000, past the
    // end of the file.
    test_support::patch_le(header_outside, 30 + 8 + 64 + 42, 4, 0x7000);
    // A record's signature damaged in place: the `n`-th central directory record.
    const auto damage_record = [](std::string bytes, int n) {
        // Skips `n` earlier central record signatures and then breaks the fourth byte of the next
        // one.
        std::size_t at = bytes.find("PK\x01\x02");
        for (int i = 0; i < n; ++i)
            at = bytes.find("PK\x01\x02", at + 1);
        bytes.at(at + 3) = 'X';
        return bytes;
    };
    // Entry 1 uses method 12, which cannot be opened, and record 2 is damaged. The expected error
    // names record 2, so the directory damage must be reported before any entry is judged.
    const std::string unopenable_then_damaged =
        damage_record(zip_of({{.name = "card.img", .data = image},
                              {.name = "notes.txt", .data = "BZh9...", .method = 12},
                              {.name = "more.txt", .data = "more"}}),
                      2);
    std::string zip64_locator_astray =
        make_zip({{.name = "card.img", .data = image}}, {.zip64_end_records = true}).bytes;
    // With zip64 end records, the 20-byte locator sits just before the 22-byte end record. Its
    // field at offset 8 is the zip64 record's offset, set to 3 so that it points at no record.
    test_support::patch_le(zip64_locator_astray, zip64_locator_astray.size() - 22 - 20 + 8, 8, 3);

    // An unsupported entry fails the archive even when a good image entry is present, and an
    // encrypted folder fails too. When several entries cannot be opened, the one with the lowest
    // index is named. With two files and no .img name, neither is chosen.
    const Case cases[] = {
        {"not an archive", "this is not a zip archive at all", CommandError::Kind::InvalidInput,
         "Invalid input: invalid zip file `" + shown +
             "`: invalid Zip archive: no end of central directory record found"},
        {"cut short", good.substr(0, good.size() - 10), CommandError::Kind::InvalidInput,
         "Invalid input: invalid zip file `" + shown +
             "`: invalid Zip archive: no end of central directory record found"},
        {"damaged central directory", bad_central, CommandError::Kind::InvalidInput,
         "Invalid input: invalid zip file `" + shown +
             "`: invalid Zip archive: damaged central directory record 0"},
        {"central directory beyond its end record", directory_outside,
         CommandError::Kind::InvalidInput,
         "Invalid input: invalid zip file `" + shown +
             "`: invalid Zip archive: central directory lies outside the archive"},
        {"more entries than the directory holds", too_many_entries,
         CommandError::Kind::InvalidInput,
         "Invalid input: invalid zip file `" + shown +
             "`: invalid Zip archive: central directory is too small for its entry count"},
        {"zip64 locator pointing astray", zip64_locator_astray, CommandError::Kind::InvalidInput,
         "Invalid input: invalid zip file `" + shown +
             "`: invalid Zip archive: zip64 end of central directory record not found"},
        {"local header beyond the end", header_outside, CommandError::Kind::InvalidInput,
         "Invalid input: failed to read zip entry 0 in `" + shown +
             "`: invalid Zip archive: local file header lies beyond the end of the file"},
        {"damaged local header", bad_local, CommandError::Kind::InvalidInput,
         "Invalid input: failed to read zip entry 0 in `" + shown +
             "`: invalid Zip archive: local file header not found"},
        {"bzip2 notes after the image",
         zip_of({{.name = "card.img", .data = image, .method = 8},
                 {.name = "notes.txt", .data = "BZh9...", .method = 12}}),
         CommandError::Kind::InvalidInput,
         "Invalid input: failed to read zip entry 1 in `" + shown +
             "`: unsupported Zip archive: Compression method not supported"},
        // The whole directory is read before any entry is judged: damage anywhere comes first.
        {"damaged record after an entry that cannot be opened", unopenable_then_damaged,
         CommandError::Kind::InvalidInput,
         "Invalid input: invalid zip file `" + shown +
             "`: invalid Zip archive: damaged central directory record 2"},
        {"two entries that cannot be opened: the first is named",
         zip_of({{.name = "card.img", .data = image},
                 {.name = "secret.txt", .data = "x", .flags = 1},
                 {.name = "notes.txt", .data = "BZh9...", .method = 12}}),
         CommandError::Kind::InvalidInput,
         "Invalid input: failed to read zip entry 1 in `" + shown +
             "`: unsupported Zip archive: Password required to decrypt file"},
        {"encrypted entry",
         zip_of({{.name = "readme.txt", .data = "hi"},
                 {.name = "card.img", .data = image, .flags = 1}}),
         CommandError::Kind::InvalidInput,
         "Invalid input: failed to read zip entry 1 in `" + shown +
             "`: unsupported Zip archive: Password required to decrypt file"},
        {"encrypted folder entry",
         zip_of({{.name = "img/", .data = "", .flags = 1}, {.name = "card.img", .data = image}}),
         CommandError::Kind::InvalidInput,
         "Invalid input: failed to read zip entry 0 in `" + shown +
             "`: unsupported Zip archive: Password required to decrypt file"},
        {"readme and bin",
         zip_of({{.name = "readme.txt", .data = "hi"}, {.name = "card.bin", .data = image}}),
         CommandError::Kind::InvalidInput,
         "Invalid input: zip file must contain exactly one .img entry"},
        {"only folders", zip_of({{.name = "a/", .data = ""}, {.name = "a/b/", .data = ""}}),
         CommandError::Kind::InvalidInput,
         "Invalid input: zip file must contain exactly one .img entry"},
        {"no entries", zip_of({}), CommandError::Kind::InvalidInput,
         "Invalid input: zip file must contain exactly one .img entry"},
        {"empty stored image", zip_of({{.name = "card.img", .data = ""}}),
         CommandError::Kind::ImageEmpty, "Image file is empty: " + shown},
        {"empty deflated image", zip_of({{.name = "card.img", .data = "", .method = 8}}),
         CommandError::Kind::ImageEmpty, "Image file is empty: " + shown},
    };
    // Counted once before all cases, so a descriptor left open by any failing path shows up in the
    // check after the loop.
    const std::size_t descriptors_before = open_descriptor_count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_test_file(path, c.bytes);
        const auto detected = detect_image_format(path);
        EXPECT_THAT(detected, FailsWith(c.kind, c.text));
    }
    EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

// A missing archive is expected to be an `Io` failure carrying the system's text, not
// `ImageNotFound`: no existence check runs before the archive is opened.
TEST(DetectImageFormat, ArchiveThatCannotBeOpenedOrReadIsAnIoFailure) {
    ScratchDir folder("io");
    const auto missing = detect_image_format(folder.path() / "missing.img.zip");
    EXPECT_THAT(missing, FailsWith(CommandError::Kind::Io,
                                   "I/O error: No such file or directory (os error 2)"));

    // A folder opens for reading but every read fails: the system's text is passed on.
    const auto folder_path = folder.path() / "folder.img.zip";
    // A directory can be opened but fails on read, so the read error is reported as an invalid zip
    // file that quotes error 21.
    std::filesystem::create_directory(folder_path);
    const auto unreadable = detect_image_format(folder_path);
    EXPECT_THAT(unreadable, FailsWith(CommandError::Kind::InvalidInput,
                                      "Invalid input: invalid zip file `" + folder_path.string() +
                                          "`: i/o error: Is a directory (os error 21)"));
}

// A directory of many tiny records takes long to walk, so the walk looks at its cancel token
// every kZipCancelCheckRecords records: a cancel that comes during the walk stops it at the next
// look, and an inspection that is canceled fails as the flash's cancel.
TEST(DetectImageFormat, CancelStopsTheWalkOfALongDirectory) {
    // Three check intervals of filler records come before the image, so a walk that stops early is
    // clearly shorter than the whole directory.
    std::vector<ZipTestEntry> entries;
    for (std::uint64_t i = 0; i < 3 * kZipCancelCheckRecords; ++i)
        entries.push_back({.name = "e" + std::to_string(i), .data = "x"});
    entries.push_back({.name = "card.img", .data = "image"});
    ScratchDir folder("cancel");
    const auto path = folder.path() / "many.img.zip";
    write_test_file(path, make_zip(entries).bytes);

    std::atomic<bool> canceled{false};
    const CancelToken cancel(&canceled);
    auto fd = open_file(path, OpenMode::ReadOnly);
    ASSERT_TRUE(fd.has_value());
    // Builds the archive reader directly from an open descriptor and the file's size, so
    // `for_each_entry` can be driven with a callback.
    const ZipArchive archive(*fd, std::filesystem::file_size(path));
    std::uint64_t visited = 0;
    const auto walked = archive.for_each_entry(
        [&](ZipEntry& entry) {
            ++visited;
            // Index 10 falls before the first check. The walk is therefore expected to end once
            // exactly `kZipCancelCheckRecords` records have been visited, not right at the flag.
            if (entry.index == 10)
                canceled = true;
        },
        cancel);
    ASSERT_FALSE(walked.has_value());
    // The walk reports cancellation with its own error value, and `inspect_image` turns that value
    // into `FlashCanceled`.
    EXPECT_EQ(walked.error(), kZipWalkCanceled);
    EXPECT_EQ(visited, kZipCancelCheckRecords);

    canceled = false;
    // With the flag cleared, the same token lets the full inspection succeed.
    EXPECT_THAT(inspect_image(path, cancel), IsOk());
    canceled = true;
    EXPECT_THAT(inspect_image(path, cancel),
                FailsWith(CommandError::Kind::FlashCanceled, "Flashing canceled by user."));
    // The overload without a token never stops, even while the flag is still set.
    EXPECT_THAT(inspect_image(path), IsOk()); // the listing's inspection has no token
}

// The data offset must come from the local header's name and extra lengths, because they can
// differ from the central record's lengths.
TEST(DetectImageFormat, DataOffsetFollowsTheLocalHeader) {
    ScratchDir folder("offset");
    const auto path = folder.path() / "card.img.zip";
    const std::string image = "0123456789abcdef";
    // The local header's extra field differs from the central one; only the local one counts.
    const auto zip =
        make_zip({{.name = "notes.txt", .data = "n"},
                  {.name = "card.img", .data = image, .local_extra = "\x99\x99\x04\x00pad!"}});
    write_test_file(path, zip.bytes);
    const auto detected = detect_image_format(path);
    ASSERT_THAT(detected, IsOk());
    EXPECT_EQ(detected->zip_entry, zip.ranges[1]);
    // Reading at the reported offset must give back exactly the stored image bytes.
    EXPECT_EQ(read_range(path, detected->zip_entry->data_offset, image.size()), image);
}

// Runs once with an ordinary end record and once with zip64 end records.
TEST(DetectImageFormat, LeadingStubAndTrailingComment) {
    ScratchDir folder("stub");
    const auto path = folder.path() / "card.img.zip";
    const std::string stub = "#!/bin/sh\nexit 0\n";
    for (const bool zip64 : {false, true}) {
        SCOPED_TRACE(zip64 ? "zip64 end records" : "ordinary end record");
        auto zip = make_zip({{.name = "card.img", .data = "image", .zip64 = zip64}},
                            {.zip64_end_records = zip64});
        // A comment holding the end record's signature must not be taken for the record.
        const std::string comment = "PK\x05\x06 is no end record: only a comment that mentions one";
        // The end record's last two bytes hold its comment length, patched to cover the comment
        // appended after it.
        test_support::patch_le(zip.bytes, zip.bytes.size() - 2, 2, comment.size());
        // The stub shifts every real position by its length while the archive's own offsets stay
        // unchanged. The reader must allow for that shift, and must not stop at the signature
        // inside the comment.
        write_test_file(path, stub + zip.bytes + comment);
        const auto detected = detect_image_format(path);
        ASSERT_THAT(detected, IsOk());
        // Worked example: the stub is 17 bytes, so the data is found 17 bytes after the offset
        // `make_zip` recorded.
        EXPECT_EQ(detected->zip_entry->data_offset, stub.size() + zip.ranges[0].data_offset);
        EXPECT_EQ(read_range(path, detected->zip_entry->data_offset, 5), "image");
    }
}

// Both entries carry zip64 extra fields and the archive ends with zip64 records. Sizes and offsets
// must therefore be taken from those fields for the deflated image to be chosen and measured.
TEST(DetectImageFormat, Zip64RecordsAndExtraFields) {
    ScratchDir folder("zip64");
    const auto path = folder.path() / "card.img.zip";
    const std::string image(5000, 'z');
    const auto zip = make_zip({{.name = "readme.txt", .data = "hello", .zip64 = true},
                               {.name = "card.img", .data = image, .method = 8, .zip64 = true}},
                              {.zip64_end_records = true});
    write_test_file(path, zip.bytes);
    const auto detected = detect_image_format(path);
    ASSERT_THAT(detected, IsOk());
    EXPECT_EQ(detected->kind, ImageKind::ZipDeflated);
    EXPECT_EQ(detected->zip_entry, zip.ranges[1]);
    EXPECT_EQ(detected->zip_entry->uncompressed_size, 5000u);
}

// An archive from an ordinary writer, to check that the offsets found point at real data.
TEST(DetectImageFormat, ArchiveFromMinizipWriter) {
    ScratchDir folder("minizip");
    const auto path = folder.path() / "card.img.zip";
    std::string image;
    for (int i = 0; i < 20000; ++i)
        image += std::to_string(i);
    const auto write_archive = [&](int method, const char* password) {
        // Creates the file anew each time, replacing the previous archive at the same path.
        zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
        ASSERT_NE(zip, nullptr);
        zip_fileinfo info{};
        const uLong crc =
            crc32(0, reinterpret_cast<const Bytef*>(image.data()), static_cast<uInt>(image.size()));
        // The entry sits under a folder prefix, uses raw deflate window bits, and is written with
        // the zip64 flag. The CRC is passed in because encryption needs it up front.
        ASSERT_EQ(zipOpenNewFileInZip3_64(zip, "pelmor/card.img", &info, nullptr, 0, nullptr, 0,
                                          nullptr, method, method == 0 ? 0 : 6, 0, -MAX_WBITS,
                                          DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, password, crc, 1),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, image.data(), static_cast<unsigned>(image.size())),
                  ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
        ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
    };

    write_archive(0, nullptr);
    auto detected = detect_image_format(path);
    ASSERT_THAT(detected, IsOk());
    EXPECT_EQ(detected->kind, ImageKind::ZipStored);
    // Stored data is not compressed, so the stored size equals the image length.
    EXPECT_EQ(detected->zip_entry->compressed_size, image.size());
    EXPECT_EQ(read_range(path, detected->zip_entry->data_offset, image.size()), image);

    write_archive(Z_DEFLATED, nullptr);
    detected = detect_image_format(path);
    ASSERT_THAT(detected, IsOk());
    EXPECT_EQ(detected->kind, ImageKind::ZipDeflated);
    EXPECT_EQ(detected->zip_entry->uncompressed_size, image.size());
    // The compressed bytes at the found offset must inflate back to the exact image.
    EXPECT_EQ(raw_inflate(read_range(path, detected->zip_entry->data_offset,
                                     detected->zip_entry->compressed_size),
                          image.size()),
              image);

    // A password sets the entry's encryption flag, so the only entry, index 0, cannot be opened.
    write_archive(Z_DEFLATED, "secret");
    detected = detect_image_format(path);
    EXPECT_THAT(detected,
                FailsWith(CommandError::Kind::InvalidInput,
                          "Invalid input: failed to read zip entry 0 in `" + path.string() +
                              "`: unsupported Zip archive: Password required to decrypt file"));
}

// Existence and emptiness are checked before the ending: an empty .txt reports `ImageEmpty`, and
// only the non-empty .txt reports the unsupported format.
TEST(InspectImage, ChecksExistenceAndLengthBeforeTheName) {
    ScratchDir folder("inspect");
    const auto& dir = folder.path();
    write_test_file(dir / "empty.img", "");
    write_test_file(dir / "empty.txt", "");
    write_test_file(dir / "notes.txt", "text");
    // A link to a file that does not exist counts as not found.
    std::filesystem::create_symlink(dir / "gone.img", dir / "dangling.img");
    using Kind = CommandError::Kind;
    struct Case {
        std::filesystem::path path;
        Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {dir / "missing.img", Kind::ImageNotFound,
         "Image file not found: " + (dir / "missing.img").string()},
        {dir / "missing.img.gz", Kind::ImageNotFound,
         "Image file not found: " + (dir / "missing.img.gz").string()},
        {dir / "dangling.img", Kind::ImageNotFound,
         "Image file not found: " + (dir / "dangling.img").string()},
        {dir / "missing\xFF.img", Kind::ImageNotFound,
         "Image file not found: " + dir.string() + "/missing\uFFFD.img"},
        {dir / "empty.img", Kind::ImageEmpty,
         "Image file is empty: " + (dir / "empty.img").string()},
        {dir / "empty.txt", Kind::ImageEmpty,
         "Image file is empty: " + (dir / "empty.txt").string()},
        {dir / "notes.txt", Kind::InvalidInput, kUnsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_THAT(inspect_image(c.path), FailsWith(c.kind, c.text));
    }
}

// The expanded size is the file length for plain and gzip images, and the entry's uncompressed
// size for zip images.
TEST(InspectImage, GivesKindRangeAndExpandedSize) {
    ScratchDir folder("sizes");
    const auto& dir = folder.path();
    write_test_file(dir / "plain.IMG", "12345");
    write_test_file(dir / "packed.img.gz", "not really gzip");
    const std::string image(3000, 'q');
    const auto zip = make_zip({{.name = "card.img", .data = image, .method = 8}});
    write_test_file(dir / "packed.img.zip", zip.bytes);
    // The link's own path is kept in the result, not the file it points to.
    std::filesystem::create_symlink(dir / "plain.IMG", dir / "link.img");

    const auto plain = inspect_image(dir / "plain.IMG");
    ASSERT_THAT(plain, IsOk());
    EXPECT_EQ(plain->path, dir / "plain.IMG");
    EXPECT_EQ(plain->kind, ImageKind::PlainImage);
    EXPECT_EQ(plain->expanded_size, 5u);

    const auto linked = inspect_image(dir / "link.img");
    ASSERT_THAT(linked, IsOk());
    EXPECT_EQ(linked->path, dir / "link.img");
    EXPECT_EQ(linked->expanded_size, 5u);

    const auto gzip = inspect_image(dir / "packed.img.gz");
    ASSERT_THAT(gzip, IsOk());
    EXPECT_EQ(gzip->kind, ImageKind::Gzip);
    // The .gz file is not decompressed: 15 is the length of "not really gzip" itself.
    EXPECT_EQ(gzip->expanded_size, 15u);

    const auto zipped = inspect_image(dir / "packed.img.zip");
    ASSERT_THAT(zipped, IsOk());
    EXPECT_EQ(zipped->kind, ImageKind::ZipDeflated);
    EXPECT_EQ(zipped->zip_entry, zip.ranges[0]);
    EXPECT_EQ(zipped->zip_entry.uncompressed_size, 3000u);
    // The deflated entry reports its uncompressed 3000 bytes as the expanded size, not its
    // compressed length.
    EXPECT_EQ(zipped->expanded_size, 3000u);
}

} // namespace
} // namespace pelmor
