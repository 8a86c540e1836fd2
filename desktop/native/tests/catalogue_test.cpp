// The version catalogue: reading versions.yaml, ordering versions, the fetch from the catalogue
// server (loopback, plain and HTTPS) and the development fall-back to a local versions.yaml.
// ctest-labels: tsan

#include "catalogue/version_catalogue.hpp"
#include "catalogue/versions_document.hpp"
#include "catalogue_test_support.hpp"
#include "disks_test_support.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

using test_support::catalogue_fixture;
using test_support::LoopbackServer;
using test_support::read_text_file;
using test_support::ScratchDir;
using test_support::write_text_file;

// Builds an expected VersionsDocument from pairs of name and entry; the std::map keeps versions
// sorted by name, so the comparison does not depend on the order in which they are written.
VersionsDocument document(std::initializer_list<std::pair<const std::string, VersionEntry>> rows) {
    return VersionsDocument{std::map<std::string, VersionEntry>(rows)};
}

TEST(VersionsDocument, ReadsBothEntryFormsAndSkipsWhatItDoesNotKnow) {
    // Each YAML text must read without error into exactly the expected document. The first case
    // also shows that an unquoted key such as 1.10 stays the text "1.10" rather than the number
    // 1.1, and that an unknown field inside a detailed entry is skipped.
    const struct {
        std::string yaml;
        VersionsDocument expected;
    } cases[] = {
        {"pelmor:\n  1.10: https://a/1.img\n  \"2.0\":\n    url: https://a/2.img\n"
         "    requiresAuth: true\n    note: [anything, {at: all}]\n",
         document({{"1.10", PlainVersionEntry{"https://a/1.img"}},
                   {"2.0", DetailedVersionEntry{"https://a/2.img", true}}})},
        // Other root keys are skipped with their values; requiresAuth defaults to false.
        {"site: {x: [1, 2]}\npelmor:\n  a: {url: 'http://a'}\nother: 5\n",
         document({{"a", DetailedVersionEntry{"http://a", false}}})},
        // A name given twice keeps its later entry; "~" and quoted numbers are texts as written.
        {"pelmor:\n  x: http://first\n  x: http://second\n  ~: http://null\n  \"5\": '7'\n",
         document({{"x", PlainVersionEntry{"http://second"}},
                   {"~", PlainVersionEntry{"http://null"}},
                   {"5", PlainVersionEntry{"7"}}})},
        {"pelmor: {}\n", document({})},
        {"pelmor:\n", document({})},
        {"pelmor:\n  v: !!str 12\n", document({{"v", PlainVersionEntry{"12"}}})},
        // Aliases stand for the node they name.
        {"base: &u http://a/1.img\npelmor:\n  a: *u\n  b: {url: *u, requiresAuth: true}\n",
         document({{"a", PlainVersionEntry{"http://a/1.img"}},
                   {"b", DetailedVersionEntry{"http://a/1.img", true}}})},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE attaches the case's YAML to any failure, so a failing row can be told apart
        // from the others.
        SCOPED_TRACE(c.yaml);
        auto read = read_versions_document(c.yaml);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, c.expected);
    }
}

