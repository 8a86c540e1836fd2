// The image download job against loopback servers: reuse of a complete image, fresh and resumed
// downloads (206, a 200 that ignores the range, 206 in pieces), Content-Range checks, failures
// and their texts, credentials, cancel (also while the client waits), interruptions and stalls,
// and what may stand at the partial file's and the image's names.
// ctest-labels: tsan

#include "catalogue/download_job.hpp"
#include "catalogue/download_names.hpp"
#include "catalogue_test_support.hpp"
#include "core/progress.hpp"
#include "disks_test_support.hpp"
#include "flashing/checksum.hpp"
#include "flashing/image_kind.hpp"
#include "platform/file_write.hpp"
#include "platform/full_fsync.hpp"
#include "platform/thread.hpp"
#include "test_gzip.hpp"
#include "test_hash.hpp"
#include "test_zip.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using test_support::answer_ranges_myself;
using test_support::EventLog;
using test_support::Gate;
using test_support::LoopbackServer;
using test_support::pattern_bytes;
using test_support::read_text_file;
using test_support::ScratchDir;
using test_support::sign_in_page;
using test_support::write_text_file;

// One event as (message, bytesReceived, totalBytes, percent).
struct Event {
    std::string message;
    std::uint64_t received;
    std::uint64_t total;
    unsigned percent;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& e) {
    return out << "{" << e.message << ", " << e.received << ", " << e.total << ", " << e.percent
               << "}";
}

// The start of a "bytes=N-" Range header, if the request has one.
std::optional<std::uint64_t> range_start(const httplib::Request& request) {
    const std::string range = request.get_header_value("Range");
    if (!range.starts_with("bytes=") || !range.ends_with("-"))
        return std::nullopt;
    return std::stoull(range.substr(6, range.size() - 7));
}

// Answers bytes [first, end) of `image` as a 206 with a Content-Range, sending `cut` bytes at
// most before it drops the connection.
void answer_part(httplib::Response& response, const std::string& image, std::uint64_t first,
                 std::uint64_t end, std::uint64_t cut = UINT64_MAX) {
    response.status = 206;
    response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                             std::to_string(end - 1) + "/" +
                                             std::to_string(image.size()));
    response.set_content_provider(
        end - first, "application/octet-stream",
        [&image, first, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= cut)
                return false;
            const std::size_t n = std::min<std::size_t>({length, 64 * 1024, cut - offset});
            return sink.write(image.data() + first + offset, n);
        });
}

// The whole image as a 200, whatever was asked for, dropping the connection after `cut` bytes.
void answer_whole(httplib::Response& response, const std::string& image,
                  std::uint64_t cut = UINT64_MAX) {
    response.status = 200;
    response.set_content_provider(
        image.size(), "application/octet-stream",
        [&image, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= cut)
                return false;
            const std::size_t n = std::min<std::size_t>({length, 64 * 1024, cut - offset});
            return sink.write(image.data() + offset, n);
        });
}

// Answers as a server that honours ranges: the whole of `bytes` as a 200 without a Range header,
// the rest from the range's start as a 206, and a 416 with the length for a start at or past the
// end.
void answer_ranges_of(const httplib::Request& request, httplib::Response& response,
                      const std::string& bytes) {
    const std::optional<std::uint64_t> start = range_start(request);
    if (!start)
        return answer_whole(response, bytes);
    if (*start >= bytes.size()) {
        response.status = 416;
        response.set_header("Content-Range", "bytes */" + std::to_string(bytes.size()));
        return;
    }
    answer_part(response, bytes, *start, bytes.size());
}

class DownloadJob : public testing::Test {
protected:
    // What the server's handlers use stands before the server, which goes first.
    ScratchDir scratch;
    std::filesystem::path folder = scratch.path();
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    std::atomic<bool> canceled{false};
    std::string image = pattern_bytes(3 * 1024 * 1024 + 17);
    std::mutex mutex;
    std::vector<std::string> ranges;         // the Range header of each request ("" for none)
    std::vector<std::string> authorizations; // the Authorization header of each request
    Gate gate;
    // How the finished partial file is flushed; a test may hold it.
    FlushFile flush = full_fsync;
    // Holds the flush for as long as a test needs, on however slow a machine.
    Gate flush_hold{std::chrono::minutes(1)};
    LoopbackServer loopback;

    ~DownloadJob() override {
        gate.open();
        // A flush that a canceled run left running ends before what it uses goes.
        flush_hold.open();
        wait_for_background_threads();
    }

    using Handler = std::function<void(const httplib::Request&, httplib::Response&, int)>;

    // Serves every path with `handler`, which gets the request's number (from 0).
    void serve(Handler handler) { serve_on(loopback, std::move(handler)); }

    // The same on a server of the test's own. A handler that uses the test's own data runs on a
    // server declared after that data, so that the server stops before the data goes.
    void serve_on(LoopbackServer& server, Handler handler) {
        server.server().Get(R"(/(.*))", [this, handler](const httplib::Request& request,
                                                        httplib::Response& response) {
            answer_ranges_myself(request);
            int index = 0;
            {
                std::lock_guard lock(mutex);
                index = static_cast<int>(ranges.size());
                ranges.push_back(request.get_header_value("Range"));
                authorizations.push_back(request.has_header("Authorization")
                                             ? request.get_header_value("Authorization")
                                             : "<none>");
            }
            handler(request, response, index);
        });
        server.start();
    }

    // A server that honours ranges.
    void serve_ranges() {
        serve([this](const httplib::Request& request, httplib::Response& response, int) {
            answer_ranges_of(request, response, image);
        });
    }

    DownloadVersionRequest request(std::string name = "1.0.0", std::string path = "/a.img") const {
        return request_on(loopback, std::move(name), std::move(path));
    }
    static DownloadVersionRequest request_on(const LoopbackServer& server, std::string name,
                                             std::string path) {
        return DownloadVersionRequest{std::move(name), server.url(path), std::nullopt};
    }

    Result<DownloadVersionResult> run(const DownloadVersionRequest& request,
                                      std::chrono::milliseconds timeout = 10s) {
        HttpClientOptions client;
        client.timeout = timeout;
        return download_version(request, JobContext{events, CancelToken(&canceled)},
                                DownloadSettings{folder, client, flush});
    }

    std::vector<Event> recorded() {
        std::vector<Event> out;
        for (const auto& p : events->payloads())
            out.push_back(
                {p.at("message"), p.at("bytesReceived"), p.at("totalBytes"), p.at("percent")});
        return out;
    }

    std::vector<std::string> seen_ranges() {
        std::lock_guard lock(mutex);
        return ranges;
    }
    std::vector<std::string> seen_authorizations() {
        std::lock_guard lock(mutex);
        return authorizations;
    }

    std::string image_path() const { return (folder / "a.img").string(); }
    std::filesystem::path partial() const { return folder / "a.img.part"; }
};

// Every event is "download-progress"; transfer events follow the 2-point rule.
void expect_paced(const std::vector<Event>& events, const std::vector<std::string>& names) {
    for (const auto& name : names)
        EXPECT_EQ(name, "download-progress");
    unsigned last = 0;
    std::uint64_t received = 0;
    for (const auto& e : events) {
        if (e.message != "Downloading Pelmor image" || e.received == 0)
            continue;
        EXPECT_GE(e.received, received);
        EXPECT_TRUE(e.percent == 100 || e.percent >= last + 2) << e;
        last = e.percent;
        received = e.received;
    }
}

TEST_F(DownloadJob, FreshDownloadReportsProgressAndRenames) {
    serve_ranges();
    auto result = run(request());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, (DownloadVersionResult{image_path(), false}));
    EXPECT_EQ(read_text_file(image_path()), image);
    EXPECT_FALSE(std::filesystem::exists(partial()));
    EXPECT_EQ(seen_ranges(), std::vector<std::string>{""});

    const std::vector<Event> got = recorded();
    ASSERT_GE(got.size(), 4u);
    const std::uint64_t n = image.size();
    EXPECT_EQ(got.front(), (Event{"Downloading Pelmor image", 0, n, 0}));
    EXPECT_EQ(got[got.size() - 2], (Event{"Downloading Pelmor image", n, n, 100}));
    EXPECT_EQ(got.back(), (Event{"Download completed", n, n, 100}));
    expect_paced(got, events->names());
}

TEST_F(DownloadJob, CompleteImageIsReusedWithoutARequest) {
    serve_ranges();
    write_text_file(folder / "a.img", "an image");
    write_text_file(partial(), "left over");
    auto result = run(request(" 1.0.0 "));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, (DownloadVersionResult{image_path(), true}));
    EXPECT_EQ(recorded(), (std::vector<Event>{{"Image already downloaded", 1, 1, 100}}));
    EXPECT_TRUE(seen_ranges().empty());
    EXPECT_EQ(read_text_file(partial()), "left over");
}

TEST_F(DownloadJob, UnusableImageIsLeftAloneForAFreeName) {
    // Only a regular file that passes inspection is an image. Past something unusable under the
    // name, the free names are walked in their order: an image that an earlier run downloaded
    // there is answered without a request; the first name that is not in use gets the download.
    serve_ranges();
    enum class Kind { EmptyFile, Folder, Image };
    const struct {
        const char* what;
        std::vector<std::pair<std::string, Kind>> entries;
        std::string answer;
        bool already_downloaded;
    } cases[] = {
        {"an empty file", {{"a.img", Kind::EmptyFile}}, "a-2.img", false},
        {"a folder", {{"a.img", Kind::Folder}}, "a-2.img", false},
        {"an empty file and an earlier download",
         {{"a.img", Kind::EmptyFile}, {"a-2.img", Kind::Image}},
         "a-2.img",
         true},
        {"two folders and an earlier download",
         {{"a.img", Kind::Folder}, {"a-2.img", Kind::Folder}, {"a-3.img", Kind::Image}},
         "a-3.img",
         true},
        {"an unusable free name",
         {{"a.img", Kind::EmptyFile}, {"a-2.img", Kind::EmptyFile}},
         "a-3.img",
         false},
        // The walk ends at the first name not in use, as the free-name search does.
        {"a gap before an image",
         {{"a.img", Kind::EmptyFile}, {"a-3.img", Kind::Image}},
         "a-2.img",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir own;
        folder = own.path();
        events->clear();
        {
            std::lock_guard lock(mutex);
            ranges.clear();
        }
        for (const auto& [name, kind] : c.entries) {
            if (kind == Kind::Folder)
                std::filesystem::create_directory(folder / name);
            else
                write_text_file(folder / name, kind == Kind::Image ? "an image" : "");
        }

        auto result = run(request());
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result,
                  (DownloadVersionResult{(folder / c.answer).string(), c.already_downloaded}));
        if (c.already_downloaded) {
            EXPECT_EQ(recorded(), (std::vector<Event>{{"Image already downloaded", 1, 1, 100}}));
            EXPECT_TRUE(seen_ranges().empty());
        } else {
            EXPECT_EQ(seen_ranges(), std::vector<std::string>{""});
            EXPECT_EQ(read_text_file(folder / c.answer), image);
        }
        // What stood there before stays as it was.
        for (const auto& [name, kind] : c.entries) {
            SCOPED_TRACE(name);
            if (kind == Kind::Folder) {
                EXPECT_TRUE(std::filesystem::is_directory(folder / name));
                EXPECT_TRUE(std::filesystem::is_empty(folder / name));
            } else {
                EXPECT_EQ(read_text_file(folder / name), kind == Kind::Image ? "an image" : "");
            }
        }
    }
}

