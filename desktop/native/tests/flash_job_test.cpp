// ctest-labels: standins tsan
// Whole flashes onto simulated cards: what the card holds afterwards, the events in their order,
// and what every way of stopping leaves behind (the card's contents, its volumes, and no thread,
// descriptor or child process).

#include "disks_test_support.hpp"
#include "flash_test_support.hpp"
#include "flashing/flash_job.hpp"
#include "test_gzip.hpp"
#include "test_zip.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace pelmor {
namespace {

using test_support::CardImage;
using test_support::ProcessResources;
using test_support::read_bytes;
using test_support::RecordingSink;
using test_support::ScratchDir;
using test_support::SeenEvent;
using test_support::SimulatedMac;

// The job's chunk size as the expected events show it: for a 20 MiB image the first counted write
// event reports 16 MiB done, 80 percent (16/20), and the body check reports 4 MiB, 20 percent,
// because the first chunk goes to the card as zeros and its real bytes come last, in the header
// step.
constexpr std::uint64_t kChunk = 16u << 20;
constexpr std::uint64_t kMiB = 1u << 20;

// The files of the image's FAT volume. wifi.txt holds three "old" lines so that a case can tell
// whether the flash replaced it or left the image's own file.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"cmdline.txt", "console=serial0 quiet\n"},
    {"config/boot.ini", "[boot]\nmode=1\n"},
    {"wifi.txt", "old\nold\nold\n"},
};

// Runs mtools on the FAT partition of a card image file.
std::string mtools(const std::filesystem::path& image, std::uint64_t offset, std::string tool,
                   std::vector<std::string> arguments) {
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    // mtools reads a partition inside an image file through the "image@@offset" form, so the FAT
    // volume is read straight from the card's backing file at the image's FAT offset.
    arguments.insert(arguments.begin(), {"-i", image.string() + "@@" + std::to_string(offset)});
    auto output = run_process({std::move(tool), std::move(arguments), std::nullopt, -1});
    EXPECT_TRUE(output.has_value());
    // A failed or unstarted tool yields "<failed>", so the caller's EXPECT_EQ reports a mismatch
    // instead of reading a missing value.
    return output && output->success() ? output->stdout_bytes : "<failed>";
}

// The partitions of the world that are mounted now.
std::vector<std::string> mounted(const SimulatedMac& mac, const std::string& disk = {}) {
    // The simulated world keeps its mounts in state.json; every call re-reads it, so the answer
    // reflects the moment of the call.
    const auto state = nlohmann::json::parse(read_bytes(mac.dir() / "state.json"));
    std::vector<std::string> partitions;
    // The filter matches the disk name followed by "s": with disk "disk2", "disk2s1" counts but
    // "disk22s1" does not. An empty disk keeps every mount.
    for (const auto& mount : state.at("mounts"))
        if (disk.empty() || mount.at("partition").get<std::string>().starts_with(disk + "s"))
            partitions.push_back(mount.at("partition"));
    return partitions;
}

// What one flash gave: its result and a copy of every event the sink recorded, in order.
struct FlashRun {
    Result<StartFlashResult> result;
    std::vector<SeenEvent> events;
};

