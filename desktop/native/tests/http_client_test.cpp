// The HTTP client's rules against loopback servers: redirects and where credentials go, proxies
// from the environment, HTTP/1.1, time-outs that bound each wait but never a whole transfer, and
// a cancel that ends a wait.
// ctest-labels: tsan

#include "catalogue/http_client.hpp"
#include "catalogue_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using test_support::Gate;
using test_support::LoopbackServer;

HttpClient make_client(std::chrono::milliseconds timeout = 5s) {
    HttpClientOptions options;
    options.timeout = timeout;
    auto client = HttpClient::create(options);
    if (!client)
        std::abort();
    return std::move(*client);
}

std::string read_all(HttpResponse& response) {
    std::string body;
    std::string buffer(4096, '\0');
    for (;;) {
        auto read = response.read(buffer);
        if (!read) {
            ADD_FAILURE() << read.error().text();
            return body;
        }
        if (*read == 0)
            return body;
        body.append(buffer.data(), *read);
    }
}

TEST(HttpClient, FollowsTenRedirectsAndNoMore) {
    LoopbackServer loopback;
    loopback.server().Get(
        R"(/hop/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            const int hop = std::stoi(request.matches[1].str());
            // 301, 302, 303, 307 and 308 are all followed, as GET.
            static constexpr int kCodes[] = {301, 302, 303, 307, 308};
            if (hop > 0) {
                response.status = kCodes[hop % 5];
                response.set_header("Location", "/hop/" + std::to_string(hop - 1));
                return;
            }
            response.set_content(request.method, "text/plain");
        });
    loopback.start();
    HttpClient client = make_client();

    auto ten = client.get({loopback.url("/hop/10"), std::nullopt, {}});
    ASSERT_TRUE(ten.has_value()) << ten.error().description;
    EXPECT_EQ(ten->status(), 200);
    EXPECT_EQ(ten->url(), loopback.url("/hop/0"));
    EXPECT_EQ(read_all(*ten), "GET");

    auto eleven = client.get({loopback.url("/hop/11"), std::nullopt, {}});
    ASSERT_FALSE(eleven.has_value());
    EXPECT_EQ(eleven.error().kind, HttpErrorKind::Redirect);
    EXPECT_EQ(eleven.error().description,
              "too many redirects (more than 10) from " + loopback.url("/hop/11"));
}