TEST_F(DownloadJob, ResumesFromThePartialFile) {
    // A server that honours the range, and one that answers 200 with the whole image: its first
    // 1000 bytes are dropped.
    for (const bool honours_range : {true, false}) {
        SCOPED_TRACE(honours_range ? "206" : "200");
        ScratchDir own;
        folder = own.path();
        events->clear();
        LoopbackServer server;
        server.server().Get("/a.img", [&](const httplib::Request& r, httplib::Response& response) {
            answer_ranges_myself(r);
            if (honours_range && range_start(r))
                answer_part(response, image, *range_start(r), image.size());
            else
                answer_whole(response, image);
        });
        server.start();
        write_text_file(partial(), image.substr(0, 1000));

        auto result = run({"1.0.0", server.url("/a.img"), std::nullopt});
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(read_text_file(image_path()), image);
        const std::vector<Event> got = recorded();
        ASSERT_GE(got.size(), 3u);
        EXPECT_EQ(got.front(), (Event{"Resuming Pelmor image download", 1000, image.size(), 0}));
        EXPECT_GT(got[1].received, 1000u);
        EXPECT_EQ(got.back(), (Event{"Download completed", image.size(), image.size(), 100}));
        expect_paced(got, events->names());
    }
}

TEST_F(DownloadJob, FollowsARangeSentInPieces) {
    constexpr std::uint64_t kPiece = 700 * 1024;
    serve([this](const httplib::Request& request, httplib::Response& response, int) {
        const std::uint64_t start = range_start(request).value_or(0);
        answer_part(response, image, start, std::min<std::uint64_t>(start + kPiece, image.size()));
    });
    auto result = run(request());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(read_text_file(image_path()), image);
    const std::vector<std::string> expected_ranges = {"", "bytes=716800-", "bytes=1433600-",
                                                      "bytes=2150400-", "bytes=2867200-"};
    EXPECT_EQ(seen_ranges(), expected_ranges);
    for (const auto& e : recorded())
        EXPECT_EQ(e.message.find("interrupted"), std::string::npos) << e;
}

TEST(ContentRange, OnlyTheAskedRangeWithAConsistentLengthPasses) {
    const struct {
        std::optional<std::string> value;
        std::uint64_t offset;
        std::optional<std::uint64_t> length;
        std::optional<ContentRange> expected;
    } cases[] = {
        {"bytes 100-199/1000", 100, 100, ContentRange{200, 1000}},
        {"bytes 100-199/1000", 100, std::nullopt, ContentRange{200, 1000}},
        {"bytes 0-9/*", 0, 10, ContentRange{10, 0}},
        {"bytes +5-+9/+10", 5, 5, ContentRange{10, 10}},
        {"bytes 5-5/6", 5, 1, ContentRange{6, 6}},
        {"bytes 0-9/10\t", 0, 10, std::nullopt}, // "10\t" is no number
        {std::nullopt, 0, 10, std::nullopt},
        {"bytes 101-199/1000", 100, std::nullopt, std::nullopt}, // not where asked
        {"bytes 100-99/1000", 100, std::nullopt, std::nullopt},  // end before start
        {"bytes 100-199/199", 100, std::nullopt, std::nullopt},  // total below end + 1
        {"bytes 100-199/1000", 100, 99, std::nullopt},           // length disagrees
        {"bytes 0-18446744073709551615/*", 0, std::nullopt, std::nullopt},
        {"bytes 0-18446744073709551616/*", 0, std::nullopt, std::nullopt},
        {"Bytes 0-9/10", 0, std::nullopt, std::nullopt},
        {"bytes  0-9/10", 0, std::nullopt, std::nullopt},
        {"bytes=0-9/10", 0, std::nullopt, std::nullopt},
        {"bytes 0-9", 0, std::nullopt, std::nullopt},
        {"bytes 09/10", 0, std::nullopt, std::nullopt},
        {"bytes 0-9/1x", 0, std::nullopt, std::nullopt},
        {"bytes -9/10", 0, std::nullopt, std::nullopt},
        {"bytes 0-9/10 ", 0, std::nullopt, std::nullopt},
        {"bytes 0-9/\xc3\xa9", 0, std::nullopt, std::nullopt},
        {"", 0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<none>"));
        auto checked = check_content_range(c.value, c.offset, c.length);
        if (c.expected) {
            ASSERT_TRUE(checked.has_value()) << checked.error();
            EXPECT_EQ(*checked, *c.expected);
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().display_text(),
                      "Network error: server returned an invalid or unexpected Content-Range for "
                      "the image download");
        }
    }
}

TEST_F(DownloadJob, ServerFaultsEndTheJobWithTheirTexts) {
    // Each case answers the first request; the partial file holds `partial_bytes` of the image.
    const struct {
        const char* what;
        std::uint64_t partial_bytes;
        std::function<void(httplib::Response&, const std::string&)> answer;
        std::string error;
        // A 416 without a length is followed by a request for the image's first byte.
        std::size_t requests = 1;
    } cases[] = {
        {"a range elsewhere", 1000,
         [](httplib::Response& r, const std::string& image) { answer_part(r, image, 0, 10); },
         "Network error: server returned an invalid or unexpected Content-Range for the image "
         "download"},
        {"a range past a longer image", 2000,
         [](httplib::Response& r, const std::string&) {
             r.status = 416;
             r.set_header("Content-Range", "bytes */3000");
         },
         "Network error: failed to download 1.0.0: HTTP 416 Range Not Satisfiable"},
        {"a range refused without a length", 2000,
         [](httplib::Response& r, const std::string&) { r.status = 416; },
         "Network error: failed to download 1.0.0: HTTP 416 Range Not Satisfiable", 2},
        {"a body shorter than its range", 0,
         [](httplib::Response& r, const std::string&) {
             r.status = 206;
             r.set_header("Content-Range", "bytes 0-199/1000");
             r.set_chunked_content_provider("application/octet-stream",
                                            [](std::size_t, httplib::DataSink& sink) {
                                                sink.write(std::string(150, 'y').data(), 150);
                                                sink.done();
                                                return true;
                                            });
         },
         "Network error: download response length does not match the advertised image range"},
        {"not found", 0, [](httplib::Response& r, const std::string&) { r.status = 404; },
         "Network error: failed to download 1.0.0: HTTP 404 Not Found"},
    };
    std::atomic<int> current{0};
    serve([&](const httplib::Request&, httplib::Response& response, int) {
        cases[current].answer(response, image);
    });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        current = static_cast<int>(i);
        std::filesystem::remove(partial());
        if (c.partial_bytes > 0)
            write_text_file(partial(), image.substr(0, c.partial_bytes));
        const std::size_t requests_before = seen_ranges().size();

        auto result = run(request());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display_text(), c.error);
        // Final at once, and the partial file as it was.
        EXPECT_EQ(seen_ranges().size(), requests_before + c.requests);
        if (c.partial_bytes > 0) {
            EXPECT_EQ(read_text_file(partial()), image.substr(0, c.partial_bytes));
        }
        EXPECT_FALSE(std::filesystem::exists(image_path()));
    }
}

TEST_F(DownloadJob, StatusTextNamesTheVersionAsSent) {
    serve([](const httplib::Request&, httplib::Response& response, int) { response.status = 403; });
    auto result = run(request(" 1.0.0\t"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display_text(),
              "Network error: failed to download  1.0.0\t: HTTP 403 Forbidden");
}

TEST_F(DownloadJob, RequestsAreCheckedBeforeAnythingHappens) {
    const struct {
        DownloadVersionRequest request;
        std::string error;
    } cases[] = {
        {{" \t", "ftp://h/a.img", std::nullopt}, "Invalid input: version name is required"},
        {{"1.0.0", "ftp://h/a.img", std::nullopt},
         "Invalid input: version URL must be http or https"},
        {{"1.0.0", "HTTPS://h/a.img", std::nullopt},
         "Invalid input: version URL must be http or https"},
        {{"1.0.0", "  ", std::nullopt}, "Invalid input: version URL must be http or https"},
        // The request would stop at the NUL while the file is named from the whole text.
        {{"1.0.0", std::string("http://h/a.img\0/b.img", 20), std::nullopt},
         "Invalid input: version URL must not contain control characters"},
        {{"1.0.0", "http://h/a\x01.img", std::nullopt},
         "Invalid input: version URL must not contain control characters"},
        {{"1.0.0", "http://h/a\x7f.img", std::nullopt},
         "Invalid input: version URL must not contain control characters"},
    };
    for (const auto& c : cases) {
        auto result = run(c.request);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display_text(), c.error);
    }
    EXPECT_TRUE(recorded().empty());
}

TEST_F(DownloadJob, BasicCredentialsGoInTheHeaderAndStayWithTheirHost) {
    serve([this](const httplib::Request& request, httplib::Response& response, int) {
        if (request.path == "/elsewhere") {
            response.set_redirect("http://localhost:" + std::to_string(loopback.port()) + "/a.img");
            return;
        }
        answer_whole(response, image);
    });
    const struct {
        std::optional<BasicAuthConfig> auth;
        std::string path;
        std::vector<std::string> seen;
    } cases[] = {
        {BasicAuthConfig{"user", "pass"}, "/a.img", {"Basic dXNlcjpwYXNz"}},
        {BasicAuthConfig{"", ""}, "/a.img", {"Basic Og=="}},
        {BasicAuthConfig{"\u00fc:x", "p w"}, "/a.img", {"Basic w7w6eDpwIHc="}},
        {std::nullopt, "/a.img", {"<none>"}},
        // 127.0.0.1 to localhost: the credentials are not sent on.
        {BasicAuthConfig{"user", "pass"}, "/elsewhere", {"Basic dXNlcjpwYXNz", "<none>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::filesystem::remove(folder / "a.img");
        {
            std::lock_guard lock(mutex);
            authorizations.clear();
            ranges.clear();
        }
        DownloadVersionRequest r = request("1.0.0", c.path);
        r.auth = c.auth;
        auto result = run(r);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(seen_authorizations(), c.seen);
    }
}

TEST_F(DownloadJob, CancelKeepsEveryByteAndTheNextRunResumes) {
    serve([this](const httplib::Request& request, httplib::Response& response, int) {
        if (auto start = range_start(request))
            answer_part(response, image, *start, image.size());
        else
            answer_whole(response, image);
    });
    // The first transfer event stops the download.
    events->on_event([this](const nlohmann::json& payload) {
        if (payload.at("bytesReceived").get<std::uint64_t>() > 0)
            canceled = true;
    });
    auto first = run(request());
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().display_text(), "Download canceled by user.");
    const std::string kept = read_text_file(partial());
    ASSERT_GT(kept.size(), 0u);
    ASSERT_LT(kept.size(), image.size());
    EXPECT_EQ(kept, image.substr(0, kept.size()));
    EXPECT_EQ(recorded().back().received, kept.size());
    EXPECT_FALSE(std::filesystem::exists(image_path()));

    events->on_event(nullptr);
    events->clear();
    canceled = false;
    auto second = run(request());
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(read_text_file(image_path()), image);
    EXPECT_EQ(recorded().front(),
              (Event{"Resuming Pelmor image download", kept.size(), image.size(),
                     progress_percent(kept.size(), image.size())}));
    EXPECT_EQ(seen_ranges().back(), "bytes=" + std::to_string(kept.size()) + "-");
}

TEST_F(DownloadJob, CancelBeforeTheFirstAttemptSendsNothing) {
    serve_ranges();
    canceled = true;
    auto result = run(request());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display_text(), "Download canceled by user.");
    EXPECT_TRUE(seen_ranges().empty());
    EXPECT_TRUE(recorded().empty());
}