// Each test gets a fresh world, a folder for its images and a cancel flag that each of its flashes
// shares.
class FlashJob : public ::testing::Test {
public:
    // A card of `size` in the world, holding the stand-in's own FAT32 volume, mounted as the
    // system would have it.
    std::string add_mounted_card(const std::string& size) {
        // The new card is mounted before the flash, so every flash has to unmount it first.
        const std::string card = m_mac.add_card({"--size", size});
        EXPECT_TRUE(m_mac.diskutil({"mountDisk", "/dev/" + card}).success());
        return card;
    }
    // The file that backs the card in the world; reading it shows byte for byte what the card
    // holds.
    std::filesystem::path card_file(const std::string& card) const {
        return m_mac.dir() / "disks" / (card + ".img");
    }
    // Writes over any file of that name, which lets a test put back an image that a case changed.
    std::filesystem::path write_image(const std::string& name, const std::string& bytes) {
        const auto path = m_images.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // The image in the given kind, named by the checksum rule.
    std::filesystem::path image_file(const std::string& expanded, const std::string& kind) {
        // The name carries the hash of the expanded bytes, so a .gz or .zip of the same card gets
        // the same stem and passes the same checksum step.
        const std::string stem = "pelmor-1.0-" + test_support::image_hash(expanded) + ".img";
        if (kind == "gz")
            return write_image(stem + ".gz", test_support::gzip_member(expanded));
        if (kind == "zip")
            return write_image(stem + ".zip",
                               test_support::make_zip({{"card.img", expanded, 8}}).bytes);
        // A plain image keeps the stem as its full name.
        return write_image(stem, expanded);
    }
    // Runs a flash. A request without an identity confirms the disk as it is listed now.
    FlashRun flash(StartFlashRequest request, RecordingSink* sink = nullptr) {
        // A default identity means the caller gave none; the disk's current listing is filled in,
        // as if the user had just confirmed it.
        if (request.targetIdentity == TargetIdentity{})
            request.targetIdentity = test_support::listed_identity(request.targetDevice);
        // A caller's sink is wrapped with a deleter that does nothing: the caller keeps it, and it
        // must outlive the run, which it does as a local of the caller.
        auto events = sink ? std::shared_ptr<RecordingSink>(sink, [](RecordingSink*) {})
                           : std::make_shared<RecordingSink>();
        // The flash runs to its end on this thread; a case stops it by setting m_canceled, from an
        // event or from another thread.
        auto result = run_flash(request, JobContext{events, CancelToken(&m_canceled)});
        // The events are copied only after the run has ended, so the list is complete.
        return {std::move(result), events->events()};
    }

    SimulatedMac m_mac;
    ScratchDir m_images;
    std::atomic<bool> m_canceled{false};
    // Cases that grow, empty or shorten the image set this path once, and every case restores the
    // image before it runs.
    std::filesystem::path m_replaced; // the image a case changes under the running flash
};

// A failure gives its display text; success gives the wifi.txt path, or "<hotspot>" when the
// result has none.
std::string outcome(const Result<StartFlashResult>& result) {
    if (!result)
        return result.error().display_text();
    return result->wifiFilePath.value_or("<hotspot>");
}

// One 20 MiB card image flashed as .img, .gz and .zip, each onto a fresh 64 MiB card.
TEST_F(FlashJob, FlashesEachImageKindAndWritesWifiTxt) {
    const std::uint64_t size = 20 * kMiB;
    const CardImage image = test_support::make_card_image(size, kFiles);
    for (const std::string kind : {"img", "gz", "zip"}) {
        SCOPED_TRACE(kind);
        const std::string card = add_mounted_card("64M");
        const std::string before = read_bytes(card_file(card));
        // A snapshot of the process's threads, descriptors and children, compared after the run to
        // show that the flash left none behind.
        const ProcessResources resources;
        // The SSID keeps its leading and trailing spaces, and the password carries CR and LF,
        // which the expected wifi.txt shows as one space each.
        const auto run = flash(
            {image_file(image.bytes, kind), card, " Home Net ", "pa\r\nss", std::nullopt, {}});
        ASSERT_TRUE(run.result.has_value()) << run.result.error();
        // The wifi.txt path is on the remounted volume PELMORIMG, and false marks it as not
        // hotspot mode.
        EXPECT_EQ(*run.result,
                  (StartFlashResult{(m_mac.dir() / "Volumes" / "PELMORIMG" / "wifi.txt").string(),
                                    false}));
        EXPECT_EQ(ProcessResources(), resources);
        // The flash ends by unmounting the card, so the world has no mounts.
        EXPECT_TRUE(mounted(m_mac).empty());

        // The card holds the image: byte for byte outside the FAT, and inside it the image's
        // files with wifi.txt replaced by exactly three lines.
        const std::string after = read_bytes(card_file(card));
        // The card is 64 MiB and the image 20 MiB: the bytes before the FAT, those after its end
        // up to 20 MiB, and the card's old bytes past the image must each match.
        ASSERT_EQ(after.size(), before.size());
        EXPECT_TRUE(after.compare(0, image.fat_offset, image.bytes, 0, image.fat_offset) == 0);
        EXPECT_TRUE(after.compare(image.fat_end, size - image.fat_end, image.bytes, image.fat_end,
                                  size - image.fat_end) == 0);
        // Past the image's size the card keeps what it held before, so nothing is written beyond
        // the image.
        EXPECT_TRUE(after.compare(size, std::string::npos, before, size) == 0);
        // wifi.txt becomes three lines: SSID, password and an empty line; "pa\r\nss" becomes "pa
        // ss".
        EXPECT_EQ(mtools(card_file(card), image.fat_offset, "mtype", {"::/wifi.txt"}),
                  " Home Net \npa  ss\n\n");
        EXPECT_EQ(mtools(card_file(card), image.fat_offset, "mtype", {"::/cmdline.txt"}),
                  "console=serial0 quiet\n");
        EXPECT_EQ(mtools(card_file(card), image.fat_offset, "mtype", {"::/config/boot.ini"}),
                  "[boot]\nmode=1\n");

        // The step events in their order (the byte-counting loops' events left out).
        std::vector<std::pair<std::string, std::string>> steps;
        // Only step events are kept: the checksum's progress messages carry a suffix after
        // "Validating image checksum (", and the write and verify loops repeat their step message
        // with a count above 0.
        for (const auto& event : run.events) {
            const bool loop = event.message.starts_with("Validating image checksum (") ||
                              ((event.message == "Writing image to SD card" ||
                                event.message == "Verifying written image") &&
                               event.done > 0);
            if (!loop)
                steps.emplace_back(event.phase, event.message);
        }
        // The order this list requires: body written, flushed, then verified; then the held-back
        // first chunk written and flushed as the header and verified on its own; and only then the
        // mount and wifi.txt.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"prepare", "Validating image checksum"},
            {"prepare", "Unmounting target disk"},
            {"flash", "Writing image to SD card"},
            {"flash", "Administrator permission required to write and verify the SD card"},
            {"flush", "Flushing written image to SD card"},
            {"verify", "Verifying written image"},
            {"flush", "Writing and flushing the image header"},
            {"verify", "Verifying the image header"},
            {"verify", "Image verification completed"},
            {"mount", "Mounting flashed disk"},
            {"config", "Writing wifi.txt"},
            {"finalize", "Safely unmounting SD card"},
            {"done", "Flashing completed"},
        };
        EXPECT_EQ(steps, expected);
        // Exact counts are checked for the plain image, whose byte totals are the image's own 20
        // MiB.
        if (kind == "img") {
            // Every event of a plain image after the checksum loop's, counts included.
            const std::uint64_t t = size;
            std::vector<SeenEvent> after_checksum;
            for (const auto& event : run.events)
                if (!event.message.starts_with("Validating image checksum"))
                    after_checksum.push_back(event);
            const std::vector<SeenEvent> all = {
                {"prepare", "Unmounting target disk", 0, t, 0},
                {"flash", "Writing image to SD card", 0, t, 0},
                {"flash", "Administrator permission required to write and verify the SD card", 0, t,
                 0},
                {"flash", "Writing image to SD card", kChunk, t, 80},
                {"flash", "Writing image to SD card", t, t, 100},
                {"flush", "Flushing written image to SD card", t, t, 100},
                {"verify", "Verifying written image", 0, t, 0},
                {"verify", "Verifying written image", t - kChunk, t, 20},
                {"flush", "Writing and flushing the image header", t, t, 100},
                {"verify", "Verifying the image header", t - kChunk, t, 20},
                {"verify", "Image verification completed", t, t, 100},
                {"mount", "Mounting flashed disk", t, t, 100},
                {"config", "Writing wifi.txt", t, t, 100},
                {"finalize", "Safely unmounting SD card", t, t, 100},
                {"done", "Flashing completed", t, t, 100},
            };
            // All remaining events, phases, counts and percents included, must match in this exact
            // order.
            EXPECT_EQ(after_checksum, all);
            // The first event is the checksum step starting at 0 of t.
            EXPECT_EQ(run.events.front(),
                      (SeenEvent{"prepare", "Validating image checksum", 0, t, 0}));
        }
    }
}