TEST(HttpClient, CredentialsStayWithTheirOrigin) {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen; // path, Authorization
    LoopbackServer loopback;
    loopback.server().Get(
        R"(/(.*))", [&](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(mutex);
                seen.emplace_back(request.path, request.get_header_value("Authorization"));
            }
            const std::string port = std::to_string(request.local_port);
            if (request.path == "/same")
                response.set_redirect("/end");
            else if (request.path == "/other-host")
                response.set_redirect("http://localhost:" + port + "/end");
            else if (request.path == "/back")
                response.set_redirect("http://localhost:" + port + "/return");
            else if (request.path == "/return")
                response.set_redirect("http://127.0.0.1:" + port + "/end");
            else
                response.set_content("ok", "text/plain");
        });
    loopback.start();
    HttpClient client = make_client();

    const struct {
        std::string path;
        std::vector<std::pair<std::string, std::string>> seen;
    } cases[] = {
        {"/same", {{"/same", "Basic dTpw"}, {"/end", "Basic dTpw"}}},
        {"/other-host", {{"/other-host", "Basic dTpw"}, {"/end", ""}}},
        // Once dropped, credentials come back for the first origin only.
        {"/back", {{"/back", "Basic dTpw"}, {"/return", ""}, {"/end", "Basic dTpw"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        {
            std::lock_guard lock(mutex);
            seen.clear();
        }
        auto response = client.get({loopback.url(c.path), "Basic dTpw", {{"X-Test", "1"}}});
        ASSERT_TRUE(response.has_value()) << response.error().description;
        EXPECT_EQ(read_all(*response), "ok");
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, c.seen);
    }
}

TEST(HttpClient, SpeaksHttp11AndSendsOnlyItsOwnHeaders) {
    std::mutex mutex;
    httplib::Headers headers;
    std::string version;
    LoopbackServer loopback;
    loopback.server().Get("/", [&](const httplib::Request& request, httplib::Response& response) {
        test_support::answer_ranges_myself(request);
        std::lock_guard lock(mutex);
        headers = request.headers;
        version = request.version;
        response.set_content("x", "text/plain");
    });
    loopback.start();
    HttpClient client = make_client();
    auto response = client.get({loopback.url("/"), std::nullopt, {{"Range", "bytes=5-"}}});
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(read_all(*response), "x");
    std::lock_guard lock(mutex);
    EXPECT_EQ(version, "HTTP/1.1");
    EXPECT_EQ(headers.count("Authorization"), 0u);
    EXPECT_EQ(headers.count("Accept-Encoding"), 0u);
    ASSERT_EQ(headers.count("Range"), 1u);
    EXPECT_EQ(headers.find("Range")->second, "bytes=5-");
}

TEST(HttpClient, TakesItsProxyFromTheEnvironment) {
    std::mutex mutex;
    std::string target;
    LoopbackServer proxy;
    proxy.server().Get(R"(.*)", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        target = request.target;
        response.set_content("from the proxy", "text/plain");
    });
    proxy.start();

    ::setenv("http_proxy", proxy.url("").c_str(), 1);
    HttpClient client = make_client();
    auto response =
        client.get({"http://catalogue.pelmor.invalid/download/versions.yaml", std::nullopt, {}});
    ::unsetenv("http_proxy");
    ASSERT_TRUE(response.has_value()) << response.error().description;
    EXPECT_EQ(read_all(*response), "from the proxy");
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(target, "http://catalogue.pelmor.invalid/download/versions.yaml");
    }

    // Without the variable the name is looked up, and it does not resolve.
    auto direct = make_client().get({"http://catalogue.pelmor.invalid/", std::nullopt, {}});
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().kind, HttpErrorKind::Connect);
}

TEST(HttpClient, TimeOutsBoundEachWaitNotTheTransfer) {
    Gate gate; // outlives the server, whose handlers wait on it
    LoopbackServer loopback;
    // A head that does not come.
    loopback.server().Get("/silent", [&](const httplib::Request&, httplib::Response& response) {
        gate.wait();
        response.set_content("late", "text/plain");
    });
    // A body that stops half way.
    loopback.server().Get("/stall", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            8, "application/octet-stream",
            [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset == 0)
                    return sink.write("half", 4);
                gate.wait();
                return false;
            });
    });
    // A body that keeps coming, slower than the whole transfer's worth of time-outs.
    loopback.server().Get("/slow", [](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(5, "application/octet-stream",
                                      [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          std::this_thread::sleep_for(450ms);
                                          return sink.write("s", 1);
                                      });
    });
    loopback.start();
    // One second each wait: sanitizer builds on a busy machine need the margin.
    HttpClient client = make_client(1s);

    auto silent = client.get({loopback.url("/silent"), std::nullopt, {}});
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().kind, HttpErrorKind::TimedOut);
    EXPECT_EQ(silent.error().description, "operation timed out: no response within 1 second");

    auto stall = client.get({loopback.url("/stall"), std::nullopt, {}});
    ASSERT_TRUE(stall.has_value());
    std::string buffer(16, '\0');
    auto first = stall->read(buffer);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(buffer.substr(0, *first), "half");
    auto second = stall->read(buffer);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), IoErrorKind::TimedOut);
    EXPECT_EQ(second.error().text(), "operation timed out: no body data received for 1 second");
    // A failed body keeps failing.
    EXPECT_EQ(stall->read(buffer).error(), second.error());

    auto slow = client.get({loopback.url("/slow"), std::nullopt, {}});
    ASSERT_TRUE(slow.has_value());
    EXPECT_EQ(read_all(*slow), "sssss");
    gate.open();
}