TEST_F(DownloadJob, CancelEndsAWaitForTheHead) {
    // The server takes the request, the cancel comes, and the head does not: the wait ends at the
    // cancel, long before the client's time-out, with nothing sent to the page and the partial
    // file as it was.
    serve([this](const httplib::Request& request, httplib::Response& response, int) {
        canceled = true;
        gate.wait();
        answer_part(response, image, range_start(request).value_or(0), image.size());
    });
    write_text_file(partial(), image.substr(0, 1000));
    auto result = run(request(), 60s);
    gate.open();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display_text(), "Download canceled by user.");
    EXPECT_EQ(seen_ranges(), std::vector<std::string>{"bytes=1000-"});
    EXPECT_TRUE(recorded().empty());
    EXPECT_EQ(read_text_file(partial()), image.substr(0, 1000));
}

TEST_F(DownloadJob, CancelEndsAWaitForBodyBytes) {
    // Half the image comes, then the cancel, then nothing until the gate opens: the wait for the
    // next bytes ends at the cancel, and the partial file holds exactly the half that came. A
    // client that waited on would get the rest when the gate gives up, and the job would write it.
    const std::uint64_t half = image.size() / 2;
    serve([this, half](const httplib::Request&, httplib::Response& response, int) {
        response.set_content_provider(
            image.size(), "application/octet-stream",
            [this, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset == half) {
                    // The cancel comes once the job has written everything sent.
                    const auto give_up = std::chrono::steady_clock::now() + 30s;
                    std::error_code error;
                    while (std::filesystem::file_size(partial(), error) != half &&
                           std::chrono::steady_clock::now() < give_up)
                        std::this_thread::sleep_for(1ms);
                    canceled = true;
                    gate.wait();
                }
                const std::size_t end = offset < half ? half : image.size();
                return sink.write(image.data() + offset,
                                  std::min<std::size_t>(64 * 1024, end - offset));
            });
    });
    auto result = run(request(), 60s);
    gate.open();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display_text(), "Download canceled by user.");
    EXPECT_EQ(seen_ranges(), std::vector<std::string>{""});
    for (const auto& e : recorded())
        EXPECT_EQ(e.message.find("interrupted"), std::string::npos) << e;
    const std::string kept = read_text_file(partial());
    EXPECT_EQ(kept.size(), half);
    EXPECT_TRUE(kept == image.substr(0, half));
    EXPECT_FALSE(std::filesystem::exists(image_path()));
}

TEST_F(DownloadJob, ThreeInterruptionsInARowEndIt) {
    // The connection drops right after the head, every time.
    serve([this](const httplib::Request&, httplib::Response& response, int) {
        answer_whole(response, image, 0);
    });
    auto result = run(request());
    ASSERT_FALSE(result.has_value());
    const std::string text = result.error().display_text();
    EXPECT_TRUE(text.starts_with("Network error: download interrupted after 3 consecutive resume "
                                 "failures: I/O error: "))
        << text;
    const std::uint64_t n = image.size();
    const std::vector<Event> expected = {
        {"Downloading Pelmor image", 0, n, 0}, {"Download interrupted, retrying (1/3)", 0, n, 0},
        {"Downloading Pelmor image", 0, n, 0}, {"Download interrupted, retrying (2/3)", 0, n, 0},
        {"Downloading Pelmor image", 0, n, 0},
    };
    EXPECT_EQ(recorded(), expected);
    EXPECT_EQ(seen_ranges().size(), 3u);
}

TEST_F(DownloadJob, ALengthThatCannotBeTrustedIsAFailedTransfer) {
    // Two lengths, or one past 64 bits, on every answer: each is an interrupted attempt, and no
    // body, short or not, becomes the image.
    serve([this](const httplib::Request& request, httplib::Response& response, int) {
        if (request.path == "/two.img") {
            response.set_header("Content-Length", std::to_string(image.size()));
            response.set_header("Content-Length", "1000");
        } else {
            response.set_header("Content-Length", "18446744073709551616");
        }
        response.body = image.substr(0, 1000);
    });
    const struct {
        std::string path;
        std::string detail;
    } cases[] = {
        {"/two.img", "invalid response: Content-Length values differ (" +
                         std::to_string(image.size()) + " and 1000)"},
        {"/huge.img", "invalid response: Content-Length 18446744073709551616 is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        events->clear();
        auto result = run(request("1.0.0", c.path));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display_text(),
                  "Network error: download interrupted after 3 consecutive resume failures: " +
                      c.detail);
        EXPECT_EQ(recorded(),
                  (std::vector<Event>{{"Download interrupted, retrying (1/3)", 0, 0, 0},
                                      {"Download interrupted, retrying (2/3)", 0, 0, 0}}));
        const std::filesystem::path name = folder / c.path.substr(1);
        EXPECT_FALSE(std::filesystem::exists(name));
        EXPECT_FALSE(std::filesystem::exists(partial_download_path(name)));
    }
}

TEST_F(DownloadJob, ConnectionsThatFailAreInterruptionsToo) {
    // A port nothing listens on.
    int free_port = 0;
    {
        LoopbackServer gone;
        gone.start();
        free_port = gone.port();
    }
    auto result =
        run({"1.0.0", "http://127.0.0.1:" + std::to_string(free_port) + "/a.img", std::nullopt});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().display_text().starts_with(
        "Network error: download interrupted after 3 consecutive resume failures: "))
        << result.error().display_text();
    const std::vector<Event> expected = {{"Download interrupted, retrying (1/3)", 0, 0, 0},
                                         {"Download interrupted, retrying (2/3)", 0, 0, 0}};
    EXPECT_EQ(recorded(), expected);
}

TEST_F(DownloadJob, InterruptionsAfterProgressStartTheCountAgain) {
    // Five drops, each after 200 KiB more of the image, then the rest.
    constexpr std::uint64_t kStep = 200 * 1024;
    serve([this](const httplib::Request& request, httplib::Response& response, int index) {
        const std::uint64_t start = range_start(request).value_or(0);
        answer_part(response, image, start, image.size(), index < 5 ? kStep : UINT64_MAX);
    });
    auto result = run(request());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(read_text_file(image_path()), image);
    int retries = 0;
    for (const auto& e : recorded()) {
        if (e.message.starts_with("Download interrupted")) {
            ++retries;
            EXPECT_EQ(e.message, "Download interrupted, retrying (1/3)");
            EXPECT_EQ(e.received % kStep, 0u) << e;
        }
    }
    EXPECT_EQ(retries, 5);
    EXPECT_EQ(seen_ranges().size(), 6u);
}

TEST_F(DownloadJob, AStalledBodyTimesOutAndResumes) {
    const std::uint64_t half = image.size() / 2;
    serve([this, half](const httplib::Request& request, httplib::Response& response, int index) {
        const std::uint64_t start = range_start(request).value_or(0);
        if (index > 0)
            return answer_part(response, image, start, image.size());
        // The first answer sends half of the image, then nothing.
        response.status = 206;
        response.set_header("Content-Range", "bytes 0-" + std::to_string(image.size() - 1) + "/" +
                                                 std::to_string(image.size()));
        response.set_content_provider(
            image.size(), "application/octet-stream",
            [this, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset >= half) {
                    gate.wait();
                    return false;
                }
                return sink.write(image.data() + offset,
                                  std::min<std::size_t>(64 * 1024, half - offset));
            });
    });
    auto result = run(request(), 1s);
    gate.open();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(read_text_file(image_path()), image);
    std::vector<Event> retries;
    for (const auto& e : recorded()) {
        if (e.message.starts_with("Download interrupted"))
            retries.push_back(e);
    }
    EXPECT_EQ(retries, (std::vector<Event>{
                           {"Download interrupted, retrying (1/3)", half, image.size(), 50}}));
    EXPECT_EQ(seen_ranges(), (std::vector<std::string>{"", "bytes=" + std::to_string(half) + "-"}));
}

TEST_F(DownloadJob, LengthsTheServerDoesNotGive) {
    // A 206 whose total is "*": no transfer events, and the body's end completes the image.
    std::atomic<bool> empty_answer{true};
    serve([this, &empty_answer](const httplib::Request& request, httplib::Response& response, int) {
        if (request.path == "/empty.img" && empty_answer) {
            // A 200 with an empty body and no length.
            response.set_chunked_content_provider("application/octet-stream",
                                                  [](std::size_t, httplib::DataSink& sink) {
                                                      sink.done();
                                                      return true;
                                                  });
            return;
        }
        response.status = 206;
        response.set_header("Content-Range", "bytes 0-" + std::to_string(image.size() - 1) + "/*");
        response.set_content(image, "application/octet-stream");
    });
    auto result = run(request());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(read_text_file(image_path()), image);
    const std::uint64_t n = image.size();
    EXPECT_EQ(recorded(), (std::vector<Event>{{"Downloading Pelmor image", 0, 0, 0},
                                              {"Download completed", n, n, 100}}));

    // An empty body fails the inspection before the rename: nothing takes the image's name, and
    // no completion is reported.
    events->clear();
    auto empty = run(request("2.0.0", "/empty.img"));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().display_text(),
              "Image file is empty: " + (folder / "empty.img").string());
    EXPECT_EQ(recorded(), (std::vector<Event>{{"Downloading Pelmor image", 0, 0, 0}}));
    EXPECT_FALSE(std::filesystem::exists(folder / "empty.img"));
    EXPECT_EQ(read_text_file(folder / "empty.img.part"), "");

    // So the next run downloads under the image's own name, not a free one.
    empty_answer = false;
    auto again = run(request("2.0.0", "/empty.img"));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, (DownloadVersionResult{(folder / "empty.img").string(), false}));
    EXPECT_EQ(read_text_file(folder / "empty.img"), image);
}

// The events of one run from the first "Validating image checksum" on.
std::vector<Event> from_validation(const std::vector<Event>& events) {
    const auto first = std::find_if(events.begin(), events.end(), [](const Event& e) {
        return e.message.starts_with("Validating image checksum");
    });
    return {first, events.end()};
}

// How many times a run proved a file: its "Validating image checksum (0%)" events.
std::size_t validations(const std::vector<Event>& events) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const Event& e) {
        return e.message == "Validating image checksum (0%)";
    }));
}

