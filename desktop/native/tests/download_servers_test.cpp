// The image download job against stock nginx and lighttpd on loopback, for .img, .img.gz and
// .img.zip images: what each server answers to a partial file that already holds the whole image,
// one longer than the image, the front of the image, and the front of an older, longer image of
// the same name, and the requests the job makes for each, as the server's access log has them;
// and a captive portal on nginx that redirects the image's URL to a file it serves: a page
// shorter or longer than the partial file, or another version of the image.

#include "catalogue/download_job.hpp"
#include "catalogue/download_names.hpp"
#include "platform/thread.hpp"
#include "scratch_dir.hpp"
#include "stock_servers.hpp"
#include "test_bytes.hpp"
#include "test_gzip.hpp"
#include "test_hash.hpp"
#include "test_zip.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using test_support::LoggedRequest;
using test_support::ScratchDir;
using test_support::StockServer;
using test_support::StockServerKind;

class IgnoredEvents : public EventSink {
public:
    bool emit(std::string_view, std::string) override { return true; }
};

// A card image that compresses as real ones do: each 4 KiB block starts with 1 KiB of varying
// bytes and is zero after it.
std::string card_image(std::size_t size, std::uint64_t seed) {
    std::string bytes = test_support::pattern_bytes(size, seed);
    for (std::size_t i = 0; i < size; ++i) {
        if (i % 4096 >= 1024)
            bytes[i] = '\0';
    }
    return bytes;
}

// A gzip file of `data` in stored deflate blocks: a longer compression of the same card.
std::string gzip_stored(const std::string& data) {
    return test_support::deflate_bytes(data, 0, 16 + 15);
}

const std::string& card() {
    static const std::string bytes = card_image(2 * 1024 * 1024 + 4096, 1);
    return bytes;
}

struct Format {
    const char* what;
    std::string name;
    std::string bytes;
};

// `image` in each format under a name of `version` carrying its hash.
std::vector<Format> formats_of(const std::string& image, const std::string& version) {
    const std::string stem = "pelmor-" + version + "-" + test_support::image_hash(image);
    return {
        {".img", stem + ".img", image},
        {".img.gz", stem + ".img.gz", test_support::gzip_member(image)},
        {".img.zip", stem + ".img.zip",
         test_support::make_zip({{.name = "card.img", .data = image, .method = 8}}).bytes},
    };
}

// The card in each format under a name carrying its hash.
std::vector<Format> formats() {
    return formats_of(card(), "1.0");
}

struct ServerCase {
    const char* name;
    StockServerKind kind;
    // Whether its 416 for a range past the end names the length ("Content-Range: bytes */N").
    // Stock lighttpd's does not, and the job learns the length from a "bytes=0-0" request.
    bool names_length_in_416;
};

void PrintTo(const ServerCase& server, std::ostream* out) {
    *out << server.name;
}

const ServerCase kServers[] = {
    {"nginx", StockServerKind::Nginx, true},
    {"lighttpd", StockServerKind::Lighttpd, false},
};

class DownloadFromStockServer : public testing::TestWithParam<ServerCase> {
protected:
    std::shared_ptr<EventSink> events = std::make_shared<IgnoredEvents>();
    std::atomic<bool> canceled{false};

    // Serves `bytes` as `name` from a server of its own and downloads it into a fresh folder
    // whose partial file holds `partial`; checks that the image came, exact, or with `error`
    // that the run failed with that text and left the partial file as it was, and answers the
    // requests the server logged for it.
    std::vector<LoggedRequest> download(const std::string& name, const std::string& bytes,
                                        const std::string& partial,
                                        std::optional<std::string> error = std::nullopt) {
        StockServer server(GetParam().kind);
        test_support::write_text_file(server.root() / name, bytes);
        ScratchDir folder("downloads");
        // A flush the job left running ends before its folder goes.
        const struct WaitForFlush {
            ~WaitForFlush() { wait_for_background_threads(); }
        } wait_for_flush;
        const std::filesystem::path image = folder.path() / name;
        test_support::write_text_file(partial_download_path(image), partial);

        HttpClientOptions client;
        client.timeout = 30s;
        const DownloadVersionRequest request{"1.0", server.url("/" + name), std::nullopt};
        const auto result = download_version(request, JobContext{events, CancelToken(&canceled)},
                                             DownloadSettings{folder.path(), client});
        if (error) {
            EXPECT_FALSE(result.has_value());
            if (!result) {
                EXPECT_EQ(result.error().display_text(), *error);
            }
            EXPECT_TRUE(test_support::read_text_file(partial_download_path(image)) == partial)
                << "the partial file changed";
            EXPECT_FALSE(std::filesystem::exists(image));
        } else {
            EXPECT_TRUE(result.has_value()) << result.error();
        }
        if (result) {
            EXPECT_EQ(*result, (DownloadVersionResult{image.string(), false}));
            EXPECT_TRUE(test_support::read_text_file(image) == bytes)
                << "the image is not the server's";
            EXPECT_FALSE(std::filesystem::exists(partial_download_path(image)));
        }
        return server.stop_and_read_requests("/" + name);
    }