// Each error text is compared whole, position included. Columns count from 1: in "pelmor: [a]" the
// eight characters "pelmor: " put the bracket at column 9, and in "  a: 5" the value starts at
// column 6. An empty value is placed at column 5, just after the colon.
TEST(VersionsDocument, ReportsTheDecodersTextsWithThePlace) {
    constexpr std::string_view kUntagged =
        "data did not match any variant of untagged enum VersionEntry";
    // In the flow-nesting cases the first bracket sits at column 9, so the 64th sits at 9 + 63 =
    // 72; counting the root mapping as level 1, that bracket opens level 65. The 100,000-bracket
    // text fails at the same place even though it has no closing brackets, so reading stops there.
    const struct {
        std::string yaml;
        std::string error;
    } cases[] = {
        {"", "missing field `pelmor`"},
        {"# only a comment\n", "missing field `pelmor`"},
        {"other: 1\n", "missing field `pelmor` at line 1 column 1"},
        {"pelmor: {}\npelmor: {}\n", "duplicate field `pelmor` at line 2 column 1"},
        {"- pelmor\n",
         "invalid type: sequence, expected struct VersionsDocument at line 1 column 1"},
        {"5\n", "invalid type: integer `5`, expected struct VersionsDocument at line 1 column 1"},
        {"pelmor\n",
         "invalid type: string \"pelmor\", expected struct VersionsDocument at line 1 column 1"},
        {"pelmor: [a]\n", "invalid type: sequence, expected a map at line 1 column 9"},
        {"pelmor: true\n", "invalid type: boolean `true`, expected a map at line 1 column 9"},
        {"pelmor: ~\n", "invalid type: unit value, expected a map at line 1 column 9"},
        {"pelmor:\n  [a]: http://a\n",
         "invalid type: sequence, expected a string at line 2 column 3"},
        // Entries that are neither a text nor a mapping of the right shape.
        {"pelmor:\n  a: 5\n", std::string(kUntagged) + " at line 2 column 6"},
        {"pelmor:\n  a: 1.5\n", std::string(kUntagged) + " at line 2 column 6"},
        {"pelmor:\n  a: false\n", std::string(kUntagged) + " at line 2 column 6"},
        {"pelmor:\n  a: [http://a]\n", std::string(kUntagged) + " at line 2 column 6"},
        {"pelmor:\n  a:\n", std::string(kUntagged) + " at line 2 column 5"},
        {"pelmor:\n  a: {requiresAuth: true}\n", std::string(kUntagged) + " at line 2 column 6"},
        {"pelmor:\n  a: {url: 7}\n", std::string(kUntagged) + " at line 2 column 6"},
        {"pelmor:\n  a: {url: http://a, requiresAuth: \"true\"}\n",
         std::string(kUntagged) + " at line 2 column 6"},
        {"pelmor:\n  a: {url: http://a, requiresAuth: yes}\n",
         std::string(kUntagged) + " at line 2 column 6"},
        // A tag does not make a boolean of what is not written as one.
        {"pelmor:\n  a: {url: http://a, requiresAuth: !!bool yes}\n",
         std::string(kUntagged) + " at line 2 column 6"},
        {"pelmor:\n  a: {url: http://a, requiresAuth: !!bool 1}\n",
         std::string(kUntagged) + " at line 2 column 6"},
        {"pelmor:\n  a: {url: http://a, requiresAuth: !!bool ''}\n",
         std::string(kUntagged) + " at line 2 column 6"},
        {"pelmor:\n  a: {url: http://a, url: http://b}\n",
         std::string(kUntagged) + " at line 2 column 6"},
        {"pelmor:\n  a: {url: http://a, requiresAuth: true, requiresAuth: false}\n",
         std::string(kUntagged) + " at line 2 column 6"},
        // Not one well-formed document.
        {"pelmor: {a: http://a}\n---\npelmor: {}\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"pelmor: [a\n", "did not find expected ',' or ']' at line 2 column 1, while parsing a "
                         "flow sequence at line 1 column 9"},
        {"pelmor: a: b\n", "mapping values are not allowed in this context at line 1 column 10"},
        {", pelmor: {}\n", "did not find expected node content at line 1 column 1, while parsing "
                           "a block node at line 1 column 1"},
        {"pelmor:\n  a: *nowhere\n", "unknown anchor at line 2 column 6"},
        // An entry that is the map itself (the place is the map's).
        {"pelmor: &self\n  a: *self\n", std::string(kUntagged) + " at line 1 column 9"},
        {"pelmor:\n  a: \xff\n", "invalid leading UTF-8 octet at position 13"},
        // Nesting past the limit fails where the first collection too deep begins, in flow and in
        // block form alike.
        {"pelmor: " + std::string(64, '[') + std::string(64, ']') + "\n",
         "collections nested deeper than 64 levels at line 1 column 72"},
        {"pelmor: " + std::string(100'000, '['),
         "collections nested deeper than 64 levels at line 1 column 72"},
        {"pelmor:\n" +
             [] {
                 std::string lines;
                 for (int i = 1; i <= 70; ++i)
                     lines += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
                 return lines;
             }(),
         "collections nested deeper than 64 levels at line 65 column 65"},
        // Aliases that make the reader go over one mapping again and again run out of the work
        // the document's size allows.
        {[] {
             // One mapping of about 2000 keys is anchored and then named by 2000 entries, so
             // following the aliases would go over some four million keys from a text well under
             // 100 kilobytes. The place reported is the anchor's: "big: " is five characters,
             // which puts the & at column 6.
             std::string yaml = "big: &b {url: 'https://h/a.img'";
             for (int i = 0; i < 2000; ++i)
                 yaml += ", k" + std::to_string(i) + ": v";
             yaml += "}\npelmor:\n";
             for (int i = 0; i < 2000; ++i)
                 yaml += "  v" + std::to_string(i) + ": *b\n";
             return yaml;
         }(),
         "aliases repeat more of the document than it holds at line 1 column 6"},
        // The same for one long text named as every entry's URL.
        {"big: &u 'https://h/" + std::string(100'000, 'a') + ".img'\npelmor:\n" +
             [] {
                 // Here one 100,000-character text is named by 100 entries: about ten million
                 // characters of repeated text from a document about a hundredth that size.
                 std::string entries;
                 for (int i = 0; i < 100; ++i)
                     entries += "  v" + std::to_string(i) + ": *u\n";
                 return entries;
             }(),
         "aliases repeat more of the document than it holds at line 1 column 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml.substr(0, 80));
        auto read = read_versions_document(c.yaml);
        // Every case must fail; a document that reads successfully ends the case at once through
        // ASSERT_FALSE.
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), c.error);
    }
}

TEST(VersionsDocument, NestingAndAliasesWithinTheLimitsAreRead) {
    // 64 levels are allowed: the entry's own mapping at the bottom of a chain of anchors.
    std::string deep = "x: " + std::string(63, '[') + "1" + std::string(63, ']') + "\n";
    // Under x: the 63 brackets reach level 64, counting the root mapping as level 1. That is
    // exactly the limit that the 64-bracket case under pelmor: went past.
    deep += "pelmor: {a: https://h/a.img}\n";
    auto read = read_versions_document(deep);
    ASSERT_TRUE(read.has_value()) << read.error();

    // A shared entry named by many versions, as a real catalogue might write it.
    std::string shared = "common: &c {url: https://h/a.img, requiresAuth: !!bool true}\npelmor:\n";
    // 500 aliases to one small mapping stay within the allowed work, and !!bool true is accepted
    // where !!bool yes was refused above.
    for (int i = 0; i < 500; ++i)
        shared += "  1.0." + std::to_string(i) + ": *c\n";
    read = read_versions_document(shared);
    ASSERT_TRUE(read.has_value()) << read.error();
    // All 500 names stay distinct keys, and each one reads as the shared detailed entry.
    ASSERT_EQ(read->versions.size(), 500u);
    EXPECT_EQ(read->versions.at("1.0.7"),
              VersionEntry(DetailedVersionEntry{"https://h/a.img", true}));
}

TEST(VersionCatalogue, SortKeysFollowTheVersionRule) {
    // The cases show the form of the key: major times 1,000,000 plus minor times 1,000 plus patch,
    // so 1.2.3 gives 1,002,003. A numeric pre-release part x lowers the key by 1/(x + 1): rc1
    // gives x = 1 and a key of 1,002,002.5, -10 lowers it by 1/11, and rc1.5e1 reads x = 15 and
    // loses 1/16. Leading white space (non-breaking and em spaces too), one lowercase v and plus
    // signs are passed over, and text after a following space is ignored.
    const struct {
        std::string name;
        std::optional<double> key;
    } cases[] = {
        {"v1.2.3", 1'002'003},
        {"1.2.3 (stable)", 1'002'003},
        {" \u00a01.2.3\u2003beta", 1'002'003},
        {"+1.+2.3", 1'002'003},
        {"1.2.3-rc1", 1'002'002.5},
        {"1.2.3-rc.2", 1'002'003 - 1.0 / 3},
        {"1.2.3-10", 1'002'003 - 1.0 / 11},
        {"1.2.3-rc1.5e1", 1'002'003 - 1.0 / 16},
        {"1.2.3-r1e999", 1'002'003},  // x too large to hold: lowered by nothing
        {"1.2.3-r1e-999", 1'002'002}, // x too small to hold: 0
        {"18446744073709551615.0.0", 18446744073709551615.0 * 1e6},
        {"1.2.3-beta", std::nullopt},
        {"1.2.3-", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"V1.2.3", std::nullopt},
        {"vv1.2.3", std::nullopt},
        {"1.2.3-rc1-2", std::nullopt},
        {"1.2.3-rc1.", 1'002'002.5}, // "1." is a number
        {"1..3", std::nullopt},
        {"1.2.18446744073709551616", std::nullopt},
        {"1.-2.3", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    // The optional doubles are compared exactly. A component may be as large as the largest 64-bit
    // unsigned value, 18446744073709551615; one more, as in the 1.2.18446744073709551616 case,
    // gives no key.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(version_sort_key(c.name), c.key);
    }
}

TEST(VersionCatalogue, UsableVersionsComeNewestFirst) {
    // Names with a key come first, highest key first; names without a key follow, in the order the
    // fourth case shows. In the third case 2.0.0 and 1.1000.0 both come to 2,000,000, so ascending
    // name order puts 1.1000.0 first. In the last case 1.0.0 is 1,000,000, rc2 is a third below it
    // and rc1 a half below it.
    const struct {
        std::vector<std::string> names;
        std::vector<std::string> ordered;
    } cases[] = {
        {{"1.10.0", "1.9.0", "v2.0.0-rc1", "nightly"},
         {"v2.0.0-rc1", "1.10.0", "1.9.0", "nightly"}},
        {{"1.2.3-beta", "0.0.1"}, {"0.0.1", "1.2.3-beta"}},
        // Equal keys keep ascending name order.
        {{"2.0.0", "1.1000.0"}, {"1.1000.0", "2.0.0"}},
        {{"alpha", "Beta", "gamma"}, {"gamma", "Beta", "alpha"}},
        {{"1.0.0-rc1", "1.0.0", "1.0.0-rc2"}, {"1.0.0", "1.0.0-rc2", "1.0.0-rc1"}},
    };
    for (const auto& c : cases) {
        VersionsDocument doc;
        for (const auto& name : c.names)
            doc.versions.emplace(name, PlainVersionEntry{"https://host/" + name + ".img"});
        auto versions = versions_from_document(doc);
        ASSERT_TRUE(versions.has_value());
        std::vector<std::string> names;
        for (const auto& version : *versions)
            names.push_back(version.versionName);
        EXPECT_EQ(names, c.ordered);
    }
}

TEST(VersionCatalogue, KeepsOnlyHttpEntriesWithTrimmedUrls) {
    // Surrounding white space, tabs and line feeds included, is trimmed from URLs. ftp and
    // upper-case schemes are dropped, as is an entry made only of spaces. Detailed entries keep
    // their requiresAuth, and plain ones get false.
    auto versions =
        versions_from_document(document({{"1.0.0", PlainVersionEntry{" \thttps://host/a.img \n"}},
                                         {"2.0.0", DetailedVersionEntry{"http://host/b.img", true}},
                                         {"3.0.0", PlainVersionEntry{"ftp://host/c.img"}},
                                         {"4.0.0", PlainVersionEntry{"HTTPS://host/d.img"}},
                                         {"5.0.0", PlainVersionEntry{"   "}}}));
    ASSERT_TRUE(versions.has_value());
    const std::vector<RemoteVersion> expected = {{"2.0.0", "http://host/b.img", true},
                                                 {"1.0.0", "https://host/a.img", false}};
    EXPECT_EQ(*versions, expected);

    // A document in which no entry survives fails with a parse error rather than answering an
    // empty list; the empty document checked below fails the same way.
    for (const auto& url : {"ftp://host/a.img", "", "  ", "HTTP://host/a.img"}) {
        SCOPED_TRACE(url);
        auto none = versions_from_document(document({{"1.0.0", PlainVersionEntry{url}}}));
        ASSERT_FALSE(none.has_value());
        EXPECT_EQ(none.error().display_text(), "Could not parse system output: versions.yaml does "
                                               "not contain valid pelmor versions");
    }
    EXPECT_FALSE(versions_from_document(document({})).has_value());
}

TEST(VersionCatalogue, CatalogueAddressIsTheBuildSetting) {
    EXPECT_EQ(catalogue_url(),
              std::string("https://catalogue.pelmor.invalid/download/versions.yaml"));
    EXPECT_TRUE(is_http_url("https://a"));
    EXPECT_TRUE(is_http_url("http://a"));
    EXPECT_FALSE(is_http_url("HTTPS://a"));
    EXPECT_FALSE(is_http_url(" https://a"));
    EXPECT_FALSE(is_http_url("https:/a"));
}

constexpr std::string_view kGoodCatalogue = "pelmor:\n  1.0.0: https://host/one.img\n"
                                            "  1.1.0:\n    url: https://host/two.img\n"
                                            "    requiresAuth: true\n";
// 1.1.0 comes first as the higher version, and only the detailed entry asks for authentication.
const std::vector<RemoteVersion> kGoodVersions = {{"1.1.0", "https://host/two.img", true},
                                                  {"1.0.0", "https://host/one.img", false}};

// A catalogue server on loopback that answers `status` with `body`.
struct CatalogueServer {
    // Counts the requests the server received, so a test can check that one fetch sends exactly
    // one request.
    std::atomic<int> requests{0};
    std::mutex mutex;
    // Holds the HTTP version of the last request. The handler writes it on a server thread, so
    // reads must take the mutex.
    std::string seen_version;
    LoopbackServer loopback;

    CatalogueServer(int status, std::string body) {
        // The handler captures this, so the server object must stay where it was built while the
        // server runs; status and body are captured by value.
        loopback.server().Get(
            "/download/versions.yaml",
            [this, status, body](const httplib::Request& request, httplib::Response& response) {
                {
                    std::lock_guard lock(mutex);
                    seen_version = request.version;
                }
                ++requests;
                response.status = status;
                response.set_content(body, "application/yaml");
            });
        loopback.start();
    }

    CatalogueSettings settings() const {
        // No development locations are given, so a failing fetch here never falls back to a local
        // file.
        return CatalogueSettings{loopback.url("/download/versions.yaml"), HttpClientOptions{},
                                 std::nullopt};
    }
};

TEST(FetchVersions, AnswersTheServersCatalogue) {
    CatalogueServer server(200, std::string(kGoodCatalogue));
    auto versions = fetch_versions(server.settings());
    ASSERT_TRUE(versions.has_value()) << versions.error();
    EXPECT_EQ(*versions, kGoodVersions);
    // A count of exactly one shows the client sent no second request for a single fetch.
    EXPECT_EQ(server.requests.load(), 1);
    std::lock_guard lock(server.mutex);
    EXPECT_EQ(server.seen_version, "HTTP/1.1");
}

TEST(FetchVersions, FailuresCarryTheirTexts) {
    // An empty error marks a case that must succeed: a status of 299 with a good body is accepted
    // like 200. A 302 without a Location header is reported with its reason phrase instead of
    // being followed, and an unknown status such as 599 is named <unknown status code>.
    const struct {
        int status;
        std::string body;
        std::string error;
    } cases[] = {
        {404, "gone", "Network error: failed to fetch versions: HTTP 404 Not Found"},
        {500, "", "Network error: failed to fetch versions: HTTP 500 Internal Server Error"},
        {299, std::string(kGoodCatalogue), ""},
        {302, "", "Network error: failed to fetch versions: HTTP 302 Found"}, // no Location
        {599, "", "Network error: failed to fetch versions: HTTP 599 <unknown status code>"},
        {200, "pelmor: [",
         "Could not parse system output: invalid versions.yaml: did not find expected node "
         "content at line 2 column 1, while parsing a flow node at line 2 column 1"},
        {200, "pelmor:\n  a: ftp://x\n",
         "Could not parse system output: versions.yaml does not contain valid pelmor versions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        CatalogueServer server(c.status, c.body);
        auto versions = fetch_versions(server.settings());
        if (c.error.empty()) {
            EXPECT_TRUE(versions.has_value());
            continue;
        }
        ASSERT_FALSE(versions.has_value());
        EXPECT_EQ(versions.error().display_text(), c.error);
    }
}

TEST(FetchVersions, ACatalogueLargerThanTheLimitIsNotRead) {
    // A body that states a length past the limit, and one without a length that never ends
    // (up to 256 MiB, should the client read on): both fail, and the endless one is not read much
    // past the limit.
    std::atomic<std::uint64_t> sent{0};
    LoopbackServer loopback;
    loopback.server().Get("/stated", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(kCatalogueMaxBytes + 1, '#'), "application/yaml");
    });
    loopback.server().Get("/endless", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/yaml", [&](std::size_t, httplib::DataSink& sink) {
                // Each chunk is 65,536 bytes (a #, then 65,534 x's, then a line feed), so a client
                // that read the whole body would still find only a comment.
                static const std::string kComment = "#" + std::string(64 * 1024 - 2, 'x') + "\n";
                // After 256 MiB the provider ends the body, so a client that never stops reading
                // still reaches an end.
                if (sent >= 256u * 1024 * 1024) {
                    sink.done();
                    return true;
                }
                sent += kComment.size();
                return sink.write(kComment.data(), kComment.size());
            });
    });
    loopback.start();
    for (const char* path : {"/stated", "/endless"}) {
        SCOPED_TRACE(path);
        auto versions = fetch_versions(
            CatalogueSettings{loopback.url(path), HttpClientOptions{}, std::nullopt});
        ASSERT_FALSE(versions.has_value());
        // The stated length and the endless body give the same error, and it names the 2 MiB
        // limit.
        EXPECT_EQ(versions.error().display_text(),
                  "Could not parse system output: invalid versions.yaml: the document is larger "
                  "than 2 MiB");
    }
    // What the sockets' buffers took in on top of the limit, and no more.
    EXPECT_LT(sent.load(), kCatalogueMaxBytes + 32u * 1024 * 1024);
}