// The checksum step of a flash of the downloaded `path`: it finds the hash that the download
// proved under that path, reads nothing, and fixes the expanded size.
void expect_flash_finds_the_hash(const std::string& path, std::uint64_t expanded_size) {
    auto source = inspect_image(path);
    ASSERT_TRUE(source.has_value()) << source.error();
    test_support::EventLog flash_events;
    auto size = validate_image_checksum(*source, flash_events, CancelToken());
    ASSERT_TRUE(size.has_value()) << size.error();
    EXPECT_EQ(*size, expanded_size);
    EXPECT_EQ(flash_events.messages(),
              (std::vector<std::string>{"Validating image checksum",
                                        "Validating image checksum (cached)"}));
}

// The image came whole under `name`, and neither its partial file nor the replacement file
// stayed.
void expect_completed(const std::filesystem::path& name, const std::string& bytes) {
    EXPECT_TRUE(read_text_file(name) == bytes) << "the image is not the server's";
    const std::filesystem::path part = partial_download_path(name);
    EXPECT_FALSE(std::filesystem::exists(part));
    EXPECT_FALSE(std::filesystem::exists(part.string() + ".new"));
}

// The requests a server saw since `before`, by their Range headers.
std::vector<std::string> since(const std::vector<std::string>& seen, std::size_t before) {
    return {seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()};
}

// The failure of a 2xx shorter than the partial file for a name whose proof cannot refuse a page.
const std::string kShorterUnproven = "Network error: cached partial image is larger than the "
                                     "server's image; remove the .part file and retry";

// The failure of a body that differs from the partial file's bytes at `at`, for a name whose
// proof cannot tell which is the image.
std::string differs_unproven(std::uint64_t at) {
    return "Network error: the server's image differs from the cached partial image from byte " +
           std::to_string(at) +
           " on, and the image's name carries no hash to prove either; remove the .part file and "
           "retry";
}

TEST_F(DownloadJob, ABodyProvenNotTheImageIsEmptiedAndTheNextRunStartsOver) {
    // The first answer for every name is a sign-in page, later ones the image. The page fails the
    // checks of the image's name: the zip's inspection, and for a name with a hash the hash of the
    // expanded stream, read as the flash reads it. Nothing takes the name, and the partial file
    // is emptied, so the next run asks from byte 0 instead of resuming behind the page.
    const std::string page = sign_in_page();
    const std::string hash = test_support::image_hash(image);
    const std::string zip = test_support::make_zip({{.name = "card.img", .data = image}}).bytes;
    const std::string gzip = test_support::gzip_member(image);
    const struct {
        const char* what;
        std::string name;
        const std::string& bytes;
        std::string error; // what the text of the first run begins with
        bool hashed;
    } cases[] = {
        {"a zip whose name has no hash", "b.img.zip", zip, "Invalid input: invalid zip file `",
         false},
        {"a gzip image", "pelmor-1.0-" + hash + ".img.gz", gzip, "I/O error: invalid gzip header",
         true},
        {"a plain image", "pelmor-1.0-" + hash + ".img", image,
         "Invalid input: Image integrity check failed: filename hash `" + hash +
             "` does not match calculated hash `" + test_support::image_hash(page) + "`.",
         true},
    };
    std::map<std::string, int> served; // answers sent per path
    LoopbackServer server;
    serve_on(server, [&](const httplib::Request& request, httplib::Response& response, int) {
        const std::string name = request.path.substr(1);
        int answers = 0;
        {
            std::lock_guard lock(mutex);
            answers = served[name]++;
        }
        if (answers == 0)
            return response.set_content(page, "text/html");
        for (const auto& c : cases) {
            if (c.name == name)
                return answer_whole(response, c.bytes);
        }
        response.status = 404;
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        events->clear();
        const std::filesystem::path name = folder / c.name;
        auto first = run(request_on(server, "1.0", "/" + c.name));
        ASSERT_FALSE(first.has_value());
        EXPECT_TRUE(first.error().display_text().starts_with(c.error))
            << first.error().display_text();
        EXPECT_FALSE(std::filesystem::exists(name));
        EXPECT_EQ(read_text_file(partial_download_path(name)), "");
        EXPECT_EQ(recorded().back().message.find("Download completed"), std::string::npos);

        events->clear();
        const std::size_t requests_before = seen_ranges().size();
        auto second = run(request_on(server, "1.0", "/" + c.name));
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_EQ(*second, (DownloadVersionResult{name.string(), false}));
        EXPECT_EQ(read_text_file(name), c.bytes);
        EXPECT_EQ(seen_ranges().size(), requests_before + 1);
        EXPECT_EQ(seen_ranges().back(), "");

        // The check reports its percent, from 0 to 100 by the 2-point rule, over the file's
        // bytes, before the completion.
        const std::uint64_t n = c.bytes.size();
        const std::vector<Event> checked = from_validation(recorded());
        if (!c.hashed) {
            EXPECT_TRUE(checked.empty());
            continue;
        }
        ASSERT_GE(checked.size(), 3u);
        EXPECT_EQ(checked.front(), (Event{"Validating image checksum (0%)", 0, n, 0}));
        EXPECT_EQ(checked[checked.size() - 2],
                  (Event{"Validating image checksum (100%)", n, n, 100}));
        EXPECT_EQ(checked.back(), (Event{"Download completed", n, n, 100}));
        for (std::size_t i = 1; i + 1 < checked.size(); ++i) {
            EXPECT_EQ(checked[i].message,
                      "Validating image checksum (" + std::to_string(checked[i].percent) + "%)");
            EXPECT_TRUE(checked[i].percent == 100 ||
                        checked[i].percent >= checked[i - 1].percent + 2)
                << checked[i];
        }

        expect_flash_finds_the_hash(second->imagePath, image.size());
    }
}

TEST_F(DownloadJob, CancelWhileTheBodyIsProvedKeepsItForTheNextRun) {
    // A cancel while the finished body is hashed ends the job at once and keeps every byte. The
    // partial file then holds the whole image, which the next run proves and names when the
    // server answers its range with 416 and the image's length.
    const std::string name = "pelmor-2.0-" + test_support::image_hash(image) + ".img";
    serve_ranges();
    events->on_event([this](const nlohmann::json& payload) {
        if (payload.at("message").get<std::string>().starts_with("Validating image checksum"))
            canceled = true;
    });
    auto first = run(request("2.0", "/" + name));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().display_text(), "Download canceled by user.");
    EXPECT_FALSE(std::filesystem::exists(folder / name));
    EXPECT_TRUE(read_text_file(partial_download_path(folder / name)) == image);
    EXPECT_EQ(from_validation(recorded()),
              (std::vector<Event>{{"Validating image checksum (0%)", 0, image.size(), 0}}));
    // The flush may still run, holding the partial file; the next run comes once it is done.
    wait_for_background_threads();

    events->on_event(nullptr);
    events->clear();
    canceled = false;
    auto second = run(request("2.0", "/" + name));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(read_text_file(folder / name) == image);
    EXPECT_EQ(seen_ranges().back(), "bytes=" + std::to_string(image.size()) + "-");
    EXPECT_EQ(recorded().back(), (Event{"Download completed", image.size(), image.size(), 100}));
}

TEST_F(DownloadJob, OneRunAtATimeWritesAPartialFile) {
    // The first run is held by the server: before its head, when no partial file exists yet, or
    // with half of the image written. A second run for the same image fails at once, sends
    // nothing and changes nothing, and the first completes untouched; a run for another version
    // is not held back.
    const std::uint64_t half = image.size() / 2;
    enum class Hold { BeforeTheHead, InTheBody };
    std::atomic<Hold> hold{Hold::BeforeTheHead};
    std::atomic<bool> held{false};
    // One gate per case, each alive until the server has stopped.
    std::array<Gate, 2> gates;
    std::atomic<Gate*> release{nullptr};
    LoopbackServer server;
    serve_on(server, [&](const httplib::Request& request, httplib::Response& response, int) {
        if (request.path != "/a.img")
            return answer_whole(response, image);
        if (hold == Hold::BeforeTheHead) {
            held = true;
            release.load()->wait();
            return answer_whole(response, image);
        }
        response.set_content_provider(
            image.size(), "application/octet-stream",
            [&, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset == half)
                    release.load()->wait();
                const std::size_t end = offset < half ? half : image.size();
                return sink.write(image.data() + offset,
                                  std::min<std::size_t>(64 * 1024, end - offset));
            });
    });
    for (const Hold where : {Hold::BeforeTheHead, Hold::InTheBody}) {
        Gate& gate_of_case = gates[where == Hold::BeforeTheHead ? 0 : 1];
        SCOPED_TRACE(where == Hold::BeforeTheHead ? "before the head" : "in the body");
        std::filesystem::remove(image_path());
        hold = where;
        held = false;
        release = &gate_of_case;
        const std::size_t requests_before = seen_ranges().size();
        Result<DownloadVersionResult> first = std::unexpected(CommandError::unsupported_platform());
        std::thread first_run([&] { first = run(request_on(server, "1.0.0", "/a.img"), 60s); });
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        const auto is_held = [&] {
            std::error_code error;
            return where == Hold::BeforeTheHead
                       ? held.load()
                       : std::filesystem::file_size(partial(), error) == half;
        };
        while (!is_held() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);

        auto second = run(request_on(server, "1.0.0", "/a.img"));
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().display_text(),
                  "I/O error: another download of this image is running");
        EXPECT_EQ(seen_ranges().size(), requests_before + 1);
        if (where == Hold::BeforeTheHead) {
            EXPECT_FALSE(std::filesystem::exists(partial()));
        } else {
            EXPECT_EQ(read_text_file(partial()), image.substr(0, half));
        }
        auto other = run(request_on(server, "2.0.0", "/b.img"));
        EXPECT_TRUE(other.has_value()) << other.error();
        std::filesystem::remove(folder / "b.img");

        gate_of_case.open();
        first_run.join();
        ASSERT_TRUE(first.has_value()) << first.error();
        EXPECT_EQ(*first, (DownloadVersionResult{image_path(), false}));
        EXPECT_EQ(read_text_file(image_path()), image);
    }

    // A lock on the partial file itself, as another copy of the program holds it, keeps a run
    // out before its request, and the file keeps its bytes.
    std::filesystem::remove(image_path());
    write_text_file(partial(), image.substr(0, 1000));
    {
        auto held = open_partial_file(partial(), PartialOpen::OpenExisting);
        ASSERT_TRUE(held.has_value()) << held.error().text();
        const std::size_t requests_before = seen_ranges().size();
        auto locked_out = run(request_on(server, "1.0.0", "/a.img"));
        ASSERT_FALSE(locked_out.has_value());
        EXPECT_EQ(locked_out.error().display_text(),
                  "I/O error: another download of this image is running");
        EXPECT_EQ(seen_ranges().size(), requests_before);
        EXPECT_EQ(read_text_file(partial()), image.substr(0, 1000));
    }
}