TEST(HttpClient, ACancelEndsTheWaitForAHeadOrForBodyBytes) {
    // The server sets the flag itself and then sends nothing, so the client is certainly waiting
    // when the cancel comes; with a minute's time-out, only the cancel can end the wait.
    std::atomic<bool> canceled{false};
    Gate body_read; // the client has read what was sent
    Gate gate;
    LoopbackServer loopback;
    loopback.server().Get("/silent", [&](const httplib::Request&, httplib::Response& response) {
        canceled = true;
        gate.wait();
        response.set_content("late", "text/plain");
    });
    loopback.server().Get("/stall", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            8, "application/octet-stream",
            [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset == 0)
                    return sink.write("half", 4);
                body_read.wait();
                canceled = true;
                gate.wait();
                return false;
            });
    });
    loopback.start();
    HttpClientOptions options;
    options.timeout = 60s;
    options.cancel = CancelToken(&canceled);
    auto client = HttpClient::create(options);
    ASSERT_TRUE(client.has_value());

    auto silent = client->get({loopback.url("/silent"), std::nullopt, {}});
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error(), (HttpError{HttpErrorKind::Canceled, "the request was canceled"}));

    canceled = false;
    auto stall = client->get({loopback.url("/stall"), std::nullopt, {}});
    ASSERT_TRUE(stall.has_value()) << stall.error().description;
    std::string buffer(16, '\0');
    auto first = stall->read(buffer);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(buffer.substr(0, *first), "half");
    body_read.open();
    auto second = stall->read(buffer);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), IoErrorKind::Interrupted);
    EXPECT_EQ(second.error().text(), "the transfer was canceled");
    EXPECT_EQ(stall->read(buffer).error(), second.error());
    gate.open();
}

TEST(HttpClient, FailuresWithoutAResponseHaveKinds) {
    // A port that nothing listens on: bound, then closed again.
    int free_port = 0;
    {
        LoopbackServer loopback;
        loopback.start();
        free_port = loopback.port();
    }
    LoopbackServer closing;
    closing.server().Get("/cut", [](const httplib::Request&, httplib::Response& response) {
        // A length that the body never reaches: the connection ends early.
        response.set_content_provider(100, "application/octet-stream",
                                      [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          sink.write("ab", 2);
                                          return false;
                                      });
    });
    closing.start();

    HttpClient client = make_client();
    const struct {
        std::string url;
        HttpErrorKind kind;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(free_port) + "/", HttpErrorKind::Connect},
        {"ftp://127.0.0.1/a.img", HttpErrorKind::InvalidRequest},
        {"http://", HttpErrorKind::InvalidRequest},
        {"http://in valid/", HttpErrorKind::InvalidRequest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto response = client.get({c.url, std::nullopt, {}});
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, c.kind) << response.error().description;
    }

    auto cut = client.get({closing.url("/cut"), std::nullopt, {}});
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->content_length(), std::optional<std::uint64_t>(100));
    std::string buffer(200, '\0');
    std::string body;
    std::optional<IoError> error;
    for (;;) {
        auto read = cut->read(buffer);
        if (!read) {
            error = read.error();
            break;
        }
        if (*read == 0)
            break;
        body.append(buffer.data(), *read);
    }
    EXPECT_EQ(body, "ab");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), IoErrorKind::UnexpectedEof) << error->text();
}

TEST(HttpClient, UrlsInTextsCarryNoUserInfoNorControlCharacters) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"https://host/a.img", "https://host/a.img"},
        {"https://name:secret@host:8443/a.img?x=1", "https://***@host:8443/a.img?x=1"},
        {"https://name@host/", "https://***@host/"},
        {"https://:secret@host", "https://***@host"},
        // A password with "@", "/" or "?" in it, in a URL that no parser would take.
        {"https://n:se@cr/et?x@host/a", "https://***@host/a"},
        {"//name:secret@host/a", "//***@host/a"},
        // Several URLs in one text; each ends at a blank.
        {"from http://a:b@one/x to https://c:d@two/y",
         "from http://***@one/x to https://***@two/y"},
        {"ftp://u:p@h/", "ftp://***@h/"},
        {std::string("https://h/a\0b\x01\x1f\x7f", 16), "https://h/a%00b%01%1F%7F"},
        {"https://u:p\n@h/a\tb", "https://***@h/a%09b"},
        {"no url: a@b", "no url: a@b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact_url(c.text), c.shown);
    }
}