// An SSID of only whitespace makes the flash choose hotspot mode: no wifi.txt is written, and the
// FAT keeps only the image's own file.
TEST_F(FlashJob, HotspotModeWritesNoFile) {
    const CardImage image = test_support::make_card_image(20 * kMiB, {{"cmdline.txt", "x"}});
    const std::string card = add_mounted_card("64M");
    const auto run = flash({image_file(image.bytes, "img"), card, " \t ", "secret", "aa:bb", {}});
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(*run.result, (StartFlashResult{std::nullopt, true}));
    // mdir -b lists bare paths, one per line, so the whole root listing is checked.
    EXPECT_EQ(mtools(card_file(card), image.fat_offset, "mdir", {"-b", "::/"}), "::/cmdline.txt\n");
    ASSERT_GE(run.events.size(), 2u);
    // The last two events are the unmount and the done message, both at 20 MiB of 20 MiB.
    EXPECT_EQ(run.events[run.events.size() - 2],
              (SeenEvent{"finalize", "Safely unmounting SD card", 20 * kMiB, 20 * kMiB, 100}));
    EXPECT_EQ(
        run.events.back(),
        (SeenEvent{"done", "Flashing completed. Hotspot mode enabled (connect to Wi-Fi pelmor).",
                   20 * kMiB, 20 * kMiB, 100}));
    EXPECT_TRUE(mounted(m_mac).empty());
}