TEST_F(DownloadJob, AFreeNameKeepsTheHashThatTheFlashChecks) {
    // Past an empty file under the image's name, the image goes to the free name "...-2.img.gz",
    // which still carries the hash: the download proves it, and the flash takes the name and
    // finds the proven hash.
    const std::string hash = test_support::image_hash(image);
    const std::string gzip = test_support::gzip_member(image);
    LoopbackServer server;
    serve_on(server, [&gzip](const httplib::Request&, httplib::Response& response, int) {
        answer_whole(response, gzip);
    });
    const std::string name = "pelmor-1.0-" + hash + ".img.gz";
    write_text_file(folder / name, "");
    auto result = run(request_on(server, "1.0", "/" + name));
    ASSERT_TRUE(result.has_value()) << result.error();
    const std::filesystem::path free = folder / ("pelmor-1.0-" + hash + "-2.img.gz");
    EXPECT_EQ(*result, (DownloadVersionResult{free.string(), false}));
    EXPECT_EQ(read_text_file(free), gzip);
    EXPECT_FALSE(from_validation(recorded()).empty());

    EXPECT_EQ(expected_image_hash(free), hash);
    expect_flash_finds_the_hash(result->imagePath, image.size());
}

TEST_F(DownloadJob, APartialFileThatIsNoRegularFileIsRefusedAtOnce) {
    // Whatever stands at the partial file's name, the job fails before it sends a request and
    // writes nothing through it: not into a link's target outside the folder, not into a FIFO,
    // whose open would wait for a reader forever, not into a file that has a second link.
    serve_ranges();
    ScratchDir outside_folder;
    const std::filesystem::path outside = outside_folder.path() / "elsewhere";
    const struct {
        const char* what;
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {"a folder", [this] { std::filesystem::create_directory(partial()); },
         "I/O error: Is a directory (os error 21)"},
        {"a link to a file",
         [&] {
             write_text_file(outside, "kept");
             std::filesystem::create_symlink(outside, partial());
         },
         "I/O error: Too many levels of symbolic links (os error 40)"},
        {"a link to nothing", [&] { std::filesystem::create_symlink(outside, partial()); },
         "I/O error: Too many levels of symbolic links (os error 40)"},
        {"a FIFO", [this] { ASSERT_EQ(::mkfifo(partial().c_str(), 0600), 0); },
         "I/O error: " + partial().string() + " is not a regular file"},
        // A second link would append the image to the file elsewhere.
        {"a second link to a file",
         [&] {
             write_text_file(outside, "kept");
             std::filesystem::create_hard_link(outside, partial());
         },
         "I/O error: " + partial().string() + " has more than one link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(partial());
        std::filesystem::remove_all(outside);
        c.make();
        const bool had_outside = std::filesystem::exists(outside);

        auto result = run(request());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display_text(), c.error);
        EXPECT_TRUE(seen_ranges().empty());
        EXPECT_EQ(std::filesystem::exists(outside), had_outside);
        if (had_outside) {
            EXPECT_EQ(read_text_file(outside), "kept");
        }
        EXPECT_FALSE(std::filesystem::exists(image_path()));
    }
}

TEST(PartialFile, IsEmptiedOnlyAfterItsChecks) {
    // Starting over empties the partial file, but only once it has proved to be a regular file
    // with one link: a file elsewhere that shares it keeps its bytes.
    ScratchDir dir;
    const std::filesystem::path partial = dir.path() / "a.img.part";
    const std::filesystem::path other = dir.path() / "other";
    write_text_file(other, "kept");
    std::filesystem::create_hard_link(other, partial);
    auto refused = open_partial_file(partial, PartialOpen::CreateEmpty);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().text(), partial.string() + " has more than one link");
    EXPECT_EQ(read_text_file(other), "kept");

    std::filesystem::remove(other);
    auto opened = open_partial_file(partial, PartialOpen::CreateEmpty);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(std::filesystem::file_size(partial), 0u);
}

TEST_F(DownloadJob, ALinkAtTheImageNameIsReplacedNotWrittenThrough) {
    // The finished partial file is renamed over the name, so a link there is replaced and what
    // it pointed at outside the folder stays as it was.
    serve_ranges();
    ScratchDir outside_folder;
    const std::filesystem::path outside = outside_folder.path() / "elsewhere.img";
    std::filesystem::create_symlink(outside, folder / "a.img");
    auto result = run(request());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->imagePath, image_path());
    EXPECT_FALSE(std::filesystem::is_symlink(folder / "a.img"));
    EXPECT_EQ(read_text_file(image_path()), image);
    EXPECT_FALSE(std::filesystem::exists(outside));
}

// The three image formats, each under a name a catalogue gives it. The plain image comes from a
// "/latest" URL, so it is named after its version and carries no hash.
struct Format {
    const char* what;
    std::string path; // the URL's path
    std::string name; // the image's file name in the download folder
    std::string bytes;
};

std::vector<Format> formats_of(const std::string& image) {
    const std::string hash = test_support::image_hash(image);
    return {
        {".img from /latest", "/latest", "pelmor-1.0.img", image},
        {".img.gz", "/pelmor-1.0-" + hash + ".img.gz", "pelmor-1.0-" + hash + ".img.gz",
         test_support::gzip_member(image)},
        {".img.zip", "/pelmor-1.0-" + hash + ".img.zip", "pelmor-1.0-" + hash + ".img.zip",
         test_support::make_zip({{.name = "card.img", .data = image, .method = 8}}).bytes},
    };
}

// The format that `request` asks for, if one of `formats` is at its path.
const Format* format_asked(const std::vector<Format>& formats, const httplib::Request& request) {
    const auto found = std::find_if(formats.begin(), formats.end(),
                                    [&](const Format& f) { return f.path == request.path; });
    return found == formats.end() ? nullptr : &*found;
}

TEST_F(DownloadJob, APartialFileTheServersImageCannotContinueIsFetchedAgain) {
    // The image was made anew under the same name, shorter than what an interrupted download of
    // the earlier one left. A 416 with the shorter length shows that the partial file is not all
    // of the image: the image is fetched from byte 0 in the same run. That body, and a 200 of
    // that length, differ from the partial file's bytes: they go aside and take the partial
    // file's place once proved. A plain image without a hash has no proof that could refuse a
    // page, so there the partial file keeps its bytes and nothing is fetched from byte 0.
    const std::vector<Format> formats = formats_of(image);
    std::atomic<bool> honours_range{true};
    LoopbackServer server;
    serve_on(server, [&](const httplib::Request& request, httplib::Response& response, int) {
        const Format* f = format_asked(formats, request);
        if (!f)
            response.status = 404;
        else if (!honours_range)
            answer_whole(response, f->bytes);
        else
            answer_ranges_of(request, response, f->bytes);
    });
    for (const auto& f : formats) {
        for (const bool range : {true, false}) {
            SCOPED_TRACE(std::string(f.what) + (range ? ", 416" : ", 200"));
            honours_range = range;
            std::filesystem::remove(folder / f.name);
            events->clear();
            const std::uint64_t left = f.bytes.size() + 500;
            const std::filesystem::path part = partial_download_path(folder / f.name);
            const std::string earlier = pattern_bytes(left, 2);
            write_text_file(part, earlier);
            const std::size_t requests_before = seen_ranges().size();

            auto result = run(request_on(server, "1.0", f.path));
            const bool provable = expected_image_hash(folder / f.name).has_value();
            std::vector<std::string> expected = {"bytes=" + std::to_string(left) + "-"};
            if (range && provable)
                expected.push_back("");
            const std::vector<std::string> seen = seen_ranges();
            EXPECT_EQ(since(seen, requests_before), expected);
            EXPECT_FALSE(std::filesystem::exists(part.string() + ".new"));
            if (!provable) {
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error().display_text(), kShorterUnproven);
                EXPECT_TRUE(read_text_file(part) == earlier);
                continue;
            }
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, (DownloadVersionResult{(folder / f.name).string(), false}));
            EXPECT_TRUE(read_text_file(folder / f.name) == f.bytes);
            EXPECT_FALSE(std::filesystem::exists(part));
            const std::uint64_t n = f.bytes.size();
            const std::vector<Event> got = recorded();
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.front(), (Event{"Downloading Pelmor image", 0, n, 0}));
            for (const auto& e : got)
                EXPECT_FALSE(e.message.starts_with("Download interrupted")) << e;
            EXPECT_EQ(got.back(), (Event{"Download completed", n, n, 100}));
        }
    }
}

TEST_F(DownloadJob, ABodyCutShortKeepsItsBytesAndResumes) {
    // Every answer is a 200 without a length, whose body ends after 120,000 bytes when the
    // connection closes. That end is no word of the server's, so the job asks for the range
    // behind it; the server ignores the range and its body ends at the same byte again, which
    // settles the end. The proof finds the gzip member without its trailer and the zip without
    // its end record: the server's image is incomplete. The run fails after that one proof and
    // keeps every byte, and the run after, once the server honours ranges, completes the image
    // from there.
    constexpr std::size_t kCut = 120000;
    std::vector<Format> formats = formats_of(image);
    formats.erase(formats.begin()); // a plain image has no end of its own
    std::atomic<bool> honours_range{false};
    LoopbackServer server;
    serve_on(server, [&](const httplib::Request& request, httplib::Response& response, int) {
        const Format* f = format_asked(formats, request);
        if (!f) {
            response.status = 404;
            return;
        }
        if (honours_range && range_start(request))
            return answer_part(response, f->bytes, *range_start(request), f->bytes.size());
        const std::string& bytes = f->bytes;
        response.set_content_provider(
            "application/octet-stream", [&bytes](std::size_t offset, httplib::DataSink& sink) {
                // The connection is closed once the cut is reached.
                if (offset >= kCut)
                    return false;
                return sink.write(bytes.data() + offset,
                                  std::min<std::size_t>(64 * 1024, kCut - offset));
            });
    });
    const std::string where = "`" + (folder / formats[1].name).string() + "`";
    const std::string details[] = {
        "I/O error: unexpected end of file",
        "Invalid input: invalid zip file " + where +
            ": invalid Zip archive: no end of central directory record found",
    };
    for (std::size_t i = 0; i < formats.size(); ++i) {
        const Format& f = formats[i];
        SCOPED_TRACE(f.what);
        honours_range = false;
        events->clear();
        const std::filesystem::path name = folder / f.name;
        const std::size_t requests_before = seen_ranges().size();

        auto first = run(request_on(server, "1.0", f.path));
        ASSERT_FALSE(first.has_value());
        EXPECT_EQ(first.error().display_text(),
                  "I/O error: the server's image is incomplete: it ends after 120000 bytes, where "
                  "its format needs more (" +
                      details[i] + "); the partial file is kept");
        EXPECT_FALSE(std::filesystem::exists(name));
        EXPECT_TRUE(read_text_file(partial_download_path(name)) == f.bytes.substr(0, kCut));
        const std::string resume = "bytes=" + std::to_string(kCut) + "-";
        std::vector<std::string> seen = seen_ranges();
        EXPECT_EQ(since(seen, requests_before), (std::vector<std::string>{"", resume}));
        // One proof: the gzip is hashed once, the zip refused by its inspection before any hash.
        EXPECT_EQ(validations(recorded()), f.name.ends_with(".gz") ? 1u : 0u);
        for (const auto& e : recorded())
            EXPECT_FALSE(e.message.starts_with("Download interrupted")) << e;

        honours_range = true;
        events->clear();
        auto second = run(request_on(server, "1.0", f.path));
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_TRUE(read_text_file(name) == f.bytes);
        EXPECT_EQ(seen_ranges().back(), resume);
        expect_flash_finds_the_hash(second->imagePath, image.size());
    }
}

