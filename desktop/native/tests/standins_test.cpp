// ctest-labels: standins
// The simulated Mac itself: its diskutil mounts FAT volumes by copying files out of the card
// image and writes changes back on unmount; its listings follow the backing files.

#include "disks/diskutil.hpp"
#include "disks_test_support.hpp"
#include "result_matchers.hpp"

#include <array>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace pelmor {
namespace {

using test_support::FailsWith;
using test_support::IsOk;

using test_support::read_file;
using test_support::SimulatedMac;

constexpr std::uint64_t kPartitionOffset = 8192 * 512;

// Runs an mtools command on the first partition of a card image and gives its output.
std::string mtools(const std::filesystem::path& image, std::string tool,
                   std::vector<std::string> arguments) {
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    arguments.insert(arguments.begin(),
                     {"-i", image.string() + "@@" + std::to_string(kPartitionOffset)});
    auto output = run_process({std::move(tool), std::move(arguments), std::nullopt, -1});
    EXPECT_TRUE(output.has_value());
    if (!output)
        return {};
    EXPECT_TRUE(output->success()) << output->stderr_bytes;
    return output->stdout_bytes;
}

DiskutilInfo info(const std::string& node) {
    const std::array<std::string, 3> arguments = {"info", "-plist", node};
    auto result = diskutil_info(arguments);
    EXPECT_THAT(result, IsOk());
    return result.value_or(DiskutilInfo{});
}

TEST(StandIns, MountWriteUnmountLandsInTheCardImage) {
    SimulatedMac mac;
    const std::string card = mac.add_card({"--size", "64M"});
    const auto image = mac.dir() / "disks" / (card + ".img");
    mtools(image, "mcopy", {"-", "::/old.txt"}); // an empty file to be changed
    mtools(image, "mmd", {"::/gone"});

    EXPECT_FALSE(info("/dev/" + card + "s1").MountPoint.has_value());
    ASSERT_THAT(run_diskutil(std::vector<std::string>{"mountDisk", "/dev/" + card}), IsOk());
    const auto mounted = info("/dev/" + card + "s1");
    // What the search for the card's FAT partition reads.
    EXPECT_EQ(mounted.FilesystemType, "msdos");
    EXPECT_EQ(mounted.FilesystemName, "MS-DOS FAT32");
    ASSERT_TRUE(mounted.MountPoint.has_value());
    const std::filesystem::path volume = *mounted.MountPoint;
    EXPECT_EQ(volume, mac.dir() / "Volumes" / "PELMOR");
    EXPECT_TRUE(std::filesystem::is_regular_file(volume / "old.txt"));

    std::ofstream(volume / "wifi.txt") << "Home\npass word\n\n";
    std::ofstream(volume / "old.txt") << "changed";
    std::filesystem::create_directory(volume / "config");
    std::ofstream(volume / "config" / "note") << "n";
    std::filesystem::remove(volume / "gone");

    ASSERT_THAT(unmount_disk(card), IsOk());
    EXPECT_FALSE(std::filesystem::exists(volume));
    EXPECT_FALSE(info("/dev/" + card + "s1").MountPoint.has_value());
    EXPECT_EQ(mtools(image, "mtype", {"::/wifi.txt"}), "Home\npass word\n\n");
    EXPECT_EQ(mtools(image, "mtype", {"::/old.txt"}), "changed");
    EXPECT_EQ(mtools(image, "mtype", {"::/config/note"}), "n");
    EXPECT_EQ(mtools(image, "mdir", {"-b", "::/"}), "::/old.txt\n::/config/\n::/wifi.txt\n");

    // Mounting again shows what the card holds now.
    ASSERT_THAT(run_diskutil(std::vector<std::string>{"mount", "/dev/" + card + "s1"}), IsOk());
    EXPECT_EQ(read_file(volume / "wifi.txt"), "Home\npass word\n\n");
}

TEST(StandIns, WriteProtectedCardMountsReadOnly) {
    SimulatedMac mac;
    const std::string card = mac.add_card({"--size", "64M", "--read-only"});
    EXPECT_EQ(info("/dev/" + card).WritableMedia, false);
    ASSERT_THAT(run_diskutil(std::vector<std::string>{"mountDisk", "/dev/" + card}), IsOk());
    std::ofstream(mac.dir() / "Volumes" / "PELMOR" / "wifi.txt") << "x";
    ASSERT_THAT(unmount_disk(card), IsOk());
    EXPECT_EQ(mtools(mac.dir() / "disks" / (card + ".img"), "mdir", {"-b", "::/"}), "");
}

TEST(StandIns, PartitionsAreReadFromTheBackingFile) {
    SimulatedMac mac;
    const std::string card = mac.add_card({"--size", "64M", "--blank"});
    const std::array<std::string, 3> list_card = {"list", "-plist", "/dev/" + card};
    auto list = diskutil_list(list_card);
    ASSERT_THAT(list, IsOk());
    EXPECT_EQ(*list, (DiskutilList{{{card, 64ull << 20, {}}}}));

    // What a flash writes: an MBR with a FAT32 and a Linux partition.
    unsigned char mbr[512] = {};
    const auto entry = [&](int slot, unsigned char type, std::uint32_t start, std::uint32_t count) {
        unsigned char* e = mbr + 446 + 16 * slot;
        e[4] = type;
        for (int i = 0; i < 4; ++i) {
            e[8 + i] = static_cast<unsigned char>(start >> (8 * i));
            e[12 + i] = static_cast<unsigned char>(count >> (8 * i));
        }
    };
    entry(0, 0x0C, 2048, 40960);
    entry(1, 0x83, 43008, 4096);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    const auto image = mac.dir() / "disks" / (card + ".img");
    const int fd = ::open(image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, mbr, sizeof mbr, 0), 512);
    ::close(fd);