// Sizes at and just past one chunk, and below one sector, with the bytes written and the percents
// reported for each.
TEST_F(FlashJob, SizesAtTheChunkEdges) {
    const struct {
        std::uint64_t size;
        std::string card_size;
        // Each size is rounded up to a multiple of 512: 1000 gives 1024, and kChunk + 1 gives
        // kChunk + 512.
        std::uint64_t written; // the bytes the card got, padding included
        // For kChunk + 1 both counted events read 100: kChunk of kChunk + 1 bytes is 99.99
        // percent, which the job does not truncate to 99.
        std::vector<int> write_percents;
        std::vector<int> verify_percents; // of the body check
    } cases[] = {
        {kChunk, "16M", kChunk, {100}, {}},
        {kChunk + 1, "64M", kChunk + 512, {100, 100}, {}},
        {1000, "64M", 1024, {100}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // A blank card, so the padding past the image can be checked as zeros.
        const std::string card = m_mac.add_card({"--size", c.card_size, "--blank"});
        const std::string expanded = test_support::pattern_bytes(c.size, 3);
        const auto run = flash({image_file(expanded, "img"), card, "", "", std::nullopt, {}});
        ASSERT_TRUE(run.result.has_value()) << run.result.error();
        const std::string after = read_bytes(card_file(card));
        EXPECT_TRUE(after.compare(0, c.size, expanded) == 0);
        // The bytes from the image's end up to the written size must be zeros.
        EXPECT_EQ(after.substr(c.size, c.written - c.size), std::string(c.written - c.size, '\0'));
        std::vector<int> write_percents, verify_percents;
        // Only events between the body check's start and the header step count as the body
        // check's, so the header's own check is never counted.
        bool in_body = false;
        for (const auto& event : run.events) {
            if (event.message == "Writing image to SD card" && event.done > 0)
                write_percents.push_back(event.percent);
            if (event.message == "Verifying written image")
                in_body = true;
            if (event.message == "Writing and flushing the image header")
                in_body = false;
            if (in_body && event.message == "Verifying written image" && event.done > 0)
                verify_percents.push_back(event.percent);
        }
        EXPECT_EQ(write_percents, c.write_percents);
        EXPECT_EQ(verify_percents, c.verify_percents);
    }
}

// What a flash that stops leaves: the card's contents and volumes as the job's table says.
TEST_F(FlashJob, EveryWayOfStoppingLeavesTheCardAsDocumented) {
    const std::uint64_t size = 20 * kMiB;
    const CardImage image = test_support::make_card_image(size, kFiles);
    // Unchanged: the card was never written. ZerosThenUnchanged: the first chunk holds zeros and
    // the rest is as before. ZerosThenImage: zeros, then the image's body. Image: the whole image.
    enum class Card { Unchanged, ZerosThenUnchanged, ZerosThenImage, Image };
    const struct {
        const char* name;
        // The event at which something happens, and what.
        std::string at;
        std::function<void(FlashJob&, const std::string& card)> act;
        std::string outcome;
        Card contents;
        // True only for stops that come before the unmount; every later stop leaves the card
        // unmounted.
        bool still_mounted;
    } cases[] = {
        {"canceled before the start", "", nullptr, "Flashing canceled by user.", Card::Unchanged,
         true},
        {"canceled before the unmount", "Unmounting target disk",
         [](FlashJob& t, const std::string&) { t.m_canceled = true; }, "Flashing canceled by user.",
         Card::Unchanged, true},
        {"write-protected meanwhile", "Unmounting target disk",
         [](FlashJob& t, const std::string& card) {
             t.m_mac.sim({"write-protect", card});
         },
         "Invalid input: selected target is write-protected", Card::Unchanged, true},
        {"authopen denied", "",
         [](FlashJob& t, const std::string&) {
             t.m_mac.sim({"authopen", "all", "deny"});
         },
         "<deny>", Card::Unchanged, false},
        {"canceled in the write loop", "Writing image to SD card",
         [](FlashJob& t, const std::string&) { t.m_canceled = true; }, "Flashing canceled by user.",
         Card::ZerosThenUnchanged, false},
        {"image grew after the checksum", "Unmounting target disk",
         [](FlashJob& t, const std::string&) {
             // The image grows by one chunk after the checksum: the write finds the size changed
             // after its first chunk of zeros is on the card.
             std::ofstream(t.m_replaced, std::ios::binary | std::ios::app)
                 << std::string(kChunk, 'x');
         },
         "Invalid input: image size changed after validation", Card::ZerosThenUnchanged, false},
        {"image emptied after the checksum", "Unmounting target disk",
         [](FlashJob& t, const std::string&) { std::ofstream(t.m_replaced, std::ios::trunc); },
         "Invalid input: image file is empty", Card::Unchanged, false},
        {"forced verification failure", "", nullptr,
         "Verification failed: Forced verification failure for test.", Card::ZerosThenImage, false},
        {"image shortened before the read-back", "Flushing written image to SD card",
         [](FlashJob& t, const std::string&) {
             // Cut to 18 MiB after the write: the read-back finds the image's size changed, with
             // the card's body already written.
             std::filesystem::resize_file(t.m_replaced, 18 * kMiB);
         },
         "Verification failed: image size changed during verification", Card::ZerosThenImage,
         false},
        {"image cut inside the first chunk before the read-back",
         "Flushing written image to SD card",
         [](FlashJob& t, const std::string&) { std::filesystem::resize_file(t.m_replaced, kMiB); },
         "Verification failed: read ended before expected verification range", Card::ZerosThenImage,
         false},
        {"canceled in the verify loop", "Verifying written image",
         [](FlashJob& t, const std::string&) { t.m_canceled = true; }, "Flashing canceled by user.",
         Card::ZerosThenImage, false},
        {"canceled at the header", "Writing and flushing the image header",
         [](FlashJob& t, const std::string&) { t.m_canceled = true; }, "Flashing canceled by user.",
         Card::Image, false},
        {"canceled before the mount", "Mounting flashed disk",
         [](FlashJob& t, const std::string&) { t.m_canceled = true; }, "Flashing canceled by user.",
         Card::Image, false},
    };
    // All cases share one image file, so a case that changes it affects later cases unless it is
    // restored.
    const auto path = image_file(image.bytes, "img");
    m_replaced = path;
    // Each case gets a new mounted card and starts with the authorization set back to default.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case may have changed the image; every case starts from the image itself.
        write_image(path.filename().string(), image.bytes);
        const std::string card = add_mounted_card("64M");
        // "authopen denied" refuses authorization for every card, so each case puts it back.
        m_mac.sim({"authopen", "all", "default"});
        const std::string before = read_bytes(card_file(card));
        const std::string name = c.name;
        // Only the first case is canceled before the job starts; every other case starts with the
        // flag clear.
        m_canceled = name == "canceled before the start";
        // The variable forces the verification to fail; it is unset right after the run so that no
        // later case sees it.
        if (name == "forced verification failure")
            ::setenv("PELMOR_FORCE_VERIFY_FAIL", "", 1);
        // Denial must be in place before the run, since its event is empty and the sink never acts
        // for it.
        if (name == "authopen denied")
            c.act(*this, card);
        const ProcessResources resources;
        RecordingSink sink;
        bool acted = false;
        // The callback runs inside the job's event emission, so the action lands at that point of
        // the flash.
        sink.on_event = [&](const SeenEvent& event) {
            // A loop's event (its count above 0) for the loop messages, else the step's own.
            const bool loop_message = event.message == "Writing image to SD card" ||
                                      event.message == "Verifying written image";
            // For the loop messages the action waits for a count above 0: in the write loop the
            // first count is kChunk, so only the zeroed first chunk is on the card when the cancel
            // lands.
            if (!acted && c.act && event.message == c.at && (!loop_message || event.done > 0)) {
                acted = true;
                c.act(*this, card);
            }
        };
        const auto run = flash({path.string(), card, "Home", "pw", std::nullopt, {}}, &sink);
        ::unsetenv("PELMOR_FORCE_VERIFY_FAIL");
        // The flag is cleared so that the next case starts a flash that runs.
        m_canceled = false;

        // The denial text names the raw device of this case's card, so it is built here.
        const std::string expected_outcome =
            c.outcome == "<deny>" ? "Failed to run `authopen -stdoutpipe -w`: authopen: "
                                    "authorization for /dev/r" +
                                        card + " was denied (the user canceled)"
                                  : c.outcome;
        EXPECT_EQ(outcome(run.result), expected_outcome);
        EXPECT_EQ(ProcessResources(), resources);
        const std::string after = read_bytes(card_file(card));
        switch (c.contents) {
        case Card::Unchanged:
            EXPECT_TRUE(after == before);
            break;
        case Card::ZerosThenUnchanged:
            // Canceled after the first chunk: its zeros are written, nothing more.
            EXPECT_EQ(after.substr(0, kChunk), std::string(kChunk, '\0'));
            EXPECT_TRUE(after.compare(kChunk, std::string::npos, before, kChunk) == 0);
            break;
        case Card::ZerosThenImage:
            EXPECT_EQ(after.substr(0, kChunk), std::string(kChunk, '\0'));
            EXPECT_TRUE(after.compare(kChunk, size - kChunk, image.bytes, kChunk) == 0);
            break;
        case Card::Image:
            EXPECT_TRUE(after.compare(0, size, image.bytes) == 0);
            break;
        }
        EXPECT_EQ(mounted(m_mac, card).empty(), !c.still_mounted);
        // Write protection is cleared so that no case leaves a protected card in the world.
        m_mac.sim({"write-protect", card, "off"});
    }
}