TEST_F(DownloadJob, CancelIsAnsweredWhileTheFlushRunsOn) {
    // The flush of the finished file is held, as on a slow disk. A cancel while the body is
    // hashed, or while only the flush is awaited (an image whose name has no hash, canceled as
    // its flush begins), is answered while the flush still runs. Until it returns, the flush keeps
    // the partial file and its claim, so that a new run fails as a second writer; once it has
    // returned, the next run proves and names the image.
    // Shared with the flush, which may run on past the test's body.
    const auto cancel_at_flush = std::make_shared<std::atomic<bool>>(false);
    flush = [this, cancel_at_flush](const Fd& file) {
        if (*cancel_at_flush)
            canceled = true;
        flush_hold.wait();
        return full_fsync(file);
    };
    const std::vector<Format> formats = formats_of(image);
    std::vector<Format> cases(formats.begin() + 1, formats.end());
    const std::string hash = test_support::image_hash(image);
    cases.push_back(
        {"hashed .img", "/pelmor-1.0-" + hash + ".img", "pelmor-1.0-" + hash + ".img", image});
    cases.push_back(formats.front());
    LoopbackServer server;
    serve_on(server, [&cases](const httplib::Request& request, httplib::Response& response, int) {
        if (const Format* f = format_asked(cases, request))
            answer_ranges_of(request, response, f->bytes);
        else
            response.status = 404;
    });
    for (const auto& f : cases) {
        SCOPED_TRACE(f.what);
        const bool hashed = expected_image_hash(folder / f.name).has_value();
        *cancel_at_flush = !hashed;
        canceled = false;
        events->clear();
        events->on_event([this](const nlohmann::json& payload) {
            if (payload.at("message").get<std::string>().starts_with("Validating image checksum"))
                canceled = true;
        });
        auto first = run(request_on(server, "1.0", f.path));
        ASSERT_FALSE(first.has_value());
        EXPECT_EQ(first.error().display_text(), "Download canceled by user.");
        EXPECT_FALSE(std::filesystem::exists(folder / f.name));
        EXPECT_TRUE(read_text_file(partial_download_path(folder / f.name)) == f.bytes);

        events->on_event(nullptr);
        *cancel_at_flush = false;
        canceled = false;
        const std::size_t requests_before = seen_ranges().size();
        auto second = run(request_on(server, "1.0", f.path));
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().display_text(),
                  "I/O error: another download of this image is running");
        EXPECT_EQ(seen_ranges().size(), requests_before);

        flush_hold.open();
        wait_for_background_threads();
        auto third = run(request_on(server, "1.0", f.path));
        ASSERT_TRUE(third.has_value()) << third.error();
        EXPECT_TRUE(read_text_file(folder / f.name) == f.bytes);
        EXPECT_EQ(seen_ranges().back(), "bytes=" + std::to_string(f.bytes.size()) + "-");
        flush_hold.close();
    }
}

TEST_F(DownloadJob, ARunThatHasEndedLeavesNothingHeld) {
    // The flush thread may run on for a moment after it has told its result: here it lingers in
    // letting go of its copy of the flush until the test ends. By then it has let go of the
    // partial file and the claim, so the next run for the image goes ahead.
    struct Lingering {
        Gate* hold;
        std::thread::id test_thread;
        ~Lingering() {
            if (std::this_thread::get_id() != test_thread)
                hold->wait();
        }
    };
    flush = [lingering = Lingering{&flush_hold, std::this_thread::get_id()}](const Fd& file) {
        return full_fsync(file);
    };
    serve_ranges();
    auto first = run(request());
    ASSERT_TRUE(first.has_value()) << first.error();
    std::filesystem::remove(image_path());
    auto second = run(request());
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(read_text_file(image_path()), image);
}

TEST_F(DownloadJob, ACancelReachesTheCheckOfAnImageAlreadyDownloaded) {
    // The image is complete under its name; the zip's directory holds many records, whose walk
    // looks at the cancel token. A cancel that comes while the job looks for the image ends it
    // without an answer of success, a request or an event, and the image stays.
    serve_ranges();
    std::vector<test_support::ZipTestEntry> records(20000);
    for (std::size_t i = 0; i < records.size(); ++i)
        records[i] = {.name = "r" + std::to_string(i), .data = "x"};
    records.push_back({.name = "card.img", .data = image});
    std::vector<Format> formats = formats_of(image);
    formats[2].bytes = test_support::make_zip(records).bytes;
    canceled = true;
    for (const auto& f : formats) {
        SCOPED_TRACE(f.what);
        write_text_file(folder / f.name, f.bytes);
        auto result = run(request("1.0", f.path));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display_text(), "Download canceled by user.");
        EXPECT_TRUE(recorded().empty());
        EXPECT_TRUE(seen_ranges().empty());
        EXPECT_TRUE(read_text_file(folder / f.name) == f.bytes);
    }
}

TEST_F(DownloadJob, AFileSystemWithoutLocksLeavesTheClaimAlone) {
    // Some network file systems refuse file locks. A refusal that says so lets the run go on,
    // kept from a second writer of this process by its claim alone; any other failure of the
    // lock still fails the run before its request, and the partial file keeps its bytes.
    serve_ranges();
    const struct {
        const char* what;
        int error;
        std::size_t partial_bytes; // 0: no partial file yet
        std::optional<std::string> failure;
    } cases[] = {
        {"ENOTSUP on a partial file", ENOTSUP, 1000, std::nullopt},
        {"ENOLCK on a new partial file", ENOLCK, 0, std::nullopt},
        {"EIO", EIO, 1000, "I/O error: Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(image_path());
        std::filesystem::remove(partial());
        if (c.partial_bytes > 0)
            write_text_file(partial(), image.substr(0, c.partial_bytes));
        const std::size_t requests_before = seen_ranges().size();
        const RefuseFileLocks refused(c.error);
        auto result = run(request());
        if (!c.failure) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(read_text_file(image_path()), image);
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display_text(), *c.failure);
        EXPECT_EQ(seen_ranges().size(), requests_before);
        EXPECT_EQ(read_text_file(partial()), image.substr(0, c.partial_bytes));
    }
}

// How a server answers the ranges it is asked for, as stock servers do.
enum class RangeStyle {
    Honours,       // a 206 from the range's start; a 416 with "bytes */N" at or past the end
    NoLengthOn416, // the same, but a 416 without a Content-Range (lighttpd, Apache)
};

// Answers `request` for `bytes` in `style`: no Range, a 200 of the whole; "bytes=A-" or
// "bytes=A-B", a 206 of that part.
void answer_in_style(const httplib::Request& request, httplib::Response& response,
                     const std::string& bytes, RangeStyle style) {
    const std::string range = request.get_header_value("Range");
    if (!range.starts_with("bytes="))
        return answer_whole(response, bytes);
    const std::size_t dash = range.find('-');
    const std::uint64_t start = std::stoull(range.substr(6, dash - 6));
    const std::string last = range.substr(dash + 1);
    if (start >= bytes.size()) {
        response.status = 416;
        if (style == RangeStyle::Honours)
            response.set_header("Content-Range", "bytes */" + std::to_string(bytes.size()));
        return;
    }
    const std::uint64_t end =
        last.empty() ? bytes.size() : std::min<std::uint64_t>(std::stoull(last) + 1, bytes.size());
    answer_part(response, bytes, start, end);
}

// A 200 without a length whose body ends, at the connection's close, after `cut` bytes of
// `bytes` (all of them at most).
void answer_until_close(httplib::Response& response, const std::string& bytes, std::size_t cut) {
    response.set_content_provider(
        "application/octet-stream", [&bytes, cut](std::size_t offset, httplib::DataSink& sink) {
            // The connection is closed once the cut is reached.
            const std::size_t end = std::min(cut, bytes.size());
            if (offset >= end)
                return false;
            return sink.write(bytes.data() + offset,
                              std::min<std::size_t>(64 * 1024, end - offset));
        });
}

// A chunked 200 of all of `bytes`, ended by its last chunk.
void answer_chunked(httplib::Response& response, const std::string& bytes) {
    response.set_chunked_content_provider(
        "application/octet-stream", [&bytes](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= bytes.size()) {
                sink.done();
                return true;
            }
            return sink.write(bytes.data() + offset,
                              std::min<std::size_t>(64 * 1024, bytes.size() - offset));
        });
}

// The formats whose name lets a proof refuse what is not the image, with a hashed plain image.
std::vector<Format> provable_formats_of(const std::string& image) {
    std::vector<Format> formats = formats_of(image);
    const std::string hash = test_support::image_hash(image);
    formats.front() = {"hashed .img", "/pelmor-1.0-" + hash + ".img", "pelmor-1.0-" + hash + ".img",
                       image};
    return formats;
}

// A handler that serves `formats` as a server that ignores ranges and sends no length: chunked
// while `chunked` is set, else ended by the close.
std::function<void(const httplib::Request&, httplib::Response&, int)>
ignoring_ranges(const std::vector<Format>& formats, const std::atomic<bool>& chunked) {
    return [&formats, &chunked](const httplib::Request& request, httplib::Response& response, int) {
        const Format* f = format_asked(formats, request);
        if (!f)
            response.status = 404;
        else if (chunked)
            answer_chunked(response, f->bytes);
        else
            answer_until_close(response, f->bytes, f->bytes.size());
    };
}

TEST_F(DownloadJob, AShortAnswerLeavesACorrectPartialFileAlone) {
    // The partial file holds the front of the image. The resume is answered once by a redirect
    // to a sign-in page of 1,060 bytes (a captive portal, an expired session), or by a 200 with
    // no body. That proves only that the answer does not continue the file: it goes aside, fails
    // its proof, and the partial file stays as it was, so the next run resumes behind it. A plain
    // image without a hash has no proof that could refuse the page; the file is kept there too.
    std::vector<Format> formats = provable_formats_of(image);
    formats.push_back(formats_of(image).front());
    const std::string page = sign_in_page();
    enum class Short { Portal, Empty };
    std::atomic<Short> short_answer{Short::Portal};
    std::atomic<bool> answer_short{true};
    LoopbackServer server;
    serve_on(server, [&](const httplib::Request& request, httplib::Response& response, int) {
        if (request.path == "/portal")
            return response.set_content(page, "text/html");
        const Format* f = format_asked(formats, request);
        if (!f) {
            response.status = 404;
        } else if (!answer_short) {
            answer_ranges_of(request, response, f->bytes);
        } else if (short_answer == Short::Portal) {
            response.status = 302;
            response.set_header("Location", "/portal");
        } else {
            response.set_content("", "application/octet-stream");
        }
    });
    for (const auto& f : formats) {
        for (const Short kind : {Short::Portal, Short::Empty}) {
            SCOPED_TRACE(std::string(f.what) + (kind == Short::Portal ? ", portal" : ", empty"));
            const std::filesystem::path name = folder / f.name;
            const std::filesystem::path part = partial_download_path(name);
            const std::size_t held = f.bytes.size() * 2 / 3;
            write_text_file(part, f.bytes.substr(0, held));
            short_answer = kind;
            answer_short = true;
            const std::size_t before = seen_ranges().size();

            auto first = run(request_on(server, "1.0", f.path));
            ASSERT_FALSE(first.has_value());
            if (!expected_image_hash(name)) {
                EXPECT_EQ(first.error().display_text(), kShorterUnproven);
            } else if (kind == Short::Empty) {
                EXPECT_EQ(first.error().display_text(), "Image file is empty: " + name.string());
            }
            EXPECT_TRUE(read_text_file(part) == f.bytes.substr(0, held));
            EXPECT_FALSE(std::filesystem::exists(part.string() + ".new"));
            EXPECT_FALSE(std::filesystem::exists(name));
            const std::string resume = "bytes=" + std::to_string(held) + "-";
            std::vector<std::string> expected = {resume};
            if (kind == Short::Portal)
                expected.push_back(resume); // the redirect's hop keeps the header
            EXPECT_EQ(since(seen_ranges(), before), expected);

            answer_short = false;
            auto second = run(request_on(server, "1.0", f.path));
            ASSERT_TRUE(second.has_value()) << second.error();
            EXPECT_TRUE(read_text_file(name) == f.bytes);
            EXPECT_EQ(seen_ranges().back(), resume);
            std::filesystem::remove(name);
        }
    }
}

