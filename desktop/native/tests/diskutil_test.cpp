// ctest-labels: standins
#include "disks/diskutil.hpp"
#include "disks_test_support.hpp"
#include "result_matchers.hpp"

#include <array>
#include <cerrno>
#include <gtest/gtest.h>

namespace pelmor {
namespace {

using test_support::FailsWith;
using test_support::IsOk;

using test_support::PathFirst;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_script;

// Reads a recorded diskutil property list from the fixtures folder.
std::string fixture(const std::string& name) {
    return read_file(std::filesystem::path(PELMOR_FIXTURES_DIR) / "disks" / name);
}

// A property list whose top dictionary holds `body`.
std::string dict_plist(const std::string& body) {
    // Wraps `body` as the top-level dict, so each case supplies only its key and value pairs.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body +
           "</dict>\n</plist>\n";
}

TEST(DiskutilRecords, DecodesWholeDiskInfoSkippingOtherKeys) {
    // The fixture nests a second MediaName and a negative TotalSize inside an unknown key; both
    // belong to the skipped value.
    const auto info = decode_diskutil_info(fixture("info_usb_sd_reader.plist"));
    ASSERT_THAT(info, IsOk());
    // Fields not set here keep their DiskutilInfo defaults, so any other decoded field would make
    // the comparison fail.
    DiskutilInfo expected;
    expected.MediaName = "SD Card Reader";
    expected.TotalSize = 67108864;
    expected.Internal = false;
    expected.BusProtocol = "USB";
    expected.Ejectable = true;
    expected.RemovableMedia = true;
    expected.RemovableMediaOrExternalDevice = true;
    expected.WritableMedia = true;
    EXPECT_EQ(*info, expected);
}

TEST(DiskutilRecords, DecodesPartitionInfo) {
    const auto info = decode_diskutil_info(fixture("info_fat_partition.plist"));
    ASSERT_THAT(info, IsOk());
    // MediaName decodes to an empty string in this partition record.
    EXPECT_EQ(info->MediaName, "");
    EXPECT_EQ(info->TotalSize, 62914560u);
    EXPECT_EQ(info->FilesystemType, "msdos");
    EXPECT_EQ(info->FilesystemName, "MS-DOS FAT32");
    EXPECT_EQ(info->MountPoint, "/Volumes/PELMOR");
    EXPECT_EQ(info->WritableMedia, true);
}

TEST(DiskutilRecords, DecodesPhysicalList) {
    const auto list = decode_diskutil_list(fixture("list_physical.plist"));
    ASSERT_THAT(list, IsOk());
    // Each record is {identifier, TotalSize, partitions}. Partitions keep the order in which they
    // appear in the list.
    const DiskutilList expected = {{
        {"disk0", 536870912000, {{"disk0s1"}, {"disk0s2"}}},
        {"disk2", 67108864, {{"disk2s1"}}},
        {"disk3", 34359738368, {{"disk3s1"}}},
        // A blank card has no Partitions key at all.
        {"disk4", 41943040, {}},
    }};
    EXPECT_EQ(*list, expected);
}

TEST(DiskutilRecords, InfoFieldCases) {
    struct Case {
        std::string name;
        std::string body;
        std::expected<DiskutilInfo, std::string> result;
    };
    // Starts from a default DiskutilInfo and applies one setter, so each expectation names only
    // the field it changes.
    const auto with = [](auto set) {
        DiskutilInfo info;
        set(info);
        return info;
    };
    // Skipped however deep it nests: far deeper than a thread's stack could follow by recursion.
    std::string deep;
    // Builds 200000 nested arrays under an unknown key. MediaName must still be read after them,
    // which shows that skipping does not recurse once per level.
    for (int i = 0; i < 200000; ++i)
        deep += "<array>";
    for (int i = 0; i < 200000; ++i)
        deep += "</array>";
    // Key names match case-sensitively. Unknown keys are skipped, even when repeated. A known key
    // given twice is an error, even with equal values. TotalSize covers 0 to 2^64-1. Entities are
    // decoded, whitespace inside string values is kept as written, and a comment inside a key is
    // ignored.
    const Case cases[] = {
        {"empty dictionary", "", DiskutilInfo{}},
        {"key differing in case is skipped", "<key>mediaName</key><string>x</string>",
         DiskutilInfo{}},
        {"unknown key twice", "<key>Other</key><true/><key>Other</key><array/>", DiskutilInfo{}},
        {"size zero is present", "<key>TotalSize</key><integer>0</integer>",
         with([](DiskutilInfo& i) { i.TotalSize = 0; })},
        {"largest size", "<key>TotalSize</key><integer>18446744073709551615</integer>",
         with([](DiskutilInfo& i) { i.TotalSize = 18446744073709551615u; })},
        {"write-protected", "<key>WritableMedia</key><false/>",
         with([](DiskutilInfo& i) { i.WritableMedia = false; })},
        {"entities in text", "<key>MediaName</key><string>A &amp; B</string>",
         with([](DiskutilInfo& i) { i.MediaName = "A & B"; })},
        {"text of blanks kept as written", "<key>MediaName</key><string>   </string>",
         with([](DiskutilInfo& i) { i.MediaName = "   "; })},
        {"blanks around text kept", "<key>MediaName</key><string>\n Card \t</string>",
         with([](DiskutilInfo& i) { i.MediaName = "\n Card \t"; })},
        {"key split by a comment", "<key>Media<!-- x -->Name</key><string>x</string>",
         with([](DiskutilInfo& i) { i.MediaName = "x"; })},
        {"deeply nested unknown value",
         "<key>Other</key>" + deep +
             "<key>MediaName</key>"
             "<string>x</string>",
         with([](DiskutilInfo& i) { i.MediaName = "x"; })},
        {"duplicate MediaName",
         "<key>MediaName</key><string>a</string><key>MediaName</key><string>a</string>",
         std::unexpected("duplicate field `MediaName`")},
        {"negative size", "<key>TotalSize</key><integer>-1</integer>",
         std::unexpected("invalid value: integer `-1`, expected u64")},
        {"size beyond 64 bits", "<key>TotalSize</key><integer>18446744073709551616</integer>",
         std::unexpected("invalid value: integer `18446744073709551616`, expected u64")},
        {"Internal as a string", "<key>Internal</key><string>yes</string>",
         std::unexpected("invalid type: string \"yes\", expected a boolean")},
        {"MediaName as an integer", "<key>MediaName</key><integer>5</integer>",
         std::unexpected("invalid type: integer `5`, expected a string")},
        {"size as a string", "<key>TotalSize</key><string>64</string>",
         std::unexpected("invalid type: string \"64\", expected u64")},
        {"flag as an array", "<key>Ejectable</key><array/>",
         std::unexpected("invalid type: sequence, expected a boolean")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole std::expected values are compared, so error strings must match word for word.
        EXPECT_EQ(decode_diskutil_info(dict_plist(c.body)), c.result);
    }
}

TEST(DiskutilRecords, ListFieldCases) {
    struct Case {
        std::string name;
        std::string body;
        std::expected<DiskutilList, std::string> result;
    };
    // A missing AllDisksAndPartitions gives an empty list. Size is optional and Partitions
    // defaults to empty. Repeated disks are kept. DeviceIdentifier is required at both disk and
    // partition level, and the wrong container type is reported as map or sequence.
    const Case cases[] = {
        {"no AllDisksAndPartitions", "<key>WholeDisks</key><array/>", DiskutilList{}},
        {"disk without Size or Partitions",
         "<key>AllDisksAndPartitions</key><array><dict><key>DeviceIdentifier</key>"
         "<string>disk2</string></dict></array>",
         DiskutilList{{{"disk2", std::nullopt, {}}}}},
        {"the same disk twice",
         "<key>AllDisksAndPartitions</key><array>"
         "<dict><key>DeviceIdentifier</key><string>disk2</string></dict>"
         "<dict><key>DeviceIdentifier</key><string>disk2</string></dict></array>",
         DiskutilList{{{"disk2", std::nullopt, {}}, {"disk2", std::nullopt, {}}}}},
        {"partition without DeviceIdentifier",
         "<key>AllDisksAndPartitions</key><array><dict><key>DeviceIdentifier</key>"
         "<string>disk2</string><key>Partitions</key><array><dict><key>DeviceIdentifier</key>"
         "<string>disk2s1</string></dict><dict><key>Size</key><integer>1</integer></dict>"
         "</array></dict></array>",
         std::unexpected("missing field `DeviceIdentifier`")},
        {"disk without DeviceIdentifier",
         "<key>AllDisksAndPartitions</key><array><dict><key>Size</key><integer>1</integer>"
         "</dict></array>",
         std::unexpected("missing field `DeviceIdentifier`")},
        {"Partitions not an array",
         "<key>AllDisksAndPartitions</key><array><dict><key>DeviceIdentifier</key>"
         "<string>disk2</string><key>Partitions</key><dict/></dict></array>",
         std::unexpected("invalid type: map, expected a sequence")},
        {"disk record not a dictionary",
         "<key>AllDisksAndPartitions</key><array><string>disk2</string></array>",
         std::unexpected("invalid type: string \"disk2\", expected a dictionary")},
        {"duplicate AllDisksAndPartitions",
         "<key>AllDisksAndPartitions</key><array/><key>AllDisksAndPartitions</key><array/>",
         std::unexpected("duplicate field `AllDisksAndPartitions`")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_diskutil_list(dict_plist(c.body)), c.result);
    }
}

TEST(DiskutilRecords, ReaderFaults) {
    // A valid, empty property list that the cases concatenate or surround with junk.
    const std::string one = dict_plist("");
    struct Case {
        std::string name;
        std::string bytes;
        std::string fault;
    };
    // Faults are checked outside, around and inside the plist element. Invalid UTF-8 fails even
    // inside a value that would otherwise be skipped.
    const Case cases[] = {
        {"empty output", "", "empty output, expected a property list"},
        {"blank output", " \n", "empty output, expected a property list"},
        {"two property lists", one + one, "trailing value outside the property list"},
        {"text before the document", "junk" + one, "unexpected text outside the property list"},
        {"declaration only", "<?xml version=\"1.0\"?>\n", "no property list in the output"},
        {"invalid UTF-8 in a skipped value",
         "<plist><dict><key>Other</key><string>\xff</string></dict></plist>",
         "malformed property list: invalid UTF-8"},
        {"element inside a key",
         "<plist><dict><key>Media<b/>Name</key><string>x</string></dict>"
         "</plist>",
         "unexpected element <b> inside <key>"},
        {"two values in one plist", "<plist><dict/><dict/></plist>",
         "trailing value inside <plist>"},
        {"top value an array", "<plist><array/></plist>",
         "invalid type: sequence, expected a dictionary"},
        {"top value a string", "<plist><string>x</string></plist>",
         "invalid type: string \"x\", expected a dictionary"},
        {"not a property list", "<html/>", "expected <plist>, found <html>"},
        {"key without value", "<plist><dict><key>MediaName</key></dict></plist>",
         "key `MediaName` has no value"},
        {"unknown element", "<plist><dict><key>A</key><thing/></dict></plist>",
         "unexpected element <thing> in property list"},
        {"malformed integer", "<plist><dict><key>A</key><integer>1x</integer></dict></plist>",
         "invalid integer `1x`"},
        {"text after the document", one + "junk", "unexpected text outside the property list"},
        {"comment after the document", one + "<!-- x -->",
         "unexpected text after the property list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_diskutil_info(c.bytes), std::unexpected(c.fault));
    }
    // An unterminated document is checked only for its prefix, because the rest of the message is
    // not fixed by this test.
    const auto malformed = decode_diskutil_list("<plist><dict>");
    ASSERT_FALSE(malformed.has_value());
    EXPECT_TRUE(malformed.error().starts_with("malformed property list: ")) << malformed.error();
}

TEST(Diskutil, DevNodePathAndFailureDetail) {
    // The identifier is prefixed with "/dev/" as it stands, with no trimming or case change.
    EXPECT_EQ(dev_node_path("disk4s1"), "/dev/disk4s1");
    EXPECT_EQ(dev_node_path(" Disk4"), "/dev/ Disk4");

    struct Case {
        std::string out, err, detail;
    };
    // Each stream is trimmed, and both are joined as stderr then "; " then stdout. When both are
    // blank, the result is a fixed fallback. The invalid byte becomes the replacement character,
    // and a trailing Unicode space is trimmed like ASCII blanks.
    const Case cases[] = {
        {"", " \n\t\n", "command failed without details"},
        {"", "", "command failed without details"},
        {" out \n", "\n err ", "err; out"},
        {"  only out\n", "", "only out"},
        {"", "only err\n", "only err"},
        {"", "bad \xff byte\xe2\x80\x83", "bad \xef\xbf\xbd byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        // A plain exit with status 1; only the two streams vary between cases.
        ProcessOutput output{c.out, c.err, {ExitStatus::Kind::Exited, 1}};
        EXPECT_EQ(command_failure_detail(output), c.detail);
    }
}

// A fake diskutil on PATH, made from a shell script body; it logs its arguments to args.log.
class FakeDiskutil : public ::testing::Test {
protected:
    // The script first appends each argument followed by "|" to args.log, then runs `body`. The
    // log therefore shows the exact argument boundaries.
    void install(const std::string& body) {
        write_script(m_dir.path() / "diskutil", "printf '%s|' \"$@\" >> '" +
                                                    (m_dir.path() / "args.log").string() + "'\n" +
                                                    body);
    }
    std::string log() const { return read_file(m_dir.path() / "args.log"); }

    ScratchDir m_dir;
    // Initialized from m_dir, which is declared first, so the folder exists before it goes on
    // PATH.
    PathFirst m_path{m_dir.path()};
};

TEST_F(FakeDiskutil, PassesArgumentsWithoutShellAndDiscardsOutput) {
    install("echo noise; echo more >&2; exit 0\n");
    // Quotes and $HOME must reach the script unchanged, which holds only if the arguments bypass a
    // shell.
    const std::vector<std::string> arguments = {"mount", "/dev/disk2s1 with 'quotes' $HOME"};
    EXPECT_THAT(run_diskutil(arguments), IsOk());
    EXPECT_THAT(unmount_disk("disk4"), IsOk());
    // unmount_disk("disk4") is expected to run `unmountDisk force /dev/disk4`.
    EXPECT_EQ(log(), "mount|/dev/disk2s1 with 'quotes' $HOME|unmountDisk|force|/dev/disk4|");
}

TEST_F(FakeDiskutil, FailureStatusGivesCommandTextAndTrimmedStandardError) {
    struct Case {
        std::string script;
        std::string display;
    };
    // The failure text quotes the command line, then the trimmed stderr. With no stderr, nothing
    // follows the colon. Stdout is ignored on failure, even when it holds a valid plist. Death by
    // signal 9 counts as a failure too.
    const Case cases[] = {
        {"exit 1\n", "Failed to run `diskutil info -plist /dev/disk4`: "},
        {"echo '<plist><dict/></plist>'; printf '\\n  No such disk \\377\\n\\n' >&2; exit 3\n",
         "Failed to run `diskutil info -plist /dev/disk4`: No such disk \xef\xbf\xbd"},
        {"echo ignored; kill -9 $$\n", "Failed to run `diskutil info -plist /dev/disk4`: "},
    };
    const std::array<std::string, 3> arguments = {"info", "-plist", "/dev/disk4"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        install(c.script);
        const auto info = diskutil_info(arguments);
        EXPECT_THAT(info, FailsWith(CommandError::Kind::CommandFailed, c.display));
    }
}

// Exit 0 with no output or with the wrong top-level type is a parse_output error. Text on stderr
// is ignored when the exit succeeds.
TEST_F(FakeDiskutil, UndecodableOutputIsParseOutput) {
    const std::array<std::string, 3> arguments = {"list", "-plist", "physical"};
    install("exit 0\n");
    EXPECT_EQ(diskutil_list(arguments).error(),
              CommandError::parse_output("empty output, expected a property list"));
    install("echo '<plist><array/></plist>'\n");
    EXPECT_EQ(diskutil_list(arguments).error().display_text(),
              "Could not parse system output: invalid type: sequence, expected a dictionary");
    install("echo '<plist><dict><key>AllDisksAndPartitions</key><array/></dict></plist>'; "
            "echo warning >&2\n");
    EXPECT_EQ(diskutil_list(arguments), DiskutilList{});
}

TEST(Diskutil, MissingToolIsIoError) {
    ScratchDir empty;
    const char* saved = std::getenv("PATH");
    const std::string restore = saved ? saved : "";
    ::setenv("PATH", empty.path().c_str(), 1);
    const auto result = run_diskutil(std::vector<std::string>{"list"});
    ::setenv("PATH", restore.c_str(), 1);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CommandError(IoError::from_os(ENOENT)));
}

TEST(Diskutil, StandInFailureReadsAsTheToolsMessage) {
    test_support::SimulatedMac mac;
    const std::array<std::string, 3> arguments = {"info", "-plist", "/dev/disk9"};
    const auto info = diskutil_info(arguments);
    EXPECT_THAT(
        info,
        FailsWith(
            CommandError::Kind::CommandFailed,
            "Failed to run `diskutil info -plist /dev/disk9`: Unable to find disk /dev/disk9"));
}

} // namespace
} // namespace pelmor