// authopen hangs; a thread cancels 300 ms after the permission event. The flash must end canceled
// with no child left, the card unwritten and unmounted.
TEST_F(FlashJob, CancelWhileTheAuthorizationDialogIsOpen) {
    const std::string expanded = test_support::pattern_bytes(1000, 5);
    const std::string card = add_mounted_card("64M");
    m_mac.sim({"authopen", card, "hang"});
    const std::string before = read_bytes(card_file(card));
    const ProcessResources resources;
    RecordingSink sink;
    // The thread is started from inside the permission event, so that the cancel lands while
    // authopen hangs.
    std::thread user;
    sink.on_event = [&](const SeenEvent& event) {
        if (event.message == "Administrator permission required to write and verify the SD card")
            user = std::thread([&] {
                // The delay lets the job wait on authopen before the cancel arrives.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                m_canceled = true;
            });
    };
    const auto run =
        flash({image_file(expanded, "img").string(), card, "", "", std::nullopt, {}}, &sink);
    user.join();
    EXPECT_EQ(outcome(run.result), "Flashing canceled by user.");
    EXPECT_EQ(ProcessResources(), resources);
    EXPECT_TRUE(read_bytes(card_file(card)) == before);
    EXPECT_TRUE(mounted(m_mac).empty());
}

// Each request fails its checks; the mounted card keeps its bytes and stays mounted.
TEST_F(FlashJob, RequestsThatTouchNoDisk) {
    const std::string card = add_mounted_card("64M");
    const CardImage image = test_support::make_card_image(20 * kMiB, {});
    const std::string path = image_file(image.bytes, "img").string();
    // The image is one byte over a chunk; on a 16 MiB card it needs 16777217 bytes against
    // 16777216, one byte too many.
    const std::string big = image_file(test_support::pattern_bytes(kChunk + 1, 9), "img").string();
    const std::string small_card = m_mac.add_card({"--size", "16M", "--blank"});
    // A card added detached, which is listed in the world but not attached.
    const std::string detached = m_mac.add_card({"--size", "64M", "--detached"});
    const struct {
        StartFlashRequest request;
        std::string outcome;
    } cases[] = {
        {{"", card, "", "", std::nullopt, {}}, "Invalid input: image path is required"},
        {{" \n", card, "", "", std::nullopt, {}}, "Invalid input: image path is required"},
        {{path, " ", "", "", std::nullopt, {}}, "Invalid input: target device is required"},
        {{path, " " + card, "", "", std::nullopt, {}},
         "Invalid input: invalid target device identifier"},
        {{path, "disk/" + card, "", "", std::nullopt, {}},
         "Invalid input: invalid target device identifier"},
        {{path, "disk 2", "", "", std::nullopt, {}},
         "Invalid input: invalid target device identifier"},
        {{path, "D" + card.substr(1), "", "", std::nullopt, {}},
         "Invalid input: selected SD card is no longer available"},
        {{path, detached, "", "", std::nullopt, {}},
         "Invalid input: selected SD card is no longer available"},
        {{path, "disk77", "", "", std::nullopt, {}},
         "Invalid input: selected SD card is no longer available"},
        {{big, small_card, "", "", std::nullopt, {}},
         "Invalid input: Image does not fit on the selected SD card: image requires 16777217 "
         "bytes, card holds 16777216 bytes. Use a larger card."},
    };
    const std::string before = read_bytes(card_file(card));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        const auto run = flash(c.request);
        EXPECT_EQ(outcome(run.result), c.outcome);
        EXPECT_TRUE(read_bytes(card_file(card)) == before);
        // After every refused request the card's first partition is still the world's only mount.
        EXPECT_EQ(mounted(m_mac), std::vector<std::string>{card + "s1"});
    }
}