TEST_F(DownloadJob, A206SplicedBehindThePartialFileGivesBackOnlyItsOwnBytes) {
    // The partial file holds the front of the image. The resume is answered once with a 206 of
    // a longer page's tail, as a portal's server answers the range that a redirect to its page
    // kept, and the job appends it. The proof refuses the file, whatever it finds (a hash that
    // does not match, a stream that a decoder refuses or finds cut short): the appended bytes go,
    // and the image is asked for from byte 0 in the same run. Its body matches the file's front
    // and continues it, and the image completes.
    const std::string card = pattern_bytes(1024 * 1024 + 17, 7);
    const std::vector<Format> formats = provable_formats_of(card);
    std::atomic<bool> spliced{true};
    std::string page;
    LoopbackServer server;
    serve_on(server, [&](const httplib::Request& request, httplib::Response& response, int) {
        const Format* f = format_asked(formats, request);
        if (!f)
            response.status = 404;
        else if (spliced.exchange(false))
            answer_part(response, page, *range_start(request), page.size());
        else
            answer_ranges_of(request, response, f->bytes);
    });
    for (const auto& f : formats) {
        SCOPED_TRACE(f.what);
        const std::filesystem::path name = folder / f.name;
        const std::filesystem::path part = partial_download_path(name);
        const std::size_t held = f.bytes.size() * 2 / 3;
        write_text_file(part, f.bytes.substr(0, held));
        page = sign_in_page(held + 100000);
        spliced = true;
        events->clear();
        const std::size_t before = seen_ranges().size();

        auto result = run(request_on(server, "1.0", f.path));
        ASSERT_TRUE(result.has_value()) << result.error();
        expect_completed(name, f.bytes);
        EXPECT_EQ(since(seen_ranges(), before),
                  (std::vector<std::string>{"bytes=" + std::to_string(held) + "-", ""}));
        for (const auto& e : recorded())
            EXPECT_FALSE(e.message.starts_with("Download interrupted")) << e;
        expect_flash_finds_the_hash(result->imagePath, card.size());
    }
}

TEST_F(DownloadJob, A416WithoutALengthIsAskedForIt) {
    // Stock lighttpd and Apache answer a range at or past the end with a 416 and no
    // Content-Range. The job asks for the image's first byte, whose 206 names the length, and
    // then acts as for a 416 that names it: the whole image as the partial file (a cancel while
    // it was proved) is proved and named; for a longer file the image is fetched from byte 0,
    // matches the file's front and is proved there. A plain image without a hash cannot prove
    // that, and keeps the longer file.
    std::vector<Format> formats = provable_formats_of(image);
    formats.push_back(formats_of(image).front());
    LoopbackServer server;
    serve_on(server, [&](const httplib::Request& request, httplib::Response& response, int) {
        if (const Format* f = format_asked(formats, request))
            answer_in_style(request, response, f->bytes, RangeStyle::NoLengthOn416);
        else
            response.status = 404;
    });
    for (const auto& f : formats) {
        for (const std::size_t extra : {0, 500}) {
            SCOPED_TRACE(std::string(f.what) + (extra == 0 ? ", whole" : ", longer"));
            const std::filesystem::path name = folder / f.name;
            const std::uint64_t held = f.bytes.size() + extra;
            write_text_file(partial_download_path(name), f.bytes + pattern_bytes(extra, 3));
            const std::size_t before = seen_ranges().size();

            auto result = run(request_on(server, "1.0", f.path));
            const bool provable = expected_image_hash(name).has_value();
            std::vector<std::string> expected = {"bytes=" + std::to_string(held) + "-",
                                                 "bytes=0-0"};
            if (extra > 0 && provable)
                expected.push_back("");
            EXPECT_EQ(since(seen_ranges(), before), expected);
            if (extra > 0 && !provable) {
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error().display_text(), kShorterUnproven);
                EXPECT_EQ(std::filesystem::file_size(partial_download_path(name)), held);
                continue;
            }
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_TRUE(read_text_file(name) == f.bytes);
            EXPECT_FALSE(std::filesystem::exists(partial_download_path(name)));
            std::filesystem::remove(name);
        }
    }
}

TEST_F(DownloadJob, ABodyEndedByTheCloseIsNoEndOfTheImage) {
    // A 200 without a length ends where the connection closes, which here breaks at the same
    // byte every time, at a place where the format shows no cut: in a plain image, at the
    // boundary of two gzip members, behind the end record of a small zip inside the image.
    // Ranges get 206s. The job keeps the bytes and asks for the range behind them, and the image
    // completes in the same run.
    const std::string hash = test_support::image_hash(image);
    const std::string first_member = test_support::gzip_member(image.substr(0, 1000000));
    const std::string inner_zip =
        test_support::make_zip({{.name = "notes.txt", .data = "x"}}).bytes;
    const std::string card = inner_zip + image;
    const std::string card_hash = test_support::image_hash(card);
    const struct {
        Format format;
        std::size_t cut;
    } cases[] = {
        {{"a plain image", "/pelmor-1.0-" + hash + ".img", "pelmor-1.0-" + hash + ".img", image},
         120000},
        {{"two gzip members", "/pelmor-1.0-" + hash + ".img.gz", "pelmor-1.0-" + hash + ".img.gz",
          first_member + test_support::gzip_member(image.substr(1000000))},
         first_member.size()},
        // A stored entry: the card's bytes follow the 30-byte local header and the name.
        {{"a zip whose image holds a zip", "/pelmor-1.0-" + card_hash + ".img.zip",
          "pelmor-1.0-" + card_hash + ".img.zip",
          test_support::make_zip({{.name = "card.img", .data = card}}).bytes},
         30 + 8 + inner_zip.size()},
    };
    LoopbackServer server;
    serve_on(server, [&](const httplib::Request& request, httplib::Response& response, int) {
        for (const auto& c : cases) {
            if (c.format.path != request.path)
                continue;
            if (range_start(request))
                return answer_part(response, c.format.bytes, *range_start(request),
                                   c.format.bytes.size());
            return answer_until_close(response, c.format.bytes, c.cut);
        }
        response.status = 404;
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format.what);
        events->clear();
        const std::size_t before = seen_ranges().size();
        auto result = run(request_on(server, "1.0", c.format.path));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_TRUE(read_text_file(folder / c.format.name) == c.format.bytes);
        EXPECT_EQ(since(seen_ranges(), before),
                  (std::vector<std::string>{"", "bytes=" + std::to_string(c.cut) + "-"}));
        EXPECT_EQ(validations(recorded()), 1u);
        for (const auto& e : recorded())
            EXPECT_FALSE(e.message.starts_with("Download interrupted")) << e;
    }
}

TEST_F(DownloadJob, TwoMirrorsThatDisagreeEndTheRun) {
    // Two mirrors behind one URL answer in turn. A has its own gzip of the image and breaks
    // every connection after `cut` bytes; B has a shorter gzip of the same image under the same
    // hashed name and answers the range behind A's bytes with a 416 naming its length. A run
    // starts over at most once and never behind its own bytes, so each run ends by itself after
    // a few requests. The first keeps A's bytes. In the second, A's answers match the partial
    // file and break; B's image from byte 0 differs from it, proves, and takes its place.
    const std::string hash = test_support::image_hash(image);
    const std::string name = "pelmor-1.0-" + hash + ".img.gz";
    const std::string at_b = test_support::gzip_member(image);
    const std::string at_a = test_support::gzip_member(image, {.comment = std::string(4000, 'a')});
    const std::size_t cut = at_b.size() + 1000;
    serve([&](const httplib::Request& request, httplib::Response& response, int index) {
        if (index % 2 == 0)
            return answer_whole(response, at_a, cut);
        answer_in_style(request, response, at_b, RangeStyle::Honours);
    });
    const std::string changed = "Network error: the server's image changed during the download: "
                                "it names " +
                                std::to_string(at_b.size()) + " bytes, fewer than the " +
                                std::to_string(cut) +
                                " it sent before; the partial file is kept, try again later";
    const std::string resume = "bytes=" + std::to_string(cut) + "-";
    // The first run fetches A's front, and B's 416 names a shorter image behind it.
    auto first = run(request("1.0", "/" + name));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().display_text(), changed);
    EXPECT_EQ(seen_ranges(), (std::vector<std::string>{"", resume}));
    EXPECT_TRUE(read_text_file(folder / (name + ".part")) == at_a.substr(0, cut));

    // The second is answered by A first, which ignores the range and breaks at the same byte,
    // then by B, after whose 416 it starts over once: A breaks again, and B's whole image comes.
    auto second = run(request("1.0", "/" + name));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(since(seen_ranges(), 2), (std::vector<std::string>{resume, resume, "", ""}));
    EXPECT_TRUE(read_text_file(folder / name) == at_b);
    EXPECT_FALSE(std::filesystem::exists(folder / (name + ".part")));
    EXPECT_FALSE(std::filesystem::exists(folder / (name + ".part.new")));
    expect_flash_finds_the_hash(second->imagePath, image.size());
}

