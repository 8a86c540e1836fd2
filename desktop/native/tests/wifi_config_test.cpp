// ctest-labels: standins
// wifi.txt, and what may stand at its name, and the last stretch of a flash on a simulated card.

#include "disks_test_support.hpp"
#include "flash_test_support.hpp"
#include "flashing/wifi_config.hpp"
#include "platform/file_write.hpp"

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmor {
namespace {

using test_support::read_bytes;
using test_support::RecordingSink;
using test_support::ScratchDir;
using test_support::SimulatedMac;

// 8192 sectors of 512 bytes each, so mtype reads the file system 4,194,304 bytes into the card's
// image file.
constexpr std::uint64_t kStandInFat = 8192 * 512; // where the stand-in's cards have their FAT

// Folds a result into one string, so a single EXPECT_EQ can check a failure, a written path or a
// success without a path. Failures give the error's display text; otherwise the path, or the
// placeholder when none was set.
std::string outcome(const Result<StartFlashResult>& result) {
    if (!result)
        return result.error().display_text();
    return result->wifiFilePath.value_or("<hotspot>");
}

// Reads `file` out of a FAT file system inside `image`, starting `offset` bytes in, using mtools'
// "image@@offset" form. Setting MTOOLS_SKIP_CHECK makes mtools skip its consistency checks of the
// file system. The variable stays set for the rest of the test process.
std::string mtype(const std::filesystem::path& image, std::uint64_t offset,
                  const std::string& file) {
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    auto output = run_process(
        {"mtype", {"-i", image.string() + "@@" + std::to_string(offset), file}, std::nullopt, -1});
    // A process that fails to start and one that exits unsuccessfully both give "<missing>", so a
    // test that expects content fails with a readable value.
    return output && output->success() ? output->stdout_bytes : "<missing>";
}

// Logs every diskutil run of the simulated Mac, with the clock at its start and its end, through
// a wrapper put first on PATH; so a test counts the runs and measures the waits between them.
class DiskutilLog {
public:
    // One diskutil run as the wrapper logged it. `ended` stays zero when the log holds no end line
    // for the run.
    struct Run {
        std::string command; // the first argument
        std::chrono::nanoseconds started{}, ended{};
    };

    // Members are initialised in declaration order, so m_bin exists before the comma expression
    // creates that directory and hands it to PathFirst.
    explicit DiskutilLog(const SimulatedMac& mac)
        : m_bin(mac.dir() / "logged-bin"), m_file(mac.dir() / "diskutil.log"),
          m_path_first((std::filesystem::create_directory(m_bin), m_bin)) {
        // Single quotes keep paths with blanks whole when the wrapper script runs them.
        const std::string log = "'" + m_file.string() + "'";
        const std::string real = "'" + (test_support::standins_bin() / "diskutil").string() + "'";
        // The wrapper appends "start <ns> <first argument>" and then runs the real diskutil with
        // every argument. It keeps that run's exit status, appends "end <ns>" and exits with the
        // saved status, so the job sees diskutil's own result. The `date +%s%N` call gives
        // nanoseconds since the epoch.
        std::string body = "echo \"start $(date +%s%N) $1\" >> " + log + "\n";
        body += real + " \"$@\"\nstatus=$?\n";
        body += "echo \"end $(date +%s%N)\" >> " + log + "\nexit $status\n";
        test_support::write_script(m_bin / "diskutil", body);
    }

    // The wrapper appends and recreates the file, so removing it makes the next runs() see only
    // later runs.
    void clear() const { std::filesystem::remove(m_file); }

    // Parses the log word by word: a keyword, a time, and after "start" the command. For example,
    // "start 100 list" then "end 250" gives one Run {"list", 100 ns, 250 ns}. An end line before
    // any start is skipped.
    std::vector<Run> runs() const {
        std::vector<Run> runs;
        std::istringstream in(test_support::read_file(m_file));
        for (std::string word; in >> word;) {
            long long ns = 0;
            in >> ns;
            if (word == "start") {
                runs.push_back({});
                in >> runs.back().command;
                runs.back().started = std::chrono::nanoseconds(ns);
            } else if (!runs.empty()) {
                runs.back().ended = std::chrono::nanoseconds(ns);
            }
        }
        return runs;
    }

private:
    std::filesystem::path m_bin, m_file;
    // Declared last, so it is built only after m_bin's directory has been created.
    test_support::PathFirst m_path_first;
};

// Each CR and each LF becomes one blank of its own, so "a\r\nb" keeps its length as "a  b". Other
// blanks are left alone.
TEST(StripLineBreaks, EveryBreakBecomesABlank) {
    const std::pair<std::string, std::string> cases[] = {
        {"Home", "Home"}, {"a\r\nb", "a  b"}, {"\n\r", "  "}, {" x ", " x "}, {"", ""}};
    for (const auto& [text, stripped] : cases)
        EXPECT_EQ(strip_line_breaks(text), stripped);
}

// Writes wifi.txt into the folder `dir` as a flash does: through the folder, opened first.
Result<std::filesystem::path> write_into(const std::filesystem::path& dir, std::string_view ssid,
                                         std::string_view password,
                                         const std::optional<std::string>& bssid) {
    // The folder is opened first and the file is written relative to it. A failure to open the
    // folder becomes a CommandError carrying the OS error.
    auto folder = open_directory(dir);
    if (!folder)
        return std::unexpected(CommandError(std::move(folder).error()));
    return write_wifi_file(*folder, dir, ssid, password, bssid);
}

TEST(WriteWifiFile, ThreeLinesReplacingAnOldFile) {
    ScratchDir dir;
    std::ofstream(dir.path() / "wifi.txt") << "an old file that was longer\n";
    // A fixed umask makes the mode of the created file predictable.
    const mode_t mask = ::umask(022);
    auto path = write_into(dir.path(), " Home ", "pa\r\nss", std::nullopt);
    ::umask(mask);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, dir.path() / "wifi.txt");
    // The file holds the SSID, the password and the BSSID, one per line, with an empty line when
    // there is no BSSID. The SSID's outer blanks are kept. Nothing is left over from the longer
    // old file.
    EXPECT_EQ(read_bytes(*path), " Home \npa  ss\n\n");
    ASSERT_TRUE(write_into(dir.path(), "a\nb", "", "aa:bb\r").has_value());
    // An empty password gives an empty line. The CR in the BSSID becomes a blank, as in the SSID.
    EXPECT_EQ(read_bytes(*path), "a b\n\naa:bb \n");

    // The file is removed so the next write creates it afresh under umask 027.
    std::filesystem::remove(*path);
    ::umask(027);
    ASSERT_TRUE(write_into(dir.path(), "x", "y", std::nullopt).has_value());
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(path->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    // A folder that does not exist fails when it is opened, with the OS error text ENOENT gives.
    const auto missing = write_into(dir.path() / "gone", "x", "y", std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display_text(), "I/O error: No such file or directory (os error 2)");
}

TEST(WriteWifiFile, NeverWritesThroughALinkNorIntoAFifoNorASharedFile) {
    // Whatever stands at wifi.txt on the card, nothing is written anywhere but into a regular
    // file of that name alone, and nothing blocks the flash: not a link to a file elsewhere, not
    // a FIFO (whose open would wait for a reader forever, or whose reader would get the
    // password), not a file with a second link elsewhere.
    ScratchDir dir;
    ScratchDir outside_dir;
    const std::filesystem::path wifi = dir.path() / "wifi.txt";
    const std::filesystem::path outside = outside_dir.path() / "elsewhere";
    // Kept outside the cases so the loop can read from it after the write and reset it before the
    // next case.
    Fd reader; // the read end of a FIFO, when a case opens one
    const struct {
        const char* what;
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {"a link to a file",
         [&] {
             std::ofstream(outside) << "kept";
             std::filesystem::create_symlink(outside, wifi);
         },
         "I/O error: Too many levels of symbolic links (os error 40)"},
        {"a link to nothing", [&] { std::filesystem::create_symlink(outside, wifi); },
         "I/O error: Too many levels of symbolic links (os error 40)"},
        {"a FIFO without a reader", [&] { ASSERT_EQ(::mkfifo(wifi.c_str(), 0600), 0); },
         "I/O error: No such device or address (os error 6)"},
        {"a FIFO with a reader",
         [&] {
             ASSERT_EQ(::mkfifo(wifi.c_str(), 0600), 0);
             // Opened with O_NONBLOCK, so opening the read end does not wait for a writer.
             reader = Fd::adopt(::open(wifi.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
             ASSERT_TRUE(reader);
         },
         "I/O error: " + wifi.string() + " is not a regular file"},
        {"a second link to a file",
         [&] {
             std::ofstream(outside) << "kept";
             std::filesystem::create_hard_link(outside, wifi);
         },
         "I/O error: " + wifi.string() + " has more than one link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // std::filesystem::remove deletes a link itself, not its target, so each case starts with
        // neither path present.
        std::filesystem::remove(wifi);
        std::filesystem::remove(outside);
        reader.reset();
        c.make();
        // Recorded so the check below catches a write that created, removed or changed the file
        // outside, including through a link to nothing.
        const bool had_outside = std::filesystem::exists(outside);

        const auto written = write_into(dir.path(), "Net", "secret", std::nullopt);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().display_text(), c.error);
        EXPECT_EQ(std::filesystem::exists(outside), had_outside);
        if (had_outside) {
            EXPECT_EQ(read_bytes(outside), "kept");
        }
        if (reader) {
            char byte = 0;
            // A read of 0 on the FIFO's read end means end of file: no writer holds it open and no
            // bytes were left in it.
            EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "the FIFO got bytes";
        }
    }
}

TEST(ConfigureFlashedCard, MountsAPartitionThatIsNotMounted) {
    SimulatedMac mac;
    const std::string card = mac.add_card({"--size", "64M"});
    RecordingSink sink;
    // Stays false, so the token never cancels the job.
    const std::atomic<bool> never(false);
    const auto result = configure_flashed_card(
        {"img", card, "Net", "pw", "11:22", test_support::listed_identity(card)}, 1000, sink,
        CancelToken(&never));
    EXPECT_EQ(outcome(result), (mac.dir() / "Volumes" / "PELMOR" / "wifi.txt").string());
    // Reads wifi.txt straight from the card's image, showing that the bytes reached the card
    // itself.
    EXPECT_EQ(mtype(mac.dir() / "disks" / (card + ".img"), kStandInFat, "::/wifi.txt"),
              "Net\npw\n11:22\n");
    // The mount point is gone afterwards, so the partition the job mounted was unmounted again.
    EXPECT_FALSE(std::filesystem::exists(mac.dir() / "Volumes" / "PELMOR"));
    EXPECT_EQ(sink.events().size(), 3u); // config, finalize, done
}

TEST(ConfigureFlashedCard, SearchFailures) {
    SimulatedMac mac;
    // Two FAT partitions on one card.
    const std::string two = mac.add_card({"--size", "64M", "--blank"});
    {
        std::string mbr(512, '\0');
        for (int slot = 0; slot < 2; ++slot) {
            // Slot 0 starts at sector 2048 and slot 1 at 2048 + 40960 = 43008. Each covers 40960
            // sectors, which is 20 MiB.
            const std::uint32_t start = 2048 + slot * 40960, count = 40960;
            char* entry = mbr.data() + 446 + 16 * slot;
            // Byte 4 of each 16-byte entry, from offset 446, is the partition type. Bytes 8 and 12
            // hold the start and the count as little-endian 32-bit values.
            entry[4] = 0x0E;
            for (int i = 0; i < 4; ++i) {
                entry[8 + i] = static_cast<char>(start >> (8 * i));
                entry[12 + i] = static_cast<char>(count >> (8 * i));
            }
        }
        // The 0x55 0xAA signature at offsets 510 and 511 marks the sector as a partition table.
        mbr[510] = '\x55';
        mbr[511] = '\xAA';
        const auto file = mac.dir() / "disks" / (two + ".img");
        std::fstream(file, std::ios::in | std::ios::out | std::ios::binary).write(mbr.data(), 512);
        // The offsets are the two starts in sectors. 20480 one-KiB blocks are the 40960 sectors of
        // each slot.
        for (const char* offset : {"2048", "43008"})
            ASSERT_TRUE(run_process({"mkfs.fat",
                                     {"-F", "16", "--offset", offset, file.string(), "20480"},
                                     std::nullopt,
                                     -1})
                            ->success());
    }
    const std::string detached = mac.add_card({"--size", "64M", "--detached"});
    const DiskutilLog log(mac);
    const struct {
        std::string disk;
        std::string outcome;
        std::size_t attempts;
    } cases[] = {
        {two, "Invalid input: multiple FAT partitions found on flashed disk", 10},
        {detached,
         "Failed to run `diskutil list -plist /dev/" + detached + "`: Unable to find disk /dev/" +
             detached,
         1},
    };
    const std::atomic<bool> never(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disk);
        log.clear();
        RecordingSink sink;
        // A failed search sends no events, as checked below.
        const auto result = configure_flashed_card({"img", c.disk, "Net", "", std::nullopt, {}}, 1,
                                                   sink, CancelToken(&never));
        EXPECT_EQ(outcome(result), c.outcome);
        EXPECT_TRUE(sink.events().empty());
        // Each attempt begins with a "list"; between two attempts the job waits 500 ms after the
        // last diskutil run. The upper bound only catches a wait of the wrong order.
        const auto runs = log.runs();
        // The index of each "list" run, so every attempt can be found in the log.
        std::vector<std::size_t> lists;
        for (std::size_t i = 0; i < runs.size(); ++i)
            if (runs[i].command == "list")
                lists.push_back(i);
        ASSERT_EQ(lists.size(), c.attempts);
        EXPECT_EQ(lists.front(), 0u);
        for (std::size_t k = 1; k < lists.size(); ++k) {
            SCOPED_TRACE("attempt " + std::to_string(k + 1));
            // Measured from the end of the run just before an attempt's list to that list's start.
            // For example, an end at 1.0 s and a start at 1.6 s give 600 ms.
            const auto wait = runs[lists[k]].started - runs[lists[k] - 1].ended;
            EXPECT_GE(wait, std::chrono::milliseconds(500));
            EXPECT_LT(wait, std::chrono::seconds(5));
        }
    }
}

} // namespace
} // namespace pelmor