    // The requests for a partial file of `length` bytes, at or past the end of the image: the
    // 416, the request for the length when the 416 does not name it, and the image from byte 0
    // when the partial file is longer than the image.
    std::vector<LoggedRequest> past_the_end(std::size_t length, bool fetched_again) const {
        std::vector<LoggedRequest> out = {{416, "bytes=" + std::to_string(length) + "-"}};
        if (!GetParam().names_length_in_416)
            out.push_back({206, "bytes=0-0"});
        if (fetched_again)
            out.push_back({200, ""});
        return out;
    }
};

TEST_P(DownloadFromStockServer, ThePartialFileHoldingTheWholeImageIsProvedAndNamed) {
    // As a cancel while the image was proved leaves it: the image is not fetched again.
    for (const Format& f : formats()) {
        SCOPED_TRACE(f.what);
        EXPECT_EQ(download(f.name, f.bytes, f.bytes), past_the_end(f.bytes.size(), false));
    }
}

TEST_P(DownloadFromStockServer, APartialFileLongerThanTheImageIsFetchedAgain) {
    for (const Format& f : formats()) {
        SCOPED_TRACE(f.what);
        const std::string partial = f.bytes + card_image(500, 7);
        EXPECT_EQ(download(f.name, f.bytes, partial), past_the_end(partial.size(), true));
    }
}

TEST_P(DownloadFromStockServer, ThePartialFileIsResumed) {
    for (const Format& f : formats()) {
        SCOPED_TRACE(f.what);
        const std::size_t kept = f.bytes.size() / 2;
        EXPECT_EQ(download(f.name, f.bytes, f.bytes.substr(0, kept)),
                  (std::vector<LoggedRequest>{{206, "bytes=" + std::to_string(kept) + "-"}}));
    }
}

