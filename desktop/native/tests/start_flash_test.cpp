// ctest-labels: standins tsan
// start_flash and cancel_flash through the dispatcher, as the page calls them.

#include "call_recorder.hpp"
#include "commands/dispatcher.hpp"
#include "disks_test_support.hpp"
#include "flash_test_support.hpp"
#include "platform/thread.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace pelmor {
namespace {

using test_support::CallRecorder;
using test_support::failure;
using test_support::success;

class StartFlash : public ::testing::Test {
protected:
    std::string image() {
        const std::string bytes = test_support::pattern_bytes(1000, 21);
        const auto path =
            m_images.path() / ("pelmor-2-" + test_support::image_hash(bytes) + ".img");
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    // A hotspot-mode request to flash the test image onto `target`, confirmed as it is listed.
    nlohmann::json hotspot_request(const std::string& target) {
        const TargetIdentity identity = test_support::listed_identity(target);
        return {{"imagePath", image()},
                {"targetDevice", target},
                {"ssid", ""},
                {"password", ""},
                {"bssid", nullptr},
                {"targetIdentity",
                 {{"displayName", identity.displayName},
                  {"sizeBytes", identity.sizeBytes},
                  {"storageKind", storage_kind_name(identity.storageKind)},
                  {"arrival", identity.arrival}}}};
    }
    CallRecorder::Answer start(CallRecorder& recorder, const nlohmann::json& request) {
        auto call = recorder.call("start_flash", nlohmann::json{{"request", request}});
        EXPECT_TRUE(dispatch_command(call));
        return recorder.wait();
    }

    test_support::SimulatedMac m_mac;
    test_support::ScratchDir m_images;
};

TEST_F(StartFlash, AnswersTheResultAndSendsProgress) {
    const std::string card = m_mac.add_card({"--size", "64M", "--blank"});
    CallRecorder recorder;
    EXPECT_EQ(start(recorder, hotspot_request(card)),
              success("{\"wifiFilePath\":null,\"hotspotMode\":true}"));
    const auto events = recorder.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(),
              "flash-progress {\"phase\":\"prepare\",\"message\":\"Validating image "
              "checksum\",\"bytesWritten\":0,\"totalBytes\":1000,\"percent\":0}");
}

TEST_F(StartFlash, BadRequestIsAnsweredWithItsText) {
    const std::string card = m_mac.add_card({"--size", "64M", "--blank"});
    CallRecorder recorder;
    nlohmann::json request = hotspot_request(card);
    request["targetDevice"] = "disk/" + card;
    request["ssid"] = "x";
    EXPECT_EQ(start(recorder, request), failure("Invalid input: invalid target device identifier"));
    EXPECT_TRUE(recorder.events().empty());
}

// The system opens a path only up to a NUL byte, while the name rule reads what follows it: a
// file of any name, with a path that ends in a valid image name behind a NUL, would be flashed.
// Such a path is refused before anything is opened.
TEST_F(StartFlash, ImagePathWithANulIsRefusedBeforeAnythingIsOpened) {
    const std::string card = m_mac.add_card({"--size", "64M", "--blank"});
    const std::string bytes = test_support::pattern_bytes(1000, 22);
    const auto other = m_images.path() / "not-an-image.bin";
    std::ofstream(other, std::ios::binary) << bytes;
    nlohmann::json request = hotspot_request(card);
    // As the page sends it: the NUL arrives as a JSON escape.
    request["imagePath"] = nlohmann::json::parse("\"" + other.string() + "\\u0000/pelmor-1.0-" +
                                                 test_support::image_hash(bytes) + ".img\"");
    ASSERT_EQ(request["imagePath"].get<std::string>().find('\0'), other.string().size());
    CallRecorder recorder;
    EXPECT_EQ(start(recorder, request),
              failure("Invalid input: image path must not contain NUL characters"));
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(StartFlash, RefusedThreadsAreAnsweredAsTheSystemsError) {
    const std::string card = m_mac.add_card({"--size", "64M", "--blank"});
    for (const std::string thread : {"pelmor-flash-io", "pelmor-mount-guard"}) {
        SCOPED_TRACE(thread);
        const RefuseThreadStarts refused(thread);
        CallRecorder recorder;
        EXPECT_EQ(start(recorder, hotspot_request(card)),
                  failure("I/O error: Resource temporarily unavailable (os error 11)"));
    }
}

TEST_F(StartFlash, CancelFlashStopsTheRunningFlash) {
    const std::string card = m_mac.add_card({"--size", "64M", "--blank"});
    m_mac.sim({"authopen", card, "hang"});
    CallRecorder recorder;
    auto call = recorder.call("start_flash", nlohmann::json{{"request", hotspot_request(card)}});
    ASSERT_TRUE(dispatch_command(call));
    // Wait until the authorization dialog is open.
    const auto asking = [&] {
        for (const auto& event : recorder.events())
            if (event.find("Administrator permission required") != std::string::npos)
                return true;
        return false;
    };
    for (int i = 0; i < 2400 && !asking(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(asking());
    CallRecorder cancel_recorder;
    auto cancel = cancel_recorder.call("cancel_flash");
    ASSERT_TRUE(dispatch_command(cancel));
    EXPECT_EQ(cancel_recorder.wait(), success("null"));
    EXPECT_EQ(recorder.wait(), failure("Flashing canceled by user."));
}

// A cancel belongs to the flash that runs. One sent before a flash starts does not stop that
// flash, and a second start_flash that is refused while one runs leaves a cancel pressed for the
// running one in force. The running flash is held in its mount of the card, a step that does not
// look at the flag, while the cancel and the refused start come.
TEST_F(StartFlash, ARefusedStartLeavesTheRunningFlashsCancelAlone) {
    const std::string card = m_mac.add_card({"--size", "64M"});
    m_mac.sim({"hold", "diskutil", "mountDisk", "/dev/" + card});
    set_cancel_flag(CancelFlag::Flash); // meant for an earlier flash
    CallRecorder running;
    nlohmann::json request = hotspot_request(card);
    request["ssid"] = "Home";
    auto call = running.call("start_flash", nlohmann::json{{"request", request}});
    ASSERT_TRUE(dispatch_command(call));
    EXPECT_EQ(m_mac.sim({"held", "--timeout", "600000", "diskutil", "mountDisk", "/dev/" + card}),
              "");

    CallRecorder cancel_recorder;
    auto cancel = cancel_recorder.call("cancel_flash");
    ASSERT_TRUE(dispatch_command(cancel));
    EXPECT_EQ(cancel_recorder.wait(), success("null"));
    CallRecorder refused;
    EXPECT_EQ(start(refused, hotspot_request(card)),
              failure("Invalid input: another flash is already running; wait for it to end"));
    m_mac.sim({"release", "diskutil", "mountDisk", "/dev/" + card});
    EXPECT_EQ(running.wait(), failure("Flashing canceled by user."));
    // The held flash got as far as its mount: the earlier cancel had not stopped it.
    bool mounted_again = false;
    for (const auto& event : running.events())
        mounted_again = mounted_again || event.find("Mounting flashed disk") != std::string::npos;
    EXPECT_TRUE(mounted_again);
    clear_cancel_flag(CancelFlag::Flash);
}

} // namespace
} // namespace pelmor
