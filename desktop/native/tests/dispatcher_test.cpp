// ctest-labels: standins tsan
#include "call_recorder.hpp"
#include "commands/dispatcher.hpp"
#include "disks_test_support.hpp"
#include "platform/paths.hpp"
#include "platform/process_args.hpp"
#include "test_zip.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

using test_support::CallRecorder;
using test_support::success;

TEST(Dispatcher, ImmediateCommandsAnswerAtOnce) {
    struct Case {
        const char* name;
        const char* answer;
    };
    // Repeated names check that answering one call leaves the command ready to answer again.
    const Case cases[] = {
        {"cancel_download", "null"},           {"cancel_flash", "null"},
        {"should_reset_preferences", "false"}, {"is_flash_elevated", "true"},
        {"is_flash_elevated", "true"},         {"relaunch_as_admin", "null"},
        {"relaunch_as_admin", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallRecorder recorder;
        // Immediate commands ignore whatever arguments come with them.
        auto call = recorder.call(c.name, nlohmann::json{{"request", 5}});
        // Immediate commands answer inside dispatch_command, so exactly one answer exists as soon
        // as it returns.
        ASSERT_TRUE(dispatch_command(call));
        ASSERT_EQ(recorder.answer_count(), 1u);
        EXPECT_EQ(recorder.wait(), success(c.answer));
    }
}

TEST(Dispatcher, CancelCommandsSetTheirOwnFlag) {
    // The cancel flags outlast a single test, so both are cleared first to make the checks below
    // depend only on this test.
    clear_cancel_flag(CancelFlag::Flash);
    clear_cancel_flag(CancelFlag::Download);
    CallRecorder recorder;
    auto cancel_download = recorder.call("cancel_download");
    ASSERT_TRUE(dispatch_command(cancel_download));
    EXPECT_TRUE(is_download_canceled());
    EXPECT_FALSE(is_flash_canceled());

    auto cancel_flash = recorder.call("cancel_flash");
    ASSERT_TRUE(dispatch_command(cancel_flash));
    EXPECT_TRUE(is_flash_canceled());
    // A flag stays set until a job of its kind clears it.
    EXPECT_TRUE(is_flash_canceled());
    // Cleared again so that later tests start with neither flag set.
    clear_cancel_flag(CancelFlag::Flash);
    clear_cancel_flag(CancelFlag::Download);
    EXPECT_FALSE(is_flash_canceled());
}

TEST(Dispatcher, OtherNamesAreNotTakenAndLeftUntouched) {
    // Names match exactly: case, trailing blanks, newlines and the empty name are all refused.
    for (const char* name : {"Cancel_flash", "cancel_flash ", "is_flash_elevated\n", "", "unknown",
                             "plugin:dialog|open"}) {
        SCOPED_TRACE(name);
        CallRecorder recorder;
        auto call = recorder.call(name);
        EXPECT_FALSE(dispatch_command(call));
        EXPECT_EQ(call.name, name);
        // A refused call is left for another handler, with its name kept and its resolver still
        // unanswered.
        EXPECT_TRUE(call.resolver.pending());
        EXPECT_EQ(recorder.answer_count(), 0u);
    }
}

TEST(Dispatcher, ResetArgumentMatchesExactly) {
    struct Case {
        std::vector<std::string> arguments;
        bool reset;
    };
    // Any argument equal to "--reset", including the program path, requests a reset. Invalid UTF-8
    // in another argument does not stop the match, but extra bytes on "--reset" itself do.
    const Case cases[] = {
        {{"/app/pelmor-zodizer"}, false},
        {{"/app/pelmor-zodizer", "--reset"}, true},
        {{"--reset"}, true}, // the program path counts too
        {{"/app", "--Reset"}, false},
        {{"/app", "--reset "}, false},
        {{"/app", " --reset"}, false},
        {{"/app", "--reset=1"}, false},
        {{"/app", "-reset"}, false},
        {{"/app", "\xff\xfe", "--reset"}, true},
        {{"/app", "--reset\xff"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(arguments_request_reset(c.arguments), c.reset);
    }
}

TEST(Dispatcher, ProcessArgumentsStartWithTheProgramPath) {
    const auto arguments = process_arguments();
    ASSERT_FALSE(arguments.empty());
    // The first element is the path of this test program.
    EXPECT_TRUE(arguments.front().ends_with("dispatcher_test"));
}

} // namespace
} // namespace pelmor

namespace pelmor {
namespace {

TEST(Dispatcher, DefaultImageIsAnsweredAsAJsonString) {
    // An image beside this test program; "~" sorts after every other name that could be there.
    const auto folder = executable_path()->parent_path();
    // The quotes in the name test JSON escaping in the answer.
    const auto image = folder / "pelmor-~dispatcher \"test\".img";
    test_support::write_test_file(image, "image");
    CallRecorder recorder;
    auto call = recorder.call("find_default_pelmor_image_path");
    const bool taken = dispatch_command(call);
    // The file is removed before the asserts, so a failed assertion does not leave it beside the
    // program.
    std::filesystem::remove(image);
    ASSERT_TRUE(taken);
    ASSERT_EQ(recorder.answer_count(), 1u);
    EXPECT_EQ(recorder.wait(),
              success("\"" + folder.string() + "/pelmor-~dispatcher \\\"test\\\".img\""));
}

TEST(Dispatcher, ListFlashTargetsAnswersThroughItsTask) {
    test_support::SimulatedMac mac;
    const std::string card =
        mac.add_card({"--size", "64M", "--media-name", "SD Card Reader", "--bus", "USB"});
    CallRecorder recorder;
    auto call = recorder.call("list_flash_targets", nlohmann::json{{"anything", 1}});
    ASSERT_TRUE(dispatch_command(call));
    // This answer arrives through a task, so the test waits for it instead of counting answers
    // right after dispatch.
    const auto answer = recorder.wait();
    EXPECT_EQ(answer.outcome, CommandResolver::Outcome::Success);
    const auto arrival = current_arrival_of(card);
    // Both the lookup and the arrival number it holds must be present before they go into the
    // expected JSON.
    ASSERT_TRUE(arrival && *arrival);
    EXPECT_EQ(answer.text, "[{\"device\":\"" + card + "\",\"displayName\":\"SD Card Reader (/dev/" +
                               card +
                               ")\",\"sizeBytes\":67108864,\"storageKind\":\"likelySdCard\","
                               "\"arrival\":" +
                               std::to_string(**arrival) + "}]");
}

TEST(Dispatcher, ListWifiNetworksAnswersThroughItsTask) {
    test_support::SimulatedMac mac;
    mac.sim({"wifi", "add-network", "Home", "--rssi", "-50", "--channel", "36"});
    mac.sim({"wifi", "add-network", "Guest", "--rssi", "-70", "--bssid", "none"});
    mac.sim({"wifi", "join", "Home"});
    CallRecorder recorder;
    auto call = recorder.call("list_wifi_networks", nlohmann::json{{"anything", 1}});
    ASSERT_TRUE(dispatch_command(call));
    // The bssid of "none" is reported as null, and Home, the joined network, is named as
    // connectedSsid.
    EXPECT_EQ(recorder.wait(),
              success(R"({"networks":[{"ssid":"Home","signalDbm":-50,"bssid":"f0:9f:c2:00:00:00",)"
                      R"("bandGhz":5.0},{"ssid":"Guest","signalDbm":-70,"bssid":null,)"
                      R"("bandGhz":2.4}],"connectedSsid":"Home"})"));

    mac.sim({"wifi", "tool", "scutil", "answer", "--status", "1", "--stderr", "no state"});
    CallRecorder failing;
    auto failed_call = failing.call("list_wifi_networks");
    ASSERT_TRUE(dispatch_command(failed_call));
    EXPECT_EQ(failing.wait(), test_support::failure("Failed to run `scutil`: no state"));
}

} // namespace
} // namespace pelmor
