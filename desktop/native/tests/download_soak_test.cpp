// Fault soak of the download job: a server that drops the connection about 50 times at random
// places in one 64 MiB image and sometimes answers 200 instead of 206. The download completes
// byte for byte, and at every new request the partial file holds exactly the image's first bytes
// up to the range asked for: nothing lost, nothing doubled.
// ctest-labels: tsan

#include "catalogue/download_job.hpp"
#include "catalogue_test_support.hpp"
#include "disks_test_support.hpp"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <set>

namespace pelmor {
namespace {

using test_support::answer_ranges_myself;
using test_support::EventLog;
using test_support::LoopbackServer;
using test_support::pattern_bytes;
using test_support::ScratchDir;

constexpr std::uint64_t kImageSize = 64ull << 20;
constexpr int kDrops = 50;
constexpr std::uint64_t kSeed = 20240613;

// Whether the file holds exactly `expected`, read in pieces so that the test never keeps a copy.
bool file_equals(const std::filesystem::path& path, std::string_view expected, std::string& why) {
    std::ifstream file(path, std::ios::binary);
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size != expected.size()) {
        why = "the partial file holds " + std::to_string(error ? 0 : size) + " bytes, " +
              std::to_string(expected.size()) + " expected";
        return false;
    }
    std::vector<char> buffer(4 << 20);
    std::uint64_t at = 0;
    while (at < expected.size()) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), expected.size() - at));
        file.read(buffer.data(), static_cast<std::streamsize>(n));
        if (std::memcmp(buffer.data(), expected.data() + at, n) != 0) {
            why = "the partial file differs from the image within bytes " + std::to_string(at) +
                  " to " + std::to_string(at + n);
            return false;
        }
        at += n;
    }
    return true;
}

TEST(DownloadSoak, DroppedConnectionsLoseAndDoubleNothing) {
    const std::string image = pattern_bytes(kImageSize, 7);
    ScratchDir folder;
    const std::filesystem::path partial = folder.path() / "soak.img.part";

    // The places where a connection breaks: each is used by one response, which is cut when it
    // reaches that position of the image.
    std::mt19937_64 random(kSeed);
    std::set<std::uint64_t> cuts;
    while (cuts.size() < kDrops)
        cuts.insert(1 + random() % (kImageSize - 1));

    std::mutex mutex;
    std::vector<std::string> faults;
    int requests = 0;
    int whole_answers = 0;
    LoopbackServer loopback;
    loopback.server().Get("/soak.img", [&](const httplib::Request& request,
                                           httplib::Response& response) {
        answer_ranges_myself(request);
        std::uint64_t start = 0;
        const std::string range = request.get_header_value("Range");
        if (!range.empty())
            start = std::stoull(range.substr(6));
        std::uint64_t cut = kImageSize;
        bool whole = false;
        {
            std::lock_guard lock(mutex);
            ++requests;
            // Every request after the first follows an interruption: the partial file must hold
            // the image's first `start` bytes, exactly.
            std::string why;
            if (requests > 1 &&
                !file_equals(partial, std::string_view(image).substr(0, start), why))
                faults.push_back("request " + std::to_string(requests) + ": " + why);
            auto next = cuts.upper_bound(start);
            if (next != cuts.end()) {
                cut = *next;
                cuts.erase(next);
            }
            whole = random() % 4 == 0;
            whole_answers += whole ? 1 : 0;
        }
        const std::uint64_t first = whole ? 0 : start;
        response.status = whole ? 200 : 206;
        if (!whole)
            response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                     std::to_string(kImageSize - 1) + "/" +
                                                     std::to_string(kImageSize));
        response.set_content_provider(
            kImageSize - first, "application/octet-stream",
            [&image, first, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                const std::uint64_t at = first + offset;
                if (at >= cut)
                    return false; // the connection drops here
                const std::size_t n = static_cast<std::size_t>(
                    std::min<std::uint64_t>({length, 256 * 1024, cut - at}));
                return sink.write(image.data() + at, n);
            });
    });
    loopback.start();

    auto events = std::make_shared<EventLog>();
    std::atomic<bool> canceled{false};
    HttpClientOptions client;
    client.timeout = std::chrono::seconds(20);
    auto result = download_version({"soak", loopback.url("/soak.img"), std::nullopt},
                                   JobContext{events, CancelToken(&canceled)},
                                   DownloadSettings{folder.path(), client});
    ASSERT_TRUE(result.has_value()) << result.error();

    std::lock_guard lock(mutex);
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_EQ(requests, kDrops + 1) << "seed " << kSeed;
    EXPECT_GT(whole_answers, 0);
    std::string why;
    EXPECT_TRUE(file_equals(folder.path() / "soak.img", image, why)) << why;
    int retries = 0;
    for (const auto& message : events->messages()) {
        if (message.starts_with("Download interrupted")) {
            ++retries;
            EXPECT_EQ(message, "Download interrupted, retrying (1/3)");
        }
    }
    EXPECT_EQ(retries, kDrops);
}

} // namespace
} // namespace pelmor