TEST(FetchVersions, HttpsAcceptsOnlyCertificatesOfTheTrustedRoots) {
    LoopbackServer server = LoopbackServer::https();
    server.server().Get("/download/versions.yaml",
                        [](const httplib::Request&, httplib::Response& response) {
                            response.set_content(std::string(kGoodCatalogue), "application/yaml");
                        });
    server.start();

    // The test's own root, handed to the client, is accepted (for the address and for the name).
    for (const std::string& url :
         {server.url("/download/versions.yaml"),
          "https://localhost:" + std::to_string(server.port()) + "/download/versions.yaml"}) {
        SCOPED_TRACE(url);
        HttpClientOptions trusting;
        // The test root PEM is handed to the client; both the IP address form and the localhost
        // name must pass verification with it.
        trusting.root_certificates = read_text_file(catalogue_fixture("test_root.pem"));
        auto versions = fetch_versions(CatalogueSettings{url, trusting, std::nullopt});
        ASSERT_TRUE(versions.has_value()) << versions.error();
        EXPECT_EQ(*versions, kGoodVersions);
    }

    // The built-in roots refuse it, and so they do when OpenSSL's own default-path variables name
    // the test root: the system's stores are never read.
    ::setenv("SSL_CERT_FILE", catalogue_fixture("test_root.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", catalogue_fixture("").c_str(), 1);
    auto refused = fetch_versions(CatalogueSettings{server.url("/download/versions.yaml"),
                                                    HttpClientOptions{}, std::nullopt});
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    // The variables are unset before any assertion, so a failed assertion cannot leave them set
    // for later tests.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), CommandError::Kind::Network);
    // The error text, which is printed on failure, must mention a certificate; this shows the
    // refusal came from verification and not from the connection.
    EXPECT_NE(refused.error().text().find("certificate"), std::string::npos)
        << refused.error().text();

    // A certificate for another name is refused even with the right root.
    HttpClientOptions trusting;
    trusting.root_certificates = read_text_file(catalogue_fixture("test_root.pem"));
    server.server().Get("/x", [](const httplib::Request&, httplib::Response&) {});
    auto wrong_name = fetch_versions(CatalogueSettings{
        "https://127.0.0.2:" + std::to_string(server.port()) + "/download/versions.yaml", trusting,
        std::nullopt});
    EXPECT_FALSE(wrong_name.has_value());
}

// The good catalogue followed by a comment that makes it `size` bytes long.
std::string padded_catalogue(std::size_t size) {
    // The result is exactly size bytes: the catalogue, a #, x's up to size - 1, and a line feed.
    // size must be at least the catalogue's length plus two, or resize would cut into the
    // catalogue.
    std::string text(kGoodCatalogue);
    text += "#";
    text.resize(size - 1, 'x');
    return text + "\n";
}

// The development fall-back: an executable under a "target" folder reads a local versions.yaml
// when the fetch fails with a network error.
class DevFallback : public testing::Test {
protected:
    ScratchDir scratch;
    // The working folder, the program's folder two levels under a target folder, and a separate
    // build root: the three places the fall-back looks in.
    std::filesystem::path current = scratch.path() / "work";
    std::filesystem::path program_folder = scratch.path() / "build" / "target" / "debug";
    std::filesystem::path build_root = scratch.path() / "root";

    void SetUp() override {
        for (const auto& folder : {current, program_folder, build_root})
            std::filesystem::create_directories(folder);
    }

    DevCatalogueLocations locations(std::filesystem::path program) const {
        return DevCatalogueLocations{std::move(program), current, build_root};
    }

    // Settings whose fetch fails with a refused connection (a port nothing listens on).
    CatalogueSettings unreachable(DevCatalogueLocations where) const {
        // The development locations are passed along, so only the failed fetch decides whether
        // they are used.
        return CatalogueSettings{"http://127.0.0.1:9/download/versions.yaml", HttpClientOptions{},
                                 std::move(where)};
    }
};

TEST_F(DevFallback, FirstLocalFileAnswersANetworkFailure) {
    const std::filesystem::path program = program_folder / "pelmor-zodizer";
    // Each case lists the files to write and whether the fetch then answers kGoodVersions. A
    // broken or oversized first file ends the search with the network error. A folder named
    // versions.yaml is not a file, so the search goes on to the build root.
    const struct {
        const char* what;
        std::vector<std::pair<std::filesystem::path, std::string>> files;
        bool falls_back;
    } cases[] = {
        {"current folder", {{current / "versions.yaml", std::string(kGoodCatalogue)}}, true},
        {"program folder", {{program_folder / "versions.yaml", std::string(kGoodCatalogue)}}, true},
        {"build root", {{build_root / "versions.yaml", std::string(kGoodCatalogue)}}, true},
        // Only the first file found is tried, even when it is broken and a later one is good.
        {"broken first",
         {{current / "versions.yaml", "pelmor: ["},
          {program_folder / "versions.yaml", std::string(kGoodCatalogue)}},
         false},
        {"no usable version", {{current / "versions.yaml", "pelmor:\n  a: ftp://x\n"}}, false},
        // A file as large as the limit is read; a larger one is not, and nothing else is tried.
        {"at the size limit",
         {{current / "versions.yaml", padded_catalogue(kCatalogueMaxBytes)}},
         true},
        {"past the size limit",
         {{current / "versions.yaml", padded_catalogue(kCatalogueMaxBytes + 1)},
          {build_root / "versions.yaml", std::string(kGoodCatalogue)}},
         false},
        {"a folder is no file",
         {{current / "versions.yaml" / "inner", std::string(kGoodCatalogue)},
          {build_root / "versions.yaml", std::string(kGoodCatalogue)}},
         true},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts with no versions.yaml in any of the three folders; remove_all also
        // clears the folder that the "a folder is no file" case leaves behind.
        for (const auto& folder : {current, program_folder, build_root})
            std::filesystem::remove_all(folder / "versions.yaml");
        for (const auto& [path, text] : c.files) {
            std::filesystem::create_directories(path.parent_path());
            write_text_file(path, text);
        }
        auto versions = fetch_versions(unreachable(locations(program)));
        if (c.falls_back) {
            ASSERT_TRUE(versions.has_value()) << versions.error();
            EXPECT_EQ(*versions, kGoodVersions);
        } else {
            ASSERT_FALSE(versions.has_value());
            // When the local file cannot be used, the answer keeps the fetch's Network kind rather
            // than the file's parse error.
            EXPECT_EQ(versions.error().kind(), CommandError::Kind::Network);
        }
    }
}

TEST_F(DevFallback, OnlyADevelopmentBuildFallsBack) {
    // One good local file serves every case, so only the program path decides the outcome.
    write_text_file(current / "versions.yaml", kGoodCatalogue);
    // Only the path with a folder named exactly target above the program falls back. targets,
    // Target, my-target and bin do not, so the match is on the whole name, case included.
    const struct {
        std::filesystem::path program;
        bool falls_back;
    } cases[] = {
        {program_folder / "pelmor-zodizer", true},
        {scratch.path() / "targets" / "pelmor-zodizer", false},
        {scratch.path() / "Target" / "pelmor-zodizer", false},
        {scratch.path() / "my-target" / "pelmor-zodizer", false},
        {scratch.path() / "bin" / "pelmor-zodizer", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.string());
        EXPECT_EQ(fetch_versions(unreachable(locations(c.program))).has_value(), c.falls_back);
    }
    // Without an executable path there is no fall-back at all.
    EXPECT_FALSE(
        fetch_versions(unreachable(DevCatalogueLocations{std::nullopt, current, build_root}))
            .has_value());
}

TEST_F(DevFallback, StatusFailuresFallBackDecodingFailuresDoNot) {
    write_text_file(current / "versions.yaml", kGoodCatalogue);
    const DevCatalogueLocations where = locations(program_folder / "pelmor-zodizer");

    // A 404 is a network failure, so the fetch falls back to the local file.
    CatalogueServer missing(404, "");
    CatalogueSettings settings = missing.settings();
    settings.dev_locations = where;
    auto versions = fetch_versions(settings);
    ASSERT_TRUE(versions.has_value()) << versions.error();
    EXPECT_EQ(*versions, kGoodVersions);

    // A body that arrives but does not decode is answered with its parse error and no fall-back;
    // the value 5 after "pelmor: " sits at column 9.
    CatalogueServer broken(200, "pelmor: 5");
    settings = broken.settings();
    settings.dev_locations = where;
    versions = fetch_versions(settings);
    ASSERT_FALSE(versions.has_value());
    EXPECT_EQ(versions.error().display_text(),
              "Could not parse system output: invalid versions.yaml: invalid type: integer `5`, "
              "expected a map at line 1 column 9");
}

} // namespace
} // namespace pelmor