TEST(HttpClient, ErrorsNeverShowAUrlsUserInfo) {
    LoopbackServer loopback;
    loopback.server().Get(R"(/(.*))",
                          [](const httplib::Request& request, httplib::Response& response) {
                              if (request.path == "/loop")
                                  response.set_redirect("/loop");
                              else
                                  response.set_redirect("gopher://other:hidden@elsewhere/x");
                          });
    loopback.start();
    HttpClient client = make_client();
    const std::string port = std::to_string(loopback.port());
    const struct {
        std::string url;
        HttpErrorKind kind;
        std::string description;
    } cases[] = {
        {"ftp://name:secret@host/a.img", HttpErrorKind::InvalidRequest,
         "invalid or unsupported URL: ftp://***@host/a.img"},
        {"http://name:secret@127.0.0.1:" + port + "/loop", HttpErrorKind::Redirect,
         "too many redirects (more than 10) from http://***@127.0.0.1:" + port + "/loop"},
        {"http://name:secret@127.0.0.1:" + port + "/away", HttpErrorKind::Redirect,
         "cannot follow the redirect from http://***@127.0.0.1:" + port +
             "/away to gopher://***@elsewhere/x"},
        // A URL with a NUL or another control character is no URL at all.
        {std::string("http://127.0.0.1:") + port + std::string("/a.img\0/b.img", 13),
         HttpErrorKind::InvalidRequest,
         "invalid or unsupported URL: http://127.0.0.1:" + port + "/a.img%00/b.img"},
        {"http://127.0.0.1:" + port + "/a\x01.img", HttpErrorKind::InvalidRequest,
         "invalid or unsupported URL: http://127.0.0.1:" + port + "/a%01.img"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        auto response = client.get({c.url, std::nullopt, {}});
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, c.kind);
        EXPECT_EQ(response.error().description, c.description);
    }
}

// Clears every proxy variable libcurl may read for the life of the guard and puts back what the
// process had before, so that a test's proxy settings do not outlast it.
class ProxyEnvironment {
public:
    ProxyEnvironment() {
        for (const char* name : kNames) {
            if (const char* value = std::getenv(name))
                m_saved.emplace_back(name, value);
            ::unsetenv(name);
        }
    }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;
    ~ProxyEnvironment() {
        for (const char* name : kNames)
            ::unsetenv(name);
        for (const auto& [name, value] : m_saved)
            ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                             "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                             "no_proxy",    "NO_PROXY"};
    std::vector<std::pair<std::string, std::string>> m_saved;
};

// Each proxy variable libcurl reads, with a URL it serves.
constexpr std::pair<const char*, const char*> kProxyVariables[] = {
    {"http_proxy", "http://catalogue.pelmor.invalid/a.img"},
    {"https_proxy", "https://catalogue.pelmor.invalid/versions.yaml"},
    {"HTTPS_PROXY", "https://catalogue.pelmor.invalid/versions.yaml"},
    {"all_proxy", "http://catalogue.pelmor.invalid/a.img"},
    {"ALL_PROXY", "https://catalogue.pelmor.invalid/versions.yaml"},
};

// The description of the failure of a request for `url` with `setting` in the proxy variable
// `variable`, which libcurl cannot use.
std::string failure_with_proxy(HttpClient& client, const char* variable, const char* url,
                               const std::string& setting) {
    ::setenv(variable, setting.c_str(), 1);
    auto response = client.get({url, std::nullopt, {}});
    ::unsetenv(variable);
    if (response) {
        ADD_FAILURE() << "the request succeeded";
        return {};
    }
    return response.error().description;
}

// Runs `check` on the failure text of a request through each proxy variable set to each case's
// setting, with no other proxy setting in the environment.
template <typename Case, std::size_t N, typename Check>
void for_each_proxy_failure(const Case (&cases)[N], const Check& check) {
    const ProxyEnvironment clean;
    HttpClient client = make_client();
    for (const auto& [variable, url] : kProxyVariables) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(variable) + "=" + c.setting);
            check(c, failure_with_proxy(client, variable, url, c.setting));
        }
    }
}