TEST_P(DownloadFromStockServer, AnImageReplacedByAShorterOneIsFetchedAgain) {
    // The partial file holds more of an older image under the same name than the new one has.
    // A name with a hash names the card, so the older file is a longer compression of it (a
    // level-9 image under the name of a level-1 one): the new one is fetched from byte 0 and
    // takes the partial file's place once proved. A plain image's name carries no hash, and the
    // older one is another, longer card: nothing could prove the new one, so the partial file
    // keeps its bytes and nothing is fetched from byte 0.
    const std::string hash = test_support::image_hash(card());
    const struct {
        const char* what;
        std::string name;
        std::string bytes;
        std::string older;
        std::optional<std::string> error;
    } cases[] = {
        {".img", "pelmor-1.0.img", card(), card_image(card().size() + 1024 * 1024, 2),
         "Network error: cached partial image is larger than the server's image; remove the "
         ".part file and retry"},
        {".img.gz", "pelmor-1.0-" + hash + ".img.gz", test_support::gzip_member(card()),
         gzip_stored(card()), std::nullopt},
        {".img.zip", "pelmor-1.0-" + hash + ".img.zip",
         test_support::make_zip({{.name = "card.img", .data = card(), .method = 8}}).bytes,
         test_support::make_zip({{.name = "card.img", .data = card(), .method = 0}}).bytes,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t kept = (c.bytes.size() + c.older.size()) / 2;
        ASSERT_GT(kept, c.bytes.size());
        EXPECT_EQ(download(c.name, c.bytes, c.older.substr(0, kept), c.error),
                  past_the_end(kept, !c.error));
    }
}

TEST(DownloadBehindAPortal, KeepsEveryByteAndFetchesOnlyTheMissingOnesOnceItIsLifted) {
    // A captive portal (or a mirror sending users to a maintenance page, or to another version)
    // answers the image's URL with a 302 to a file that nginx serves. The client follows it with
    // the same Range header. For a page shorter than the partial file nginx answers with a 416
    // naming the page's length, and the job asks for the image from byte 0. For a longer page, or
    // another, longer version of the image, it answers with a 206 of that file's tail, which the
    // job appends; the proof refuses the result, the appended bytes go, and the image is asked
    // for from byte 0. That body is the page again, or the other version: it differs from the
    // partial file's bytes, goes aside and fails its proof. Either way the partial file keeps
    // every byte, and once the portal is lifted only the bytes it lacks are fetched.
    const std::shared_ptr<EventSink> events = std::make_shared<IgnoredEvents>();
    std::atomic<bool> canceled{false};
    // A small card: the cases are many, and the sanitizer builds run them too.
    const std::string small_card = card_image(1024 * 1024 + 17, 3);
    const std::string other_card = card_image(small_card.size() + 256 * 1024, 4);
    const std::vector<Format> ours = formats_of(small_card, "1.0");
    const std::vector<Format> others = formats_of(other_card, "2.0");
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const Format& f = ours[i];
        const std::size_t kept = f.bytes.size() * 2 / 3;
        const struct {
            const char* what;
            std::string name;
            std::string bytes;
        } targets[] = {
            {"a short page", "portal.html", test_support::sign_in_page()},
            {"a page longer than the partial file", "portal.html",
             test_support::sign_in_page(kept + 100000)},
            {"another, longer version", others[i].name, others[i].bytes},
        };
        for (const auto& target : targets) {
            SCOPED_TRACE(std::string(f.what) + ", " + target.what);
            ASSERT_NE(target.bytes.size(), kept);
            ScratchDir flags("portal");
            const std::filesystem::path portal_on = flags.path() / "on";
            StockServer server(
                StockServerKind::Nginx,
                {"location = /" + f.name + " {",
                 "    if (-f " + portal_on.string() + ") { return 302 /" + target.name + "; }",
                 "}"});
            test_support::write_text_file(server.root() / f.name, f.bytes);
            test_support::write_text_file(server.root() / target.name, target.bytes);
            test_support::write_text_file(portal_on, "");
            ScratchDir folder("downloads");
            const struct WaitForFlush {
                ~WaitForFlush() { wait_for_background_threads(); }
            } wait_for_flush;
            const std::filesystem::path image = folder.path() / f.name;
            test_support::write_text_file(partial_download_path(image), f.bytes.substr(0, kept));
            HttpClientOptions client;
            client.timeout = 30s;
            const DownloadVersionRequest request{"1.0", server.url("/" + f.name), std::nullopt};
            const auto download = [&] {
                return download_version(request, JobContext{events, CancelToken(&canceled)},
                                        DownloadSettings{folder.path(), client});
            };

            const auto behind_the_portal = download();
            EXPECT_FALSE(behind_the_portal.has_value());
            EXPECT_TRUE(test_support::read_text_file(partial_download_path(image)) ==
                        f.bytes.substr(0, kept))
                << "the partial file changed";
            EXPECT_FALSE(std::filesystem::exists(partial_download_path(image).string() + ".new"));
            EXPECT_FALSE(std::filesystem::exists(image));

            std::filesystem::remove(portal_on);
            const auto lifted = download();
            ASSERT_TRUE(lifted.has_value()) << lifted.error();
            EXPECT_TRUE(test_support::read_text_file(image) == f.bytes)
                << "the image is not nginx's";

            const std::string resume = "bytes=" + std::to_string(kept) + "-";
            const std::vector<test_support::LoggedAnswer> answers =
                server.stop_and_read_answers("/" + f.name);
            std::vector<LoggedRequest> requests;
            for (const auto& answer : answers)
                requests.push_back(answer.request);
            EXPECT_EQ(requests,
                      (std::vector<LoggedRequest>{{302, resume}, {302, ""}, {206, resume}}));
            if (answers.size() == 3) {
                EXPECT_EQ(answers.back().body_bytes, f.bytes.size() - kept);
            }
            // What nginx answered for the redirect's target, as the client followed it.
            const int to_the_resume = target.bytes.size() < kept ? 416 : 206;
            EXPECT_EQ(server.stop_and_read_requests("/" + target.name),
                      (std::vector<LoggedRequest>{{to_the_resume, resume}, {200, ""}}));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, DownloadFromStockServer, testing::ValuesIn(kServers),
                         [](const testing::TestParamInfo<ServerCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace pelmor
