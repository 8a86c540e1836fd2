// The catalogue's commands through the dispatcher, as the page calls them: the version list, the
// cached-versions listing, a download with its events, and cancel_download stopping one.
// ctest-labels: tsan

#include "call_recorder.hpp"
#include "catalogue_test_support.hpp"
#include "commands/dispatcher.hpp"
#include "core/cancel.hpp"
#include "disks_test_support.hpp"
#include "test_hash.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

using test_support::CallRecorder;
using test_support::failure;
using test_support::LoopbackServer;
using test_support::pattern_bytes;
using test_support::read_text_file;
using test_support::ScratchDir;
using test_support::success;
using test_support::write_text_file;

// Points HOME at a scratch folder with a Downloads folder for the test, so that the commands'
// download folder is that; restores HOME after.
class CatalogueCommands : public testing::Test {
protected:
    ScratchDir home;
    std::filesystem::path downloads = home.path() / "Downloads";

    void SetUp() override { std::filesystem::create_directory(downloads); }

private:
    test_support::ScopedHome m_home{home.path()};
};

TEST_F(CatalogueCommands, ListPelmorVersionsFailsOnTheUnresolvableDefaultAddress) {
    // The test program lies in no "target" folder, so there is no fall-back either.
    CallRecorder recorder;
    auto call = recorder.call("list_pelmor_versions", nlohmann::json{{"ignored", true}});
    ASSERT_TRUE(dispatch_command(call));
    const auto answer = recorder.wait();
    EXPECT_EQ(answer.outcome, CommandResolver::Outcome::Failure);
    EXPECT_EQ(answer.text, "Network error: Could not resolve host: catalogue.pelmor.invalid");
}

TEST_F(CatalogueCommands, ListCachedVersionsAnswersInRequestOrder) {
    write_text_file(downloads / "pelmor-1.0.0.img", "image");
    write_text_file(downloads / "b.img.gz.part", "half");
    CallRecorder recorder;
    auto call = recorder.call(
        "list_cached_pelmor_versions",
        nlohmann::json{
            {"requests",
             {{{"versionName", "2.0.0"}, {"url", "https://h/b.img.gz"}},
              {{"versionName", "absent"}, {"url", "https://h/none.img"}},
              {{"versionName", " 1.0.0 "}, {"url", "https://h/latest"}, {"auth", nullptr}},
              {"3.0.0", "https://h/b.img.gz", nullptr}}}});
    ASSERT_TRUE(dispatch_command(call));
    EXPECT_EQ(recorder.wait(), success("{\"downloadedVersions\":[\"1.0.0\"],"
                                       "\"resumableVersions\":[\"2.0.0\",\"3.0.0\"]}"));
}

TEST_F(CatalogueCommands, DownloadAnswersItsResultAndSendsProgress) {
    const std::string image = pattern_bytes(1 << 20);
    // Named by its hash, which the download proves before the image takes the name.
    const std::string name = "pelmor-1.0.0-" + test_support::image_hash(image) + ".img";
    LoopbackServer server;
    server.server().Get("/" + name, [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(image, "application/octet-stream");
    });
    server.start();
    set_cancel_flag(CancelFlag::Download); // an old cancel: the task clears it first
    CallRecorder recorder;
    auto call = recorder.call(
        "download_pelmor_version",
        nlohmann::json{{"request", {{"versionName", "1.0.0"}, {"url", server.url("/" + name)}}}});
    ASSERT_TRUE(dispatch_command(call));
    const std::string path = (downloads / name).string();
    EXPECT_EQ(recorder.wait(),
              success("{\"imagePath\":\"" + path + "\",\"alreadyDownloaded\":false}"));
    EXPECT_EQ(read_text_file(path), image);
    const auto events = recorder.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "download-progress {\"message\":\"Downloading Pelmor image\","
                              "\"bytesReceived\":0,\"totalBytes\":1048576,\"percent\":0}");
    EXPECT_EQ(events.back(), "download-progress {\"message\":\"Download completed\","
                             "\"bytesReceived\":1048576,\"totalBytes\":1048576,\"percent\":100}");
}

TEST_F(CatalogueCommands, CancelDownloadStopsARunningDownload) {
    // A body that trickles until the test has canceled.
    std::atomic<bool> released{false};
    LoopbackServer server;
    server.server().Get("/slow.img", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(1 << 20, "application/octet-stream",
                                      [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          std::this_thread::sleep_for(
                                              std::chrono::milliseconds(20));
                                          return !released && sink.write("0123456789", 10);
                                      });
    });
    server.start();
    CallRecorder recorder;
    auto call = recorder.call("download_pelmor_version",
                              nlohmann::json{{"request",
                                              {{"versionName", "slow"},
                                               {"url", server.url("/slow.img")},
                                               {"auth", {{"username", "u"}, {"password", "p"}}}}}});
    ASSERT_TRUE(dispatch_command(call));
    // Once the first bytes are in the partial file, the page's cancel arrives.
    const auto partial = downloads / "slow.img.part";
    for (int i = 0; i < 6000 && read_text_file(partial).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CallRecorder canceler;
    auto cancel = canceler.call("cancel_download");
    ASSERT_TRUE(dispatch_command(cancel));
    EXPECT_EQ(recorder.wait(), failure("Download canceled by user."));
    released = true;
    EXPECT_FALSE(read_text_file(partial).empty());
    clear_cancel_flag(CancelFlag::Download);
}

} // namespace
} // namespace pelmor