TEST(HttpClient, ErrorsNeverShowAProxysCredentials) {
    // Settings that libcurl cannot use and echoes whole in its message; `secrets` must not show,
    // `shown` is what stands in the message for the setting.
    const struct {
        std::string setting;
        std::vector<std::string> secrets;
        std::string shown;
    } settings[] = {
        {"user:secret@127.0.0.1:99999", {"user", "secret"}, "'***@127.0.0.1:99999'"},
        {"http://user:sec ret@127.0.0.1:99999",
         {"user", "sec ret"},
         "'http://***@127.0.0.1:99999'"},
        {"http://user:sec\"ret@127.0.0.1:99999",
         {"user", "sec\"ret"},
         "'http://***@127.0.0.1:99999'"},
        {"http://user:se@cret@127.0.0.1:99999",
         {"user", "se@cret", "cret"},
         "'http://***@127.0.0.1:99999'"},
        {"http://user:se:cret@127.0.0.1:99999",
         {"user", "se:cret"},
         "'http://***@127.0.0.1:99999'"},
        {"user:se/cret@127.0.0.1:99999", {"user", "se/cret"}, "'***@127.0.0.1:99999'"},
        // Percent-encoded, hidden as written and as decoded.
        {"http://us%65r:s%65cret@127.0.0.1:99999",
         {"user", "secret", "us%65r", "s%65cret"},
         "'http://***@127.0.0.1:99999'"},
        {"http://:secret@127.0.0.1:99999", {"secret"}, "'http://***@127.0.0.1:99999'"},
        {"socks9://user:secret@127.0.0.1:1", {"user", "secret"}, "'socks9://***@127.0.0.1:1'"},
        // Quoted whole: the quote is no scheme, so all before the "@" goes.
        {"\"http://user:secret@127.0.0.1:99999\"", {"user", "secret"}, "'***@127.0.0.1:99999\"'"},
        // Credentials of a letter each: hidden where they stand apart, and the rest of the
        // message ("Unsupported proxy") keeps its letters.
        {"u:p@127.0.0.1:99999", {"u:p"}, "Unsupported proxy syntax in '***@127.0.0.1:99999'"},
    };
    for_each_proxy_failure(settings, [](const auto& c, const std::string& text) {
        EXPECT_THAT(text, testing::HasSubstr(c.shown));
        for (const auto& secret : c.secrets)
            EXPECT_THAT(text, testing::Not(testing::HasSubstr(secret)));
    });
}

// `length` letters and digits in an order that repeats only every 62 characters.
std::string long_secret(std::size_t length, std::size_t seed) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string secret;
    for (std::size_t i = 0; i < length; ++i)
        secret += kAlphabet[(seed + i * 7) % kAlphabet.size()];
    return secret;
}

// The first piece of `secret` (every run of 8 characters, or the whole if shorter) that `text`
// shows, if any.
std::optional<std::string> shown_piece(const std::string& text, const std::string& secret) {
    const std::size_t length = std::min<std::size_t>(8, secret.size());
    for (std::size_t at = 0; at + length <= secret.size(); ++at) {
        if (text.find(secret.substr(at, length)) != std::string::npos)
            return secret.substr(at, length);
    }
    return std::nullopt;
}