// PELMOR_FORCE_FLASH_FAIL fails only the first flash of the process that passed its input checks.
// No other test of this file sets it.
TEST_F(FlashJob, ForcedFlashFailureHitsOneFlashOnly) {
    // PELMOR_FORCE_FLASH_FAIL fails only the first flash that passes its input checks, with no
    // event.
    const std::string card = m_mac.add_card({"--size", "64M", "--blank"});
    const std::string path = image_file(test_support::pattern_bytes(1000, 11), "img").string();
    ::setenv("PELMOR_FORCE_FLASH_FAIL", "", 1);
    // A missing target fails the checks and leaves the forced failure for a later flash.
    EXPECT_EQ(outcome(flash({path, "", "", "", std::nullopt, {}}).result),
              "Invalid input: target device is required");
    // A NUL in the path is an input check too: it comes before the switch and leaves it unused.
    const auto nul =
        flash({path + std::string(1, '\0') + "/x.img", card, "", "", std::nullopt, {}});
    EXPECT_EQ(outcome(nul.result), "Invalid input: image path must not contain NUL characters");
    // The NUL check fails before any event.
    EXPECT_TRUE(nul.events.empty());
    // The first flash that passes the checks takes the forced failure and reports no event.
    const auto forced = flash({path, card, "", "", std::nullopt, {}});
    EXPECT_EQ(outcome(forced.result), "Verification failed: Forced flash failure for test.");
    EXPECT_TRUE(forced.events.empty());
    // The next flash runs normally; its empty SSID gives hotspot mode.
    EXPECT_EQ(outcome(flash({path, card, "", "", std::nullopt, {}}).result), "<hotspot>");
    ::unsetenv("PELMOR_FORCE_FLASH_FAIL");
}

} // namespace
} // namespace pelmor

#include "platform/thread.hpp"

