// ctest-labels: standins
#include "disks/flash_targets.hpp"
#include "disks_test_support.hpp"
#include "result_matchers.hpp"
#include "world/world.hpp"

#include <gtest/gtest.h>

namespace pelmor {

void PrintTo(const FlashTarget& target, std::ostream* out) {
    *out << "{" << target.device << ", \"" << target.displayName << "\", " << target.sizeBytes
         << ", " << storage_kind_name(target.storageKind) << ", arrival " << target.arrival << "}";
}

namespace {

using test_support::FailsWith;
using test_support::IsOk;

using test_support::PathFirst;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::SimulatedMac;
using test_support::write_script;

struct InfoCase {
    std::string name;
    DiskutilInfo info;
    // Nothing when the disk is not admitted.
    std::optional<StorageKind> kind;
};

DiskutilInfo info_of(std::optional<std::string> bus, std::optional<std::string> media_name,
                     bool removable = false) {
    DiskutilInfo info;
    info.BusProtocol = std::move(bus);
    info.MediaName = std::move(media_name);
    if (removable)
        info.Ejectable = true;
    return info;
}

TEST(FlashTargets, AdmissionAndStorageKind) {
    using enum StorageKind;
    const auto with = [](DiskutilInfo info, auto change) {
        change(info);
        return info;
    };
    const InfoCase cases[] = {
        {"USB stick", info_of("USB", "Mass Storage"), usbStorage},
        {"USB with internal flag", with(info_of("USB", "Disk"), [](auto& i) { i.Internal = true; }),
         usbStorage},
        {"no bus, plain name", info_of(std::nullopt, "Generic"), std::nullopt},
        {"no bus, no name", DiskutilInfo{}, std::nullopt},
        {"bus SD with blanks, not removable", info_of(" SD ", "Generic"), std::nullopt},
        {"bus SD with blanks, removable", info_of(" SD ", "Generic", true), sdCard},
        {"bus SD", info_of("SD", "Generic"), sdCard},
        {"bus Secure Digital", info_of("Secure Digital", "Built In SDXC Reader"), sdCard},
        {"name SD-Card", info_of(std::nullopt, "SD-Card"), likelySdCard},
        {"name SDCard, not removable", info_of(std::nullopt, "SDCard"), std::nullopt},
        {"name SDCard, removable", info_of(std::nullopt, "SDCard", true), likelySdCard},
        {"Secure Digital Reader on Thunderbolt", info_of("Thunderbolt", "Secure Digital Reader"),
         likelySdCard},
        {"name Secure_Digital only", info_of(std::nullopt, "Secure_Digital Slot"), likelySdCard},
        {"SDXC Reader on USB", info_of("USB", "SDXC Reader"), likelySdCard},
        {"microSDHC on USB", info_of("USB", "Generic microSDHC"), likelySdCard},
        {"token must be whole", info_of("USB", "SDcardReader"), usbStorage},
        {"non-ASCII separates tokens", info_of("USB", "x\xc3\xa9sd"), likelySdCard},
        {"card reader name", info_of(std::nullopt, "USB3 Card Reader"), otherStorage},
        {"bus 12 removable", info_of("12", "Disk", true), sdCard},
        {"bus 12 not admitted otherwise", info_of("12", "Disk"), std::nullopt},
        {"bus 13 removable", info_of("13", "Disk", true), mmcCard},
        {"bus MMC removable", info_of("MMC", "Disk", true), mmcCard},
        {"bus 7 removable", info_of("7", "Disk", true), usbStorage},
        {"FireWire", info_of("FireWire", "Disk"), otherStorage},
        {"SATA internal", info_of("SATA", "Disk"), std::nullopt},
        {"removable media only",
         with(info_of("SATA", "Disk"), [](auto& i) { i.RemovableMedia = true; }), otherStorage},
        {"external only",
         with(info_of("PCI-Express", "Disk"),
              [](auto& i) { i.RemovableMediaOrExternalDevice = true; }),
         otherStorage},
        {"removable flags false",
         with(info_of("SATA", "Disk"),
              [](auto& i) {
                  i.Ejectable = false;
                  i.RemovableMedia = false;
                  i.RemovableMediaOrExternalDevice = false;
              }),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_admitted_target(c.info), c.kind.has_value());
        if (c.kind) {
            EXPECT_EQ(classify_storage_kind(c.info), *c.kind);
        }
    }
}

TEST(FlashTargets, NextAlphanumericToken) {
    struct Case {
        std::string text;
        std::size_t position;
        std::optional<std::pair<std::string, std::size_t>> token;
    };
    const Case cases[] = {
        {"", 0, std::nullopt},
        {"--__ ", 0, std::nullopt},
        {"  ab-12_c", 0, std::pair{"ab", 4}},
        {"  ab-12_c", 4, std::pair{"12", 7}},
        {"  ab-12_c", 7, std::pair{"c", 9}},
        {"  ab-12_c", 9, std::nullopt},
        {"abc", 1, std::pair{"bc", 3}},
        {"a\xc3\xa9Zz9", 1, std::pair{"Zz9", 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " @" + std::to_string(c.position));
        const auto token = next_alphanumeric_token(c.text, c.position);
        ASSERT_EQ(token.has_value(), c.token.has_value());
        if (token) {
            EXPECT_EQ(token->token, c.token->first);
            EXPECT_EQ(token->end, c.token->second);
        }
    }
}

TEST(FlashTargets, TargetFields) {
    struct Case {
        std::string name;
        std::optional<std::string> media_name;
        std::optional<std::uint64_t> total_size;
        std::optional<std::uint64_t> listed_size;
        std::string display_name;
        std::uint64_t size;
    };
    const Case cases[] = {
        {"both sizes", "USB Reader", 100, 200, "USB Reader (/dev/disk4)", 100},
        {"TotalSize 0 wins", "USB Reader", 0, 200, "USB Reader (/dev/disk4)", 0},
        {"listing size only", "USB Reader", std::nullopt, 200, "USB Reader (/dev/disk4)", 200},
        {"no size", "USB Reader", std::nullopt, std::nullopt, "USB Reader (/dev/disk4)", 0},
        {"no media name", std::nullopt, 1, 1, "External device (/dev/disk4)", 1},
        {"empty media name", "", 1, 1, " (/dev/disk4)", 1},
        {"media name of blanks", "   ", 1, 1, "    (/dev/disk4)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskutilInfo info = info_of("USB", c.media_name);
        info.TotalSize = c.total_size;
        const FlashTarget target = make_flash_target({"disk4", c.listed_size, {}}, info);
        EXPECT_EQ(target, (FlashTarget{"disk4", c.display_name, c.size, StorageKind::usbStorage}));
    }
}

// A fake diskutil serving canned property lists and logging each run on its own line.
class FakeListing : public ::testing::Test {
protected:
    void install(const std::string& disks, const std::string& failing_node) {
        const auto& dir = m_dir.path();
        std::string entries;
        for (std::size_t start = 0; start < disks.size();) {
            const auto end = disks.find(' ', start);
            const std::string id = disks.substr(start, end - start);
            entries += "<dict><key>DeviceIdentifier</key><string>" + id + "</string></dict>";
            start = end == std::string::npos ? disks.size() : end + 1;
        }
        std::ofstream(dir / "list.plist") << "<plist><dict><key>AllDisksAndPartitions</key><array>"
                                          << entries << "</array></dict></plist>";
        std::ofstream(dir / "info.plist")
            << "<plist><dict><key>BusProtocol</key><string>USB</string><key>MediaName</key>"
               "<string>Stick</string><key>TotalSize</key><integer>8</integer></dict></plist>";
        write_script(dir / "diskutil", "cd '" + dir.string() + "'\n" +
                                           "echo \"$*\" >> runs.log\n"
                                           "case \"$1 $3\" in\n"
                                           "'list physical') cat list.plist ;;\n"
                                           "'info " +
                                           failing_node +
                                           "') echo \"Unable to find disk $3\" >&2; exit 1 ;;\n"
                                           "info*) cat info.plist ;;\n"
                                           "esac\n");
    }
    std::string runs() const { return read_file(m_dir.path() / "runs.log"); }

    ScratchDir m_dir;
    PathFirst m_path{m_dir.path()};
};

TEST_F(FakeListing, OnlyDisk0InAnyCaseMeansOneRunAndNoTargets) {
    install("disk0 DISK0", "");
    const auto targets = list_flash_candidates();
    ASSERT_THAT(targets, IsOk());
    EXPECT_TRUE(targets->empty());
    EXPECT_EQ(runs(), "list -plist physical\n");
}

TEST_F(FakeListing, OneFailingInfoFailsTheWholeListing) {
    install("disk0 disk2 disk3 disk5", "/dev/disk3");
    const auto targets = list_flash_candidates();
    EXPECT_THAT(
        targets,
        FailsWith(
            CommandError::Kind::CommandFailed,
            "Failed to run `diskutil info -plist /dev/disk3`: Unable to find disk /dev/disk3"));
    EXPECT_EQ(runs(), "list -plist physical\ninfo -plist /dev/disk2\ninfo -plist /dev/disk3\n");
}

TEST_F(FakeListing, RepeatedIdentifiersGiveTwoTargets) {
    install("disk2 disk2", "");
    const auto targets = list_flash_candidates();
    ASSERT_THAT(targets, IsOk());
    const FlashTarget stick{"disk2", "Stick (/dev/disk2)", 8, StorageKind::usbStorage};
    EXPECT_EQ(*targets, (std::vector<FlashTarget>{stick, stick}));
}

TEST(FlashTargetsOnSimulatedMac, ListsAdmittedWritableDisksAndFollowsDetaching) {
    SimulatedMac mac;
    const std::string reader =
        mac.add_card({"--size", "64M", "--media-name", "SD Card Reader", "--bus", "USB"});
    const std::string locked =
        mac.add_card({"--size", "64M", "--media-name", "SD Card Reader", "--read-only"});
    const std::string thunderbolt =
        mac.add_card({"--size", "2G", "--blank", "--media-name", "Thunderbolt SSD", "--bus",
                      "Thunderbolt", "--removable", "no", "--ejectable", "no"});
    ASSERT_EQ(reader, "disk2");
    ASSERT_EQ(locked, "disk3");
    ASSERT_EQ(thunderbolt, "disk4");

    FlashTarget reader_target{"disk2", "SD Card Reader (/dev/disk2)", 64ull << 20,
                              StorageKind::likelySdCard};
    FlashTarget thunderbolt_target{"disk4", "Thunderbolt SSD (/dev/disk4)", 2ull << 30,
                                   StorageKind::otherStorage};
    auto targets = collect_flash_targets();
    ASSERT_THAT(targets, IsOk());
    ASSERT_EQ(targets->size(), 2u);
    reader_target.arrival = (*targets)[0].arrival;
    thunderbolt_target.arrival = (*targets)[1].arrival;
    EXPECT_EQ(*targets, (std::vector<FlashTarget>{reader_target, thunderbolt_target}));
    EXPECT_GT(reader_target.arrival, 0u);
    EXPECT_NE(reader_target.arrival, thunderbolt_target.arrival);
    // Listing again changes nothing: an arrival lasts as long as the disk stays.
    EXPECT_EQ(collect_flash_targets(), targets);

    mac.sim({"detach", "disk2"});
    targets = collect_flash_targets();
    ASSERT_THAT(targets, IsOk());
    EXPECT_EQ(*targets, (std::vector<FlashTarget>{thunderbolt_target}));

    // The same card put back is a new arrival, and so is another card of the same model that
    // takes its name; neither is the disk that was listed before.
    mac.sim({"attach", "disk2"});
    mac.sim({"write-protect", "disk4"});
    targets = collect_flash_targets();
    ASSERT_THAT(targets, IsOk());
    ASSERT_EQ(targets->size(), 1u);
    const DiskArrival reseated = (*targets)[0].arrival;
    EXPECT_GT(reseated, reader_target.arrival);
    EXPECT_EQ(*targets,
              (std::vector<FlashTarget>{{"disk2", "SD Card Reader (/dev/disk2)", 64ull << 20,
                                         StorageKind::likelySdCard, reseated}}));
    mac.sim({"detach", "disk2"});
    mac.add_card({"--device", "disk2", "--size", "64M", "--media-name", "SD Card Reader"});
    targets = collect_flash_targets();
    ASSERT_THAT(targets, IsOk());
    ASSERT_EQ(targets->size(), 1u);
    EXPECT_GT((*targets)[0].arrival, reseated);
    EXPECT_EQ((*targets)[0].displayName, "SD Card Reader (/dev/disk2)");
}

// A disk the program's session has not heard of is left out of the listing, as one that left or
// was replaced while it was listed: nothing is listed that a confirmation could not name.
TEST(FlashTargetsOnSimulatedMac, ADiskNotHeardOfIsNotListed) {
    SimulatedMac mac;
    const std::string card = mac.add_card({"--size", "64M"});
    // The sessions are not told of this one, as if Disk Arbitration had not reported it yet.
    auto added = sim::change_world(mac.dir(), [&](sim::World& world) -> sim::SimResult<void> {
        sim::SimDisk disk = *world.find_disk(card);
        disk.identifier = "disk9";
        disk.image = "disks/disk9.img";
        std::filesystem::copy_file(world.image_path(*world.find_disk(card)),
                                   world.dir() / disk.image);
        world.disks().push_back(disk);
        return {};
    });
    ASSERT_TRUE(added.has_value()) << added.error();
    const auto candidates = list_flash_candidates();
    ASSERT_THAT(candidates, IsOk());
    EXPECT_EQ(candidates->size(), 2u);
    const auto targets = collect_flash_targets();
    ASSERT_THAT(targets, IsOk());
    ASSERT_EQ(targets->size(), 1u);
    EXPECT_EQ((*targets)[0].device, card);
}

} // namespace
} // namespace pelmor