    list = diskutil_list(list_card);
    ASSERT_THAT(list, IsOk());
    EXPECT_EQ(*list, (DiskutilList{{{card, 64ull << 20, {{card + "s1"}, {card + "s2"}}}}}));
    // Neither partition holds a file system yet.
    const auto second = info("/dev/" + card + "s2");
    EXPECT_EQ(second.TotalSize, 4096u * 512);
    EXPECT_FALSE(second.FilesystemType.has_value());
    const auto refused = run_diskutil(std::vector<std::string>{"mount", "/dev/" + card + "s1"});
    EXPECT_THAT(refused,
                FailsWith(CommandError::Kind::CommandFailed,
                          "Failed to run `diskutil mount /dev/" + card + "s1`: Could not mount " +
                              card + "s1: file system not recognised"));
}

TEST(StandIns, DetachedCardIsUnknownUntilAttached) {
    SimulatedMac mac;
    const std::string card = mac.add_card({"--size", "64M"});
    ASSERT_THAT(run_diskutil(std::vector<std::string>{"mountDisk", "/dev/" + card}), IsOk());
    std::ofstream(mac.dir() / "Volumes" / "PELMOR" / "kept.txt") << "kept";
    mac.sim({"detach", card});

    const auto output = mac.diskutil({"info", "-plist", "/dev/" + card});
    EXPECT_EQ(output.status, (ExitStatus{ExitStatus::Kind::Exited, 1}));
    EXPECT_EQ(output.stdout_bytes, "");
    EXPECT_EQ(output.stderr_bytes, "Unable to find disk /dev/" + card + "\n");
    const auto unmount = unmount_disk(card);
    EXPECT_THAT(unmount, FailsWith(CommandError::Kind::CommandFailed,
                                   "Failed to run `diskutil unmountDisk force /dev/" + card +
                                       "`: Unable to find disk /dev/" + card));

    // Detaching ejected the volume cleanly: its files were written back first.
    mac.sim({"attach", card});
    EXPECT_EQ(mtools(mac.dir() / "disks" / (card + ".img"), "mtype", {"::/kept.txt"}), "kept");
}

// A new disk can take the name of a detached card, as macOS gives a freed name to the next disk
// that appears; the card then has a name of its own, and its backing file goes with it. An
// attached disk's name is never taken.
TEST(StandIns, ANewDiskTakesADetachedCardsName) {
    SimulatedMac mac;
    const std::string card = mac.add_card({"--size", "64M"});
    const std::string stick = mac.add_card({"--size", "40M", "--media-name", "USB Stick"});
    std::ofstream(mac.dir() / "disks" / (card + ".img"), std::ios::in | std::ios::out) << "card";
    mac.sim({"detach", card});
    EXPECT_EQ(mac.add_card({"--device", card, "--size", "48M", "--media-name", "Backup Drive"}),
              card);
    EXPECT_EQ(info("/dev/" + card).MediaName, "Backup Drive");
    EXPECT_EQ(info("/dev/" + card).TotalSize, 48u << 20);

    // The card is the detached disk with the next free name, and keeps its bytes.
    const std::string moved = "disk" + std::to_string(std::stoi(stick.substr(4)) + 1);
    std::string front(4, '\0');
    std::ifstream(mac.dir() / "disks" / (moved + ".img"), std::ios::binary).read(front.data(), 4);
    EXPECT_EQ(front, "card");
    mac.sim({"attach", moved});
    EXPECT_EQ(info("/dev/" + moved).MediaName, "SD Card Reader");
    EXPECT_EQ(info("/dev/" + moved).TotalSize, 64u << 20);

    for (const std::string& taken : {stick, std::string("disk0"), std::string("/dev/disk9")}) {
        SCOPED_TRACE(taken);
        const auto refused = run_process({(test_support::standins_bin() / "pelmor-sim").string(),
                                          {"add-card", "--device", taken},
                                          std::nullopt,
                                          -1});
        ASSERT_TRUE(refused.has_value());
        EXPECT_FALSE(refused->success());
    }
    EXPECT_EQ(info("/dev/" + stick).MediaName, "USB Stick");
}

} // namespace
} // namespace pelmor