namespace pelmor {
namespace {

// A system that refuses a thread, at each place the flash starts one (the helper that reads
// beside the job, the mount guard), fails the flash with the system's error before the card is
// touched.
TEST_F(FlashJob, RefusedThreadsFailTheFlashBeforeTheCardIsTouched) {
    // One chunk and 1000 bytes, so that the write would take more than one chunk.
    const std::string path =
        image_file(test_support::pattern_bytes(kChunk + 1000, 13), "img").string();
    for (const std::string thread : {"pelmor-flash-io", "pelmor-mount-guard"}) {
        SCOPED_TRACE(thread);
        const std::string card = add_mounted_card("64M");
        const std::string before = read_bytes(card_file(card));
        const ProcessResources resources;
        FlashRun run;
        {
            // Refusal holds while this object lives, so only this flash meets it and the checks
            // after the block see a normal system.
            const RefuseThreadStarts refused(thread);
            run = flash({path, card, "Home", "pw", std::nullopt, {}});
        }
        // Each refused thread fails the flash with the system's error text, the same for both
        // thread names.
        EXPECT_EQ(outcome(run.result), "I/O error: Resource temporarily unavailable (os error 11)");
        EXPECT_EQ(ProcessResources(), resources);
        EXPECT_TRUE(read_bytes(card_file(card)) == before);
        // The flash failed before its unmount, so the card's partition is still mounted.
        EXPECT_EQ(mounted(m_mac, card), std::vector<std::string>{card + "s1"});
        // Every event stays in the prepare phase, so the failure comes before the write.
        for (const auto& event : run.events)
            EXPECT_EQ(event.phase, "prepare") << event.message;
    }
}

// An authopen that writes far more to its standard error than a pipe holds before it sends the
// descriptor does not stall the flash.
TEST_F(FlashJob, TalkativeAuthopenDoesNotStallTheFlash) {
    // authopen writes a lot to its standard error before it sends the descriptor; the flash must
    // still finish.
    const std::string expanded = test_support::pattern_bytes(kChunk + 1000, 17);
    const std::string card = m_mac.add_card({"--size", "64M", "--blank"});
    m_mac.sim({"authopen", card, "talkative"});
    const ProcessResources resources;
    const auto run = flash({image_file(expanded, "img").string(), card, "", "", std::nullopt, {}});
    // An empty SSID, so a finished flash reports hotspot mode.
    EXPECT_EQ(outcome(run.result), "<hotspot>");
    EXPECT_EQ(ProcessResources(), resources);
    EXPECT_TRUE(read_bytes(card_file(card)).compare(0, expanded.size(), expanded) == 0);
}

// The program's child process of that name, waited for as long as a slow machine may need.
bool wait_for_child(const std::string& name) {
    // Up to 6000 rounds of 10 ms, 60 seconds in all.
    for (int i = 0; i < 6000; ++i) {
        for (const int pid : test_support::child_processes()) {
            // On Linux /proc/<pid>/comm holds the process's short command name followed by a
            // newline, which getline drops.
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string seen;
            std::getline(comm, seen);
            if (seen == name)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A disk that takes the card's name while a flash runs is never written, whichever step the swap
// comes before, even a card of the same model (same label and size): the lookup after the
// checksum, the descriptor that the authorization dialog opens, the next chunk of the write, the
// mount after the verification, wifi.txt (also when its folder was opened and another card's
// volume then took that folder's path) and each unmount. Each swap lands while the flash is held
// at a known point: inside one of its events, or in a stand-in held there (the authorization
// dialog, the look-up of the opened folder's volume). Both disks are byte for byte as the flash
// left them when the name changed, and a disk that the flash did not confirm is never unmounted.
// A card pulled with no disk taking its name fails the flash too, naming what the card holds.
TEST_F(FlashJob, ADiskThatTakesTheCardsNameIsNeverWritten) {
    // One 20 MiB image flashed onto a new card each case; mid-flash the card is detached and
    // another disk may take its name.
    const std::uint64_t size = 20 * kMiB;
    const CardImage image = test_support::make_card_image(size, kFiles);
    const auto path = image_file(image.bytes, "img");
    enum class Card { Unchanged, ZerosFirst, Image, ImageAndWifi };
    enum class Other { None, Backup, SameModel, SameModelMounted };
    enum class Hold { Event, Authopen, FolderVolume };
    // The ending each failure text gets, naming what the confirmed card holds when the flash gave
    // up.
    const std::string nothing = "; nothing was written. Select the SD card again.";
    const std::string no_wifi = "; the confirmed card holds the verified image but no wifi.txt";
    const struct {
        const char* name;
        std::string at; // the event inside which the swap comes (a loop's, once it counted)
        Hold hold;
        std::string ssid;
        Other other;
        Card card; // what the confirmed card holds afterwards
        std::string consequence;
    } cases[] = {
        {"during the checksum", "Validating image checksum", Hold::Event, "Home", Other::Backup,
         Card::Unchanged, nothing},
        {"during the checksum, a card of the same model", "Validating image checksum", Hold::Event,
         "Home", Other::SameModel, Card::Unchanged, nothing},
        {"while the authorization dialog is open", "", Hold::Authopen, "Home", Other::SameModel,
         Card::Unchanged, nothing},
        {"while writing", "Writing image to SD card", Hold::Event, "Home", Other::SameModel,
         Card::ZerosFirst, "; the confirmed card holds an incomplete image"},
        {"before the card is mounted again", "Mounting flashed disk", Hold::Event, "Home",
         Other::Backup, Card::Image, no_wifi},
        {"before the card is mounted again, hotspot mode", "Mounting flashed disk", Hold::Event, "",
         Other::SameModel, Card::Image, "; the confirmed card holds the verified image"},
        {"before wifi.txt", "Writing wifi.txt", Hold::Event, "Home", Other::SameModelMounted,
         Card::Image, no_wifi},
        {"once wifi.txt's folder is open, by a card mounted at its path", "", Hold::FolderVolume,
         "Home", Other::SameModelMounted, Card::Image, no_wifi},
        {"before the last unmount", "Safely unmounting SD card", Hold::Event, "Home",
         Other::SameModelMounted, Card::ImageAndWifi,
         "; the confirmed card holds the verified image and wifi.txt"},
        {"before the last unmount, hotspot mode", "Safely unmounting SD card", Hold::Event, "",
         Other::SameModelMounted, Card::Image, "; the confirmed card holds the verified image"},
        {"pulled while writing, no disk takes the name", "Writing image to SD card", Hold::Event,
         "Home", Other::None, Card::ZerosFirst, " holds an incomplete image"},
        {"pulled before wifi.txt, no disk takes the name", "Writing wifi.txt", Hold::Event, "Home",
         Other::None, Card::Image, " holds the verified image but no wifi.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string card = add_mounted_card("64M");
        // The point at which a held case's flash waits: the authorization command for this card,
        // or the volume look-up of the PELMORIMG folder.
        const std::string held =
            c.hold == Hold::Authopen
                ? "authopen -stdoutpipe -w /dev/r" + card
                : "fstatfs " + (m_mac.dir() / "Volumes" / "PELMORIMG").string();
        if (c.hold == Hold::Authopen)
            m_mac.sim({"authopen", card, "wait"});
        // The folder's volume look-up is held, so the swap lands after wifi.txt's folder is open
        // and before the file is written.
        if (c.hold == Hold::FolderVolume)
            m_mac.sim({"hold", "fstatfs", (m_mac.dir() / "Volumes" / "PELMORIMG").string()});
        const std::string before = read_bytes(card_file(card));
        const ProcessResources resources;

        // The card is pulled and another disk appears under its name, as macOS gives a freed name
        // to the next disk; the card keeps its backing file under its new name.
        std::filesystem::path moved_card, other;
        std::string other_before;
        bool swapped = false;
        // Detach the card, then add the other disk under the freed name: a 48 MiB "Backup Drive",
        // or a 64 MiB disk labelled PELMORIMG, the same model.
        const auto swap = [&] {
            swapped = true;
            m_mac.sim({"detach", card});
            if (c.other == Other::Backup)
                m_mac.add_card({"--device", card, "--size", "48M", "--media-name", "Backup Drive"});
            else if (c.other != Other::None)
                m_mac.add_card({"--device", card, "--size", "64M", "--label", "PELMORIMG"});
            if (c.other != Other::None) {
                other = card_file(card);
                other_before = read_bytes(other);
            }
            // Mounting the new disk puts its volume at the PELMORIMG path, where the flash expects
            // its card's volume.
            if (c.other == Other::SameModelMounted) {
                EXPECT_TRUE(m_mac.diskutil({"mountDisk", "/dev/" + card}).success());
            }
            // The only detached disk is the confirmed card, now under a new name; its backing file
            // holds what the flash wrote.
            const auto state = nlohmann::json::parse(read_bytes(m_mac.dir() / "state.json"));
            for (const auto& disk : state.at("disks"))
                if (!disk.at("attached").get<bool>())
                    moved_card = m_mac.dir() / disk.at("image").get<std::string>();
        };
        RecordingSink sink;
        sink.on_event = [&](const SeenEvent& event) {
            // As in the stop cases, the write loop's swap waits for a count above 0, so the zeroed
            // first chunk is on the card.
            const bool loop = event.message == "Writing image to SD card";
            if (c.hold == Hold::Event && !swapped && event.message == c.at &&
                (!loop || event.done > 0))
                swap();
        };
        // A held case swaps from a thread of its own once the flash is held, then lets it go on.
        std::thread user;
        // The thread waits until the world reports the flash held, swaps, then lets the flash go
        // on: by putting authopen back to default, or by releasing the hold.
        if (c.hold != Hold::Event)
            user = std::thread([&] {
                EXPECT_EQ(m_mac.sim({"held", "--timeout", "600000", held}), "");
                swap();
                if (c.hold == Hold::Authopen)
                    m_mac.sim({"authopen", card, "default"});
                else
                    m_mac.sim({"release", held});
            });
        const auto run = flash({path.string(), card, c.ssid, "pw", std::nullopt, {}}, &sink);
        // A thread exists only for held cases.
        if (user.joinable())
            user.join();

        // 50331648 is 48 × 1048576 and 67108864 is 64 × 1048576, the sizes given to the backup
        // drive and to the cards.
        const std::string now = c.other == Other::Backup
                                    ? "Backup Drive (/dev/" + card +
                                          ") of 50331648 bytes, not the confirmed SD Card Reader "
                                          "(/dev/" +
                                          card + ") of 67108864 bytes"
                                    : "another SD Card Reader (/dev/" + card +
                                          ") of 67108864 bytes, not the one that was confirmed";
        // With no disk under the name the card is reported unavailable; otherwise reported
        // changed, naming what now holds the name.
        const std::string expected =
            c.other == Other::None
                ? "Invalid input: selected SD card is no longer available; the confirmed card, SD "
                  "Card Reader (/dev/" +
                      card + ") of 67108864 bytes," + c.consequence
                : "Invalid input: selected SD card changed since it was confirmed: " + card +
                      " is now " + now + c.consequence;
        EXPECT_EQ(outcome(run.result), expected);
        EXPECT_EQ(ProcessResources(), resources);
        // Every case swaps, so the confirmed card must have been found detached.
        ASSERT_FALSE(moved_card.empty());
        // The disk that took the name must still be mounted and have no wifi.txt; the test then
        // unmounts it so that the final check finds no mounts.
        if (c.other == Other::SameModelMounted) {
            EXPECT_EQ(mounted(m_mac, card), std::vector<std::string>{card + "s1"})
                << "the disk that took the name was unmounted";
            EXPECT_FALSE(
                std::filesystem::exists(m_mac.dir() / "Volumes" / "PELMORIMG" / "wifi.txt"));
            m_mac.diskutil({"unmountDisk", "/dev/" + card});
        }
        // A disk that took the name keeps every byte it had when it appeared.
        if (!other.empty()) {
            EXPECT_TRUE(read_bytes(other) == other_before)
                << "the disk that took the name was written";
        }
        const std::string after = read_bytes(moved_card);
        switch (c.card) {
        case Card::Unchanged:
            EXPECT_TRUE(after == before);
            break;
        case Card::ZerosFirst:
            EXPECT_EQ(after.substr(0, kChunk), std::string(kChunk, '\0'));
            EXPECT_TRUE(after.compare(kChunk, std::string::npos, before, kChunk) == 0);
            break;
        case Card::Image:
        case Card::ImageAndWifi:
            EXPECT_TRUE(after.compare(0, image.fat_offset, image.bytes, 0, image.fat_offset) == 0);
            // The confirmed card holds the image's own wifi.txt, unless the flash wrote it before
            // the swap.
            EXPECT_EQ(mtools(moved_card, image.fat_offset, "mtype", {"::/wifi.txt"}),
                      c.card == Card::Image ? "old\nold\nold\n" : "Home\npw\n\n");
            break;
        }
        EXPECT_TRUE(mounted(m_mac).empty());
        // The disk that took the name is detached, so it does not stay in the world for the next
        // case.
        if (c.other != Other::None)
            m_mac.sim({"detach", card});
    }
}

// While one flash waits for the administrator's permission, a second one is refused before it
// looks at anything; the first then flashes its card.
TEST_F(FlashJob, ASecondFlashWhileOneRunsTouchesNothing) {
    // A 1000-byte image and two blank cards; the first flash is held at the authorization dialog.
    const std::string expanded = test_support::pattern_bytes(1000, 23);
    const std::string path = image_file(expanded, "img").string();
    const std::string first = m_mac.add_card({"--size", "64M", "--blank"});
    const std::string second = m_mac.add_card({"--size", "64M", "--blank"});
    const std::string second_before = read_bytes(card_file(second));
    m_mac.sim({"authopen", first, "wait"});
    FlashRun running;
    // The first flash runs on a thread of its own; it waits at authopen until released.
    std::thread job([&] { running = flash({path, first, "", "", std::nullopt, {}}); });
    // The authopen child appearing shows that the first flash is inside the dialog before the
    // second starts.
    ASSERT_TRUE(wait_for_child("authopen"));
    const auto refused = flash({path, second, "", "", std::nullopt, {}});
    // The first flash is released only after the second was refused.
    m_mac.sim({"authopen", first, "default"});
    job.join();
    EXPECT_EQ(outcome(refused.result),
              "Invalid input: another flash is already running; wait for it to end");
    // The refusal comes before any event, and the second card keeps its bytes.
    EXPECT_TRUE(refused.events.empty());
    EXPECT_TRUE(read_bytes(card_file(second)) == second_before);
    EXPECT_EQ(outcome(running.result), "<hotspot>");
    // The first flash finished and its card holds the image.
    EXPECT_TRUE(read_bytes(card_file(first)).compare(0, expanded.size(), expanded) == 0);
    // Once it ended, the next flash runs.
    EXPECT_EQ(outcome(flash({path, second, "", "", std::nullopt, {}}).result), "<hotspot>");
}

} // namespace
} // namespace pelmor