TEST(HttpClient, ErrorsNeverShowAPieceOfALongProxySecret) {
    // libcurl keeps the first 255 bytes of a message, so it echoes a setting with a long user name
    // or password cut short. `secrets` must not show in any piece; `words` is how libcurl's
    // message begins.
    const std::string password = long_secret(300, 0);
    const std::string name = long_secret(300, 31);
    // A password written with escapes, cut anywhere, possibly within one.
    std::string encoded;
    for (std::size_t at = 0; at < 300; at += 5)
        encoded += password.substr(at, 5) + "%3A";
    // A name that just fits, so that the cut leaves two characters of the password.
    const std::string fitting_name = long_secret(216, 17);
    const struct {
        std::string setting;
        std::vector<std::string> secrets;
        std::string words;
    } settings[] = {
        {"http://user:" + password + "@127.0.0.1:99999",
         {password},
         "Unsupported proxy syntax in 'http://"},
        {"user:" + password + "@127.0.0.1:99999", {password}, "Unsupported proxy syntax in '"},
        {"socks9://user:" + password + "@127.0.0.1:1",
         {password},
         "Unsupported proxy scheme for 'socks9://"},
        {"http://" + name + ":secret@127.0.0.1:99999",
         {name, "secret"},
         "Unsupported proxy syntax in 'http://"},
        {name + ":secret@127.0.0.1:99999", {name, "secret"}, "Unsupported proxy syntax in '"},
        {"http://user:" + encoded + "@127.0.0.1:99999",
         {encoded},
         "Unsupported proxy syntax in 'http://"},
        {"http://" + fitting_name + ":Q7" + password + "@127.0.0.1:99999",
         {fitting_name, "Q7"},
         "Unsupported proxy syntax in 'http://"},
    };
    for_each_proxy_failure(settings, [](const auto& c, const std::string& text) {
        EXPECT_THAT(text, testing::StartsWith(c.words));
        for (const auto& secret : c.secrets)
            EXPECT_EQ(shown_piece(text, secret), std::nullopt) << text;
    });
}

TEST(HttpClient, ALengthThatCannotBeTrustedIsNoResponse) {
    // Each answer's Content-Length lines, with a body of 10 bytes.
    const std::vector<std::vector<std::string>> lengths = {
        {"20", "10"},
        {"10, 20"},
        {"18446744073709551616"},
        {"9223372036854775808"},
        {"10", "010", "10, 10"}, // the same value, however written, is one length
    };
    LoopbackServer loopback;
    loopback.server().Get(
        R"(/(\d+))", [&](const httplib::Request& request, httplib::Response& response) {
            for (const auto& value : lengths[std::stoul(request.matches[1].str())])
                response.set_header("Content-Length", value);
            response.body = "0123456789";
        });
    loopback.start();
    HttpClient client = make_client();
    const std::string descriptions[] = {
        "invalid response: Content-Length values differ (20 and 10)",
        "invalid response: Content-Length values differ (10 and 20)",
        "invalid response: Content-Length 18446744073709551616 is too large",
        "invalid response: Content-Length 9223372036854775808 is too large",
        "",
    };
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        SCOPED_TRACE(i);
        auto response = client.get({loopback.url("/" + std::to_string(i)), std::nullopt, {}});
        if (descriptions[i].empty()) {
            ASSERT_TRUE(response.has_value()) << response.error().description;
            EXPECT_EQ(response->content_length(), std::optional<std::uint64_t>(10));
            EXPECT_EQ(read_all(*response), "0123456789");
            continue;
        }
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, HttpErrorKind::BodyLength);
        EXPECT_EQ(response.error().description, descriptions[i]);
    }
}

TEST(HttpClient, StatusTextsHaveTheirReasonPhrases) {
    const struct {
        int status;
        std::string text;
    } cases[] = {
        {200, "200 OK"},
        {206, "206 Partial Content"},
        {404, "404 Not Found"},
        {413, "413 Content Too Large"},
        {416, "416 Range Not Satisfiable"},
        {418, "418 <unknown status code>"},
        {429, "429 <unknown status code>"},
        {503, "503 Service Unavailable"},
        {999, "999 <unknown status code>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http_status_text(c.status), c.text);
}

} // namespace
} // namespace pelmor