TEST_F(DownloadJob, AShorterImageBehindAServerThatIgnoresRanges) {
    // The image was made anew, shorter than the partial file, behind a server that ignores
    // ranges and sends no length. A chunked body that ends by its last chunk before the file's
    // length is the whole image; one that ends at the close does so twice at the same byte. It
    // differs from the partial file's bytes from the first on, so it goes aside, and takes the
    // partial file's place once proved, in the same run. A plain image without a hash cannot
    // prove that: the run ends where the body differs, and the file keeps its bytes.
    std::vector<Format> formats = provable_formats_of(image);
    formats.push_back(formats_of(image).front());
    std::atomic<bool> chunked{true};
    LoopbackServer server;
    serve_on(server, ignoring_ranges(formats, chunked));
    for (const auto& f : formats) {
        for (const bool framed : {true, false}) {
            SCOPED_TRACE(std::string(f.what) + (framed ? ", chunked" : ", ended by the close"));
            chunked = framed;
            const std::filesystem::path name = folder / f.name;
            const std::filesystem::path part = partial_download_path(name);
            const std::string earlier = pattern_bytes(f.bytes.size() + 500, 4);
            write_text_file(part, earlier);
            const std::size_t before = seen_ranges().size();

            auto result = run(request_on(server, "1.0", f.path));
            const bool provable = expected_image_hash(name).has_value();
            const std::string resume = "bytes=" + std::to_string(earlier.size()) + "-";
            const std::vector<std::string> expected =
                framed || !provable ? std::vector<std::string>{resume}
                                    : std::vector<std::string>{resume, resume};
            EXPECT_EQ(since(seen_ranges(), before), expected);
            EXPECT_FALSE(std::filesystem::exists(part.string() + ".new"));
            if (!provable) {
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error().display_text(), differs_unproven(0));
                EXPECT_TRUE(read_text_file(part) == earlier);
                continue;
            }
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_TRUE(read_text_file(name) == f.bytes);
            EXPECT_FALSE(std::filesystem::exists(part));
            expect_flash_finds_the_hash(result->imagePath, image.size());
            std::filesystem::remove(name);
        }
    }
}

TEST_F(DownloadJob, APartialFileWithAWrongFrontIsReplacedByTheImage) {
    // A server that ignores ranges and sends no length. The partial file is as long as the image,
    // but a sign-in page came first and the image was spliced behind it. The body from byte 0
    // differs from the file at once, so it is the candidate: it goes aside and, once two bodies
    // ended at the same byte (or its last chunk ended it), proves and takes the file's place. A
    // first run from an empty folder gets there by itself: the page, ended by the close, then
    // the image.
    // A small card: the cases are many, and the sanitizer builds run them too.
    const std::string card = pattern_bytes(1024 * 1024 + 17, 6);
    const std::vector<Format> formats = provable_formats_of(card);
    const std::string page = sign_in_page();
    std::atomic<bool> chunked{false};
    std::atomic<bool> page_first{false};
    const auto image_server = ignoring_ranges(formats, chunked);
    LoopbackServer server;
    serve_on(server, [&](const httplib::Request& request, httplib::Response& response, int index) {
        if (format_asked(formats, request) && page_first.exchange(false))
            return answer_until_close(response, page, page.size());
        image_server(request, response, index);
    });
    enum class Start { Spliced, SplicedChunked, Empty };
    for (const auto& f : formats) {
        for (const Start start : {Start::Spliced, Start::SplicedChunked, Start::Empty}) {
            SCOPED_TRACE(std::string(f.what) + (start == Start::Spliced          ? ", spliced"
                                                : start == Start::SplicedChunked ? ", chunked"
                                                                                 : ", empty"));
            const std::filesystem::path name = folder / f.name;
            const std::filesystem::path part = partial_download_path(name);
            chunked = start == Start::SplicedChunked;
            page_first = start == Start::Empty;
            if (start != Start::Empty)
                write_text_file(part, page + f.bytes.substr(page.size()));
            const std::size_t before = seen_ranges().size();

            auto result = run(request_on(server, "1.0", f.path));
            ASSERT_TRUE(result.has_value()) << result.error();
            expect_completed(name, f.bytes);
            const std::string resume = "bytes=" + std::to_string(f.bytes.size()) + "-";
            const std::string behind_page = "bytes=" + std::to_string(page.size()) + "-";
            const std::vector<std::vector<std::string>> expected = {
                {resume, resume}, {resume}, {"", behind_page, behind_page}};
            EXPECT_EQ(since(seen_ranges(), before), expected[static_cast<std::size_t>(start)]);
            expect_flash_finds_the_hash(result->imagePath, card.size());
            std::filesystem::remove(name);
        }
    }
}

// A folder on a file system of its own with room for `size` bytes (a tmpfs mounted there): a
// download folder on a nearly full disk. Needs the right to mount; `mounted()` tells whether it
// has it.
class SmallFileSystem {
public:
    explicit SmallFileSystem(std::uint64_t size) {
        const std::string options = "size=" + std::to_string(size) + ",mode=0700";
        m_mounted = ::mount("tmpfs", m_folder.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                            options.c_str()) == 0;
        if (!m_mounted)
            m_why = std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (m_mounted)
            ::umount2(m_folder.path().c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& why_not() const { return m_why; }
    const std::filesystem::path& path() const { return m_folder.path(); }

private:
    ScratchDir m_folder{"small-fs"};
    bool m_mounted = false;
    std::string m_why;
};

TEST_F(DownloadJob, AResumeFromAServerThatIgnoresRangesNeedsNoRoomForASecondCopy) {
    // The download folder has room for the image and 512 KiB more. The partial file holds all of
    // the image (as a cancel during "Validating image checksum" leaves it), three quarters of it,
    // or the image and 500 bytes more; the server ignores ranges and sends no length, chunked or
    // ended by the close. The body's first bytes are compared with the file's, not copied, so
    // nothing is written twice: the image fits and the download finishes, in the file's place.
    constexpr std::uint64_t kSpare = 512 * 1024;
    // A card larger than the spare room, which a copy of it would need.
    const std::string card = pattern_bytes(1024 * 1024 + 17, 6);
    const std::vector<Format> formats = provable_formats_of(card);
    std::atomic<bool> chunked{false};
    LoopbackServer server;
    serve_on(server, ignoring_ranges(formats, chunked));
    enum class Held { Whole, ThreeQuarters, Longer };
    for (const auto& f : formats) {
        for (const bool framed : {true, false}) {
            for (const Held held : {Held::Whole, Held::ThreeQuarters, Held::Longer}) {
                SCOPED_TRACE(std::string(f.what) + (framed ? ", chunked" : ", ended by the close") +
                             (held == Held::Whole           ? ", whole"
                              : held == Held::ThreeQuarters ? ", three quarters"
                                                            : ", longer"));
                const std::uint64_t n = f.bytes.size();
                const SmallFileSystem downloads(n + 500 + kSpare);
                if (!downloads.mounted())
                    GTEST_SKIP() << "a small file system cannot be mounted here: "
                                 << downloads.why_not();
                chunked = framed;
                const std::filesystem::path name = downloads.path() / f.name;
                const std::filesystem::path part = partial_download_path(name);
                const std::uint64_t kept = held == Held::ThreeQuarters ? n * 3 / 4 : n;
                write_text_file(part, f.bytes.substr(0, kept) +
                                          (held == Held::Longer ? pattern_bytes(500, 5) : ""));
                const std::uint64_t length = std::filesystem::file_size(part);
                const std::size_t before = seen_ranges().size();

                HttpClientOptions client;
                client.timeout = 10s;
                auto result = download_version(request_on(server, "1.0", f.path),
                                               JobContext{events, CancelToken(&canceled)},
                                               DownloadSettings{downloads.path(), client, flush});
                wait_for_background_threads();
                ASSERT_TRUE(result.has_value()) << result.error();
                expect_completed(name, f.bytes);
                const std::string resume = "bytes=" + std::to_string(length) + "-";
                // A close is settled by a second body that ends at the same byte, asked for
                // behind the partial file as it then stands.
                std::vector<std::string> expected = {resume};
                if (!framed)
                    expected.push_back("bytes=" + std::to_string(std::max(length, n)) + "-");
                EXPECT_EQ(since(seen_ranges(), before), expected);
                expect_flash_finds_the_hash(result->imagePath, card.size());
            }
        }
    }
}

TEST_F(DownloadJob, TheServersOwnIncompleteImageFailsAfterOneProof) {
    // The server's .img.gz lacks its last bytes. The server states that length, by the 200's
    // Content-Length and then by a 416 naming the partial file's length, so the proof that finds
    // the member cut short blames the server's image: each run fails after one proof, without a
    // retry, and keeps the bytes for when the server is fixed. A resume's 206 is only the
    // server's word that it continues bytes from before the run: when their proof finds them cut
    // short, the appended bytes go and the image is asked for from byte 0, once, whose body
    // matches the file's front and goes on to the same end. That proof, the second, blames the
    // server's image.
    const std::string hash = test_support::image_hash(image);
    const std::string name = "pelmor-1.0-" + hash + ".img.gz";
    const std::string gzip = test_support::gzip_member(image);
    const std::string truncated = gzip.substr(0, gzip.size() - 100);
    serve([&](const httplib::Request& request, httplib::Response& response, int) {
        answer_in_style(request, response, truncated, RangeStyle::Honours);
    });
    const std::string incomplete = "I/O error: the server's image is incomplete: it ends after " +
                                   std::to_string(truncated.size()) +
                                   " bytes, where its format needs more (I/O error: unexpected end "
                                   "of file); the partial file is kept";
    const std::filesystem::path part = folder / (name + ".part");
    const std::size_t half = truncated.size() / 2;
    const struct {
        const char* what;
        std::optional<std::string> held; // the partial file before the run, if one is written
        std::vector<std::string> requests;
        std::size_t proofs;
    } cases[] = {
        {"a 200", std::nullopt, {""}, 1},
        {"a 416", std::nullopt, {"bytes=" + std::to_string(truncated.size()) + "-"}, 1},
        {"a 206", truncated.substr(0, half), {"bytes=" + std::to_string(half) + "-", ""}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.held)
            write_text_file(part, *c.held);
        events->clear();
        const std::size_t before = seen_ranges().size();
        auto result = run(request("1.0", "/" + name));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display_text(), incomplete);
        EXPECT_EQ(since(seen_ranges(), before), c.requests);
        EXPECT_EQ(validations(recorded()), c.proofs);
        EXPECT_TRUE(read_text_file(part) == truncated);
    }
}

TEST_F(DownloadJob, WhatAKilledRunWroteAsideIsRemovedByTheNext) {
    // A run killed while a body went aside leaves the replacement file beside the partial file.
    // The next run removes it once it holds the partial file, whatever it then meets, and never
    // follows a link there.
    std::atomic<bool> found{true};
    serve([&](const httplib::Request& request, httplib::Response& response, int) {
        if (found)
            answer_ranges_of(request, response, image);
        else
            response.status = 404;
    });
    ScratchDir outside_folder;
    const std::filesystem::path outside = outside_folder.path() / "elsewhere";
    const std::filesystem::path left = partial().string() + ".new";
    for (const bool answers : {false, true}) {
        for (const bool link : {false, true}) {
            SCOPED_TRACE(std::string(answers ? "completes" : "fails") + (link ? ", a link" : ""));
            found = answers;
            std::filesystem::remove(image_path());
            write_text_file(partial(), image.substr(0, 1000));
            write_text_file(outside, "kept");
            if (link)
                std::filesystem::create_symlink(outside, left);
            else
                write_text_file(left, sign_in_page());
            auto result = run(request());
            EXPECT_EQ(result.has_value(), answers);
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(left)));
            EXPECT_EQ(read_text_file(outside), "kept");
        }
    }
}

} // namespace
} // namespace pelmor
