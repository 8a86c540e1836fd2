/*
 * Checks JSON record handling: the decoders for StartFlashRequest with its TargetIdentity,
 * DownloadVersionRequest with an optional BasicAuthConfig, and lists of downloads; write_json for
 * the result records; decimal_text and narrow_to_float for Wi-Fi band values; and
 * read_wifi_network_rows, which reads scan rows straight from text. Each decoder accepts a record
 * as a keyed object or as a positional array and reports failures as fixed message strings that
 * the tests compare word for word. decode_failure turns any decoder's result into that one string
 * so a single table can cover all four decoders.
 */
#include "core/json_decode.hpp"
#include "core/records.hpp"
#include "result_matchers.hpp"
#include "wifi/scan_rows.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace pelmor {
namespace {

using test_support::IsOk;

using nlohmann::json;

// The decoder's message, or "<decoded>" when the value was read.
template <auto Decode>
std::string decode_failure(const char* text) {
    // json::parse throws on malformed text, so every input given here must be valid JSON; only the
    // decoder's own failures become strings. Decode is a template argument, so each decoder gets
    // its own plain function.
    auto decoded = Decode(json::parse(text));
    return decoded ? std::string("<decoded>") : decoded.error();
}

TEST(Records, StartFlashRequestReadsObjectAndArrayForms) {
    // The identity of the confirmed disk; in the inputs below its fields read as displayName,
    // sizeBytes, storageKind and arrival.
    const TargetIdentity card{"SD Card Reader (/dev/disk6)", 31914983424, StorageKind::sdCard, 7};
    // An absent bssid is the empty optional, which a missing key and null both decode to.
    const StartFlashRequest without_bssid{"/img/pelmor-1.img", "disk6", "Home", "secret", {}, card};
    const StartFlashRequest with_bssid{"/img/pelmor-1.img", "disk6", "Home", "secret",
                                       "aa:bb:cc:dd:ee:ff", card};
    struct Case {
        const char* input;
        StartFlashRequest expected;
    };
    // The outer record and its targetIdentity each take object or array form independently, as the
    // last case pairs an array with an object identity. In the third case BSSID differs only in
    // case and so leaves bssid empty, and device inside targetIdentity is skipped because the
    // identity has no such field.
    const Case cases[] = {
        {R"j({"imagePath":"/img/pelmor-1.img","targetDevice":"disk6","ssid":"Home",
             "password":"secret","targetIdentity":{"displayName":"SD Card Reader (/dev/disk6)",
             "sizeBytes":31914983424,"storageKind":"sdCard","arrival":7}})j",
         without_bssid},
        {R"j({"imagePath":"/img/pelmor-1.img","targetDevice":"disk6","ssid":"Home",
             "password":"secret","bssid":null,"targetIdentity":["SD Card Reader (/dev/disk6)",
             31914983424,"sdCard",7]})j",
         without_bssid},
        // Unknown keys are skipped whatever they hold, also one that differs only in case.
        {R"j({"imagePath":"/img/pelmor-1.img","targetDevice":"disk6","ssid":"Home",
             "password":"secret","BSSID":"x","extra":{"imagePath":5},"other":[1,2],
             "targetIdentity":{"displayName":"SD Card Reader (/dev/disk6)","device":"disk9",
             "sizeBytes":31914983424,"storageKind":"sdCard","arrival":7}})j",
         without_bssid},
        {R"j({"imagePath":"/img/pelmor-1.img","targetDevice":"disk6","ssid":"Home",
             "password":"secret","bssid":"aa:bb:cc:dd:ee:ff","targetIdentity":
             {"displayName":"SD Card Reader (/dev/disk6)","sizeBytes":31914983424,
             "storageKind":"sdCard","arrival":7}})j",
         with_bssid},
        {R"j(["/img/pelmor-1.img","disk6","Home","secret",null,
             ["SD Card Reader (/dev/disk6)",31914983424,"sdCard",7]])j",
         without_bssid},
        {R"j(["/img/pelmor-1.img","disk6","Home","secret","aa:bb:cc:dd:ee:ff",
             {"displayName":"SD Card Reader (/dev/disk6)","sizeBytes":31914983424,
             "storageKind":"sdCard","arrival":7}])j",
         with_bssid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto decoded = decode_start_flash_request(json::parse(c.input));
        ASSERT_THAT(decoded, IsOk());
        EXPECT_EQ(*decoded, c.expected);
    }
    // Every storage kind reads by its name, and the largest size is kept whole.
    for (const StorageKind kind :
         {StorageKind::sdCard, StorageKind::likelySdCard, StorageKind::mmcCard,
          StorageKind::usbStorage, StorageKind::otherStorage}) {
        // A six-element array: both u64 fields at their maximum, 18446744073709551615, must
        // survive decoding exactly, and storage_kind_name must give the very name the decoder
        // reads.
        const json input = {"i",
                            "d",
                            "s",
                            "p",
                            nullptr,
                            {"n", std::numeric_limits<std::uint64_t>::max(),
                             std::string(storage_kind_name(kind)),
                             std::numeric_limits<std::uint64_t>::max()}};
        const auto decoded = decode_start_flash_request(input);
        ASSERT_THAT(decoded, IsOk());
        EXPECT_EQ(decoded->targetIdentity,
                  (TargetIdentity{"n", std::numeric_limits<std::uint64_t>::max(), kind,
                                  std::numeric_limits<std::uint64_t>::max()}));
    }
}

TEST(Records, DownloadRequestsReadWithAndWithoutAuth) {
    const DownloadVersionRequest plain{"1.4.0", "https://example.test/a.img", {}};
    const DownloadVersionRequest authed{"1.4.0", "https://example.test/a.img",
                                        BasicAuthConfig{"user", "pass"}};
    struct Case {
        const char* input;
        DownloadVersionRequest expected;
    };
    // auth may be missing, null, an object or a two-element array, and the unknown realm key is
    // skipped; in array form the third element must be present, null for none.
    const Case cases[] = {
        {R"({"versionName":"1.4.0","url":"https://example.test/a.img"})", plain},
        {R"({"versionName":"1.4.0","url":"https://example.test/a.img","auth":null})", plain},
        {R"(["1.4.0","https://example.test/a.img",null])", plain},
        {R"({"versionName":"1.4.0","url":"https://example.test/a.img",
             "auth":{"username":"user","password":"pass","realm":1}})",
         authed},
        {R"(["1.4.0","https://example.test/a.img",["user","pass"]])", authed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto decoded = decode_download_version_request(json::parse(c.input));
        ASSERT_THAT(decoded, IsOk());
        EXPECT_EQ(*decoded, c.expected);
    }

    // An empty list decodes to an empty vector, not a failure.
    const auto empty = decode_download_version_requests(json::array());
    ASSERT_THAT(empty, IsOk());
    EXPECT_TRUE(empty->empty());

    // Elements may mix object and array forms within one list.
    const auto list = decode_download_version_requests(json::parse(
        R"([{"versionName":"1.4.0","url":"https://example.test/a.img"},
            ["1.4.0","https://example.test/a.img",{"username":"user","password":"pass"}]])"));
    ASSERT_THAT(list, IsOk());
    EXPECT_EQ(*list, (std::vector<DownloadVersionRequest>{plain, authed}));
}

// Nested records are read when their key is met: a targetIdentity lacking storageKind reports
// that, although imagePath and the other outer fields are missing too.
TEST(Records, DecodingFailureMessages) {
    using Decoder = std::string (*)(const char*);
    // Each instantiation is a distinct function, so a plain pointer can stand for any decoder in
    // the table.
    constexpr Decoder flash = decode_failure<decode_start_flash_request>;
    // Download failures also cover a nested auth, whose own errors come out unchanged; in
    // {"auth":"u:p","url":5} auth sorts before url, so its error wins.
    constexpr Decoder download = decode_failure<decode_download_version_request>;
    // The auth decoder is given the object form, the array form and a plain string; a string such
    // as "u:p" is a type error, not a username and password.
    constexpr Decoder auth = decode_failure<decode_basic_auth_config>;
    // The list decoder takes only an array and stops at the first element that fails: in
    // [{"versionName":"v"},{"url":1}] the first element's missing url is what is reported.
    constexpr Decoder requests = decode_failure<decode_download_version_requests>;
    // Each case names the decoder, its input text and the exact message expected.
    struct Case {
        Decoder decode;
        const char* input;
        // Messages follow fixed shapes; for arrays, 4 or 5 elements of a StartFlashRequest report
        // the six expected, since bssid must be there as null when absent, while 7 asks for fewer.
        const char* message;
    };
    // Keys sort first because nlohmann::json keeps object keys in sorted order, so in
    // {"targetDevice":1,"bssid":false} bssid is read before targetDevice. Names match exactly:
    // ImagePath counts as an unknown key, leaving imagePath missing.
    const Case cases[] = {
        // Missing fields are checked in field order once every present key was read.
        {flash, R"({"imagePath":"a","targetDevice":"d","ssid":"s"})", "missing field `password`"},
        {flash, R"({"targetDevice":"d","password":"p"})", "missing field `imagePath`"},
        {flash, R"({"ImagePath":"a","targetDevice":"d","ssid":"s","password":"p"})",
         "missing field `imagePath`"},
        // Of two failing values the key that sorts first wins, before any missing field.
        {flash, R"({"ssid":true,"imagePath":5})", "invalid type: integer `5`, expected a string"},
        {flash, R"({"targetDevice":1,"bssid":false})",
         "invalid type: boolean `false`, expected a string"},
        {flash, R"({"imagePath":[],"targetDevice":"d","ssid":"s","password":"p"})",
         "invalid type: sequence, expected a string"},
        {flash, R"({"imagePath":"a","targetDevice":"d","ssid":"s","password":"p","bssid":{}})",
         "invalid type: map, expected a string"},
        {flash, R"({"imagePath":null})", "invalid type: null, expected a string"},
        {flash, R"(["a","d","s","p"])",
         "invalid length 4, expected struct StartFlashRequest with 6 elements"},
        {flash, R"(["a","d","s","p",null])",
         "invalid length 5, expected struct StartFlashRequest with 6 elements"},
        {flash, R"(["a","d","s","p",null,["n",1,"sdCard",1],1])",
         "invalid length 7, expected fewer elements in array"},
        // The confirmed disk's identity is required, and read by its own rules.
        {flash, R"({"imagePath":"a","targetDevice":"d","ssid":"s","password":"p"})",
         "missing field `targetIdentity`"},
        {flash, R"({"imagePath":"a","targetDevice":"d","ssid":"s","password":"p",
                    "targetIdentity":null})",
         "invalid type: null, expected struct TargetIdentity"},
        {flash, R"({"targetIdentity":{"displayName":"n","sizeBytes":1}})",
         "missing field `storageKind`"},
        {flash, R"({"targetIdentity":["n",1]})",
         "invalid length 2, expected struct TargetIdentity with 4 elements"},
        // The arrival, which tells two cards of one model apart, is required as well.
        {flash, R"({"targetIdentity":{"displayName":"n","sizeBytes":1,"storageKind":"sdCard"}})",
         "missing field `arrival`"},
        {flash, R"({"targetIdentity":["n",1,"sdCard"]})",
         "invalid length 3, expected struct TargetIdentity with 4 elements"},
        {flash, R"({"targetIdentity":["n",1,"sdCard",-2]})",
         "invalid value: integer `-2`, expected u64"},
        {flash, R"({"targetIdentity":["n",-1,"sdCard"]})",
         "invalid value: integer `-1`, expected u64"},
        {flash, R"({"targetIdentity":["n",1.5,"sdCard"]})",
         "invalid type: floating point `1.5`, expected u64"},
        {flash, R"({"targetIdentity":["n","1","sdCard"]})",
         "invalid type: string \"1\", expected u64"},
        {flash, R"({"targetIdentity":["n",1,"SDCard"]})",
         "unknown variant `SDCard`, expected one of `sdCard`, `likelySdCard`, `mmcCard`, "
         "`usbStorage`, `otherStorage`"},
        {flash, R"({"targetIdentity":["n",1,7]})",
         "invalid type: integer `7`, expected variant identifier"},
        // Elements are read before the length is judged.
        {flash, R"([5])", "invalid type: integer `5`, expected a string"},
        {flash, "null", "invalid type: null, expected struct StartFlashRequest"},
        {flash, R"("disk6")", "invalid type: string \"disk6\", expected struct StartFlashRequest"},
        {flash, "true", "invalid type: boolean `true`, expected struct StartFlashRequest"},
        {flash, "-7", "invalid type: integer `-7`, expected struct StartFlashRequest"},
        {flash, "18446744073709551615",
         "invalid type: integer `18446744073709551615`, expected struct StartFlashRequest"},
        {flash, "1.5", "invalid type: floating point `1.5`, expected struct StartFlashRequest"},
        {flash, "3.0", "invalid type: floating point `3.0`, expected struct StartFlashRequest"},
        {flash, "-0.0", "invalid type: floating point `-0.0`, expected struct StartFlashRequest"},
        {flash, "1e20",
         "invalid type: floating point `100000000000000000000.0`, expected struct "
         "StartFlashRequest"},
        {flash, "2.5e-7",
         "invalid type: floating point `0.00000025`, expected struct StartFlashRequest"},
        {flash, "0.1", "invalid type: floating point `0.1`, expected struct StartFlashRequest"},
        {auth, R"({"username":"u"})", "missing field `password`"},
        {auth, "[]", "invalid length 0, expected struct BasicAuthConfig with 2 elements"},
        {auth, R"("u:p")", "invalid type: string \"u:p\", expected struct BasicAuthConfig"},
        {download, R"({"versionName":"v","url":"u","auth":{"username":"u"}})",
         "missing field `password`"},
        {download, R"({"versionName":"v","url":"u","auth":[]})",
         "invalid length 0, expected struct BasicAuthConfig with 2 elements"},
        {download, R"({"auth":"u:p","url":5})",
         "invalid type: string \"u:p\", expected struct BasicAuthConfig"},
        {download, R"(["v","u"])",
         "invalid length 2, expected struct DownloadVersionRequest with 3 elements"},
        {download, R"({"url":"u"})", "missing field `versionName`"},
        {requests, R"({"versionName":"v","url":"u"})", "invalid type: map, expected a sequence"},
        {requests, "null", "invalid type: null, expected a sequence"},
        {requests, R"([{"versionName":"v","url":"u"},5])",
         "invalid type: integer `5`, expected struct DownloadVersionRequest"},
        {requests, R"([{"versionName":"v"},{"url":1}])", "missing field `url`"},
    };
    // Negative integers where a u64 is wanted are invalid values, while floats and strings are
    // invalid types; in ["n",-1,"sdCard"] the -1 fails before the short length of 3 is judged.
    // Variants match exact case, so SDCard is unknown.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Top-level scalars name their JSON type, and floats are shown as plain decimals that keep
        // a .0: 1e20 reads 100000000000000000000.0 and 2.5e-7 reads 0.00000025, never in exponent
        // form.
        EXPECT_EQ(c.decode(c.input), c.message);
    }
}

TEST(Records, WritesResultRecords) {
    struct Case {
        // Each record is written while the table is built, so a throwing write_json fails the
        // whole test rather than one case.
        std::string written;
        const char* expected;
    };
    // write_json writes keys in the record's field order rather than sorted, wifiFilePath before
    // hotspotMode, an empty optional as null, and u64 values such as 18446744073709551615 in full.
    const Case cases[] = {
        {write_json(StartFlashResult{{}, true}), R"({"wifiFilePath":null,"hotspotMode":true})"},
        {write_json(StartFlashResult{"/Volumes/BOOT/wifi.txt", false}),
         R"({"wifiFilePath":"/Volumes/BOOT/wifi.txt","hotspotMode":false})"},
        {write_json(DownloadVersionResult{"/Users/a/Downloads/pelmor-1.img", true}),
         R"({"imagePath":"/Users/a/Downloads/pelmor-1.img","alreadyDownloaded":true})"},
        {write_json(CachedPelmorVersions{{"1.4.0", "1.3.2"}, {}}),
         R"({"downloadedVersions":["1.4.0","1.3.2"],"resumableVersions":[]})"},
        {write_json(std::vector<RemoteVersion>{{"1.4.0", "https://x.test/a.img", false},
                                               {"beta", "https://x.test/b.img", true}}),
         R"([{"versionName":"1.4.0","url":"https://x.test/a.img","requiresAuth":false},)"
         R"({"versionName":"beta","url":"https://x.test/b.img","requiresAuth":true}])"},
        {write_json(std::vector<RemoteVersion>{}), "[]"},
        {write_json(std::vector<FlashTarget>{
             {"disk2", "SD Card Reader", 31914983424ULL, StorageKind::sdCard, 3},
             {"disk3", "Card", 1, StorageKind::likelySdCard, 4},
             {"disk4", "MMC", 0, StorageKind::mmcCard, 5},
             {"disk5", "USB Stick", 18446744073709551615ULL, StorageKind::usbStorage,
              18446744073709551615ULL},
             {"disk6", "Other", 2, StorageKind::otherStorage, 0}}),
         R"([{"device":"disk2","displayName":"SD Card Reader","sizeBytes":31914983424,)"
         R"("storageKind":"sdCard","arrival":3},)"
         R"({"device":"disk3","displayName":"Card","sizeBytes":1,"storageKind":"likelySdCard",)"
         R"("arrival":4},)"
         R"({"device":"disk4","displayName":"MMC","sizeBytes":0,"storageKind":"mmcCard",)"
         R"("arrival":5},)"
         R"({"device":"disk5","displayName":"USB Stick","sizeBytes":18446744073709551615,)"
         R"("storageKind":"usbStorage","arrival":18446744073709551615},)"
         R"({"device":"disk6","displayName":"Other","sizeBytes":2,"storageKind":"otherStorage",)"
         R"("arrival":0}])"},
        {write_json(std::vector<FlashTarget>{}), "[]"},
        {write_json(WifiScanResult{{}, {}}), R"({"networks":[],"connectedSsid":null})"},
        {write_json(WifiScanResult{{{"Home", -48, "aa:bb:cc:dd:ee:ff", 2.4F},
                                    {"Bare", {}, {}, {}},
                                    {"Nan", {}, {}, std::numeric_limits<float>::quiet_NaN()},
                                    {"Inf", {}, {}, -std::numeric_limits<float>::infinity()},
                                    {"Five", 0, {}, 5.0F},
                                    {"Odd", 2147483647, {}, 0x1.400016p+3F}},
                                   "Home"}),
         R"({"networks":[)"
         R"({"ssid":"Home","signalDbm":-48,"bssid":"aa:bb:cc:dd:ee:ff","bandGhz":2.4},)"
         R"({"ssid":"Bare","signalDbm":null,"bssid":null,"bandGhz":null},)"
         R"({"ssid":"Nan","signalDbm":null,"bssid":null,"bandGhz":null},)"
         R"({"ssid":"Inf","signalDbm":null,"bssid":null,"bandGhz":null},)"
         R"({"ssid":"Five","signalDbm":0,"bssid":null,"bandGhz":5.0},)"
         R"({"ssid":"Odd","signalDbm":2147483647,"bssid":null,"bandGhz":10.0000105}],)"
         R"("connectedSsid":"Home"})"},
        // Standard escapes; other text as it is, bad UTF-8 repaired.
        {write_json(WifiNetwork{"a\"b\\c\n\t\r\b\f\x01\x1f\x7f caf\xc3\xa9 \xff", {}, {}, {}}),
         R"({"ssid":"a\"b\\c\n\t\r\b\f\u0001\u001f)"
         "\x7f caf\xc3\xa9 \xef\xbf\xbd"
         R"(","signalDbm":null,"bssid":null,"bandGhz":null})"},
    };
    // Bands that are NaN or infinite are written as null, the same as an absent band, since JSON
    // has no number for them; 5.0F keeps its .0 and the odd float prints as 10.0000105.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.written, c.expected);
        // json::accept proves that every output, repaired text included, parses as JSON.
        EXPECT_TRUE(json::accept(c.written));
    }
}

TEST(Records, BandTextIsShortestFloatForm) {
    struct Case {
        float value;
        const char* text;
    };
    // decimal_text gives the shortest decimal that reads back to the same float, with no exponent
    // and a .0 on whole numbers; 1e-5F prints 0.00001 and the largest float all 39 digits.
    const Case cases[] = {
        {2.4F, "2.4"},
        {5.0F, "5.0"},
        {0x1.400016p+3F, "10.0000105"},
        {6.0F, "6.0"},
        {0.0F, "0.0"},
        {-2.5F, "-2.5"},
        {1e-5F, "0.00001"},
        {1e10F, "10000000000.0"},
        {3.4028235e38F, "340282350000000000000000000000000000000.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decimal_text(c.value), c.text);
        // std::stof of each text must return the very same float, so the text is exact enough to
        // round-trip.
        EXPECT_EQ(std::stof(c.text), c.value);
    }
}

// In C++ a static_cast of a double outside float's range is undefined, so narrow_to_float must map
// such values to an infinity of the right sign itself.
TEST(Records, NarrowsDoublesToFloatWithoutOverflow) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float largest = std::numeric_limits<float>::max();
    EXPECT_EQ(narrow_to_float(2.4), 2.4F);
    EXPECT_EQ(narrow_to_float(1e300), inf);
    EXPECT_EQ(narrow_to_float(-1e300), -inf);
    // Just above the largest float but nearer to it than to the overflow point.
    EXPECT_EQ(narrow_to_float(static_cast<double>(largest) + 0x1p102), largest);
    // Exactly halfway is a tie, and round-to-even picks 2^128, whose mantissa is even; that is out
    // of range and so infinity.
    EXPECT_EQ(narrow_to_float(static_cast<double>(largest) + 0x1p103), inf);
}

TEST(Records, ReadsWifiNetworkRows) {
    struct Case {
        const char* input;
        std::vector<WifiNetwork> rows;
    };
    // Rows may be objects in any key order with only ssid required, or four-element arrays; 5 is
    // accepted as a float band, both i32 limits are kept, and surrounding whitespace is allowed.
    const Case cases[] = {
        {"[]", {}},
        {" \n\t[ ]\r\n ", {}},
        {R"([{"ssid":"Home","signalDbm":-50,"bssid":"AA:bb:cc:dd:ee:ff","bandGhz":2.4},)"
         R"({"bandGhz":5,"ssid":"Cafe"},)"
         R"(["Lab",-2147483648,null,5.0],)"
         R"(["Top",2147483647,"x",null]])",
         {{"Home", -50, "AA:bb:cc:dd:ee:ff", 2.4F},
          {"Cafe", {}, {}, 5.0F},
          {"Lab", std::numeric_limits<std::int32_t>::min(), {}, 5.0F},
          {"Top", std::numeric_limits<std::int32_t>::max(), "x", {}}}},
        // Unknown keys are skipped whatever they hold, repeated or nested.
        {R"([{"x":{"ssid":5,"a":[1,{"ssid":[]}]},"x":null,"ssid":"A","signalDbm":null,"y":[[]]}])",
         {{"A", {}, {}, {}}}},
        {R"([{"ssid":"Far","bandGhz":1e300}])",
         {{"Far", {}, {}, std::numeric_limits<float>::infinity()}}},
    };
    // Repeated unknown keys, x twice in one row, pass here, while a repeated known key fails in
    // the next test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // A band too large for a float, such as 1e300, becomes infinity, as narrow_to_float gives,
        // rather than a failure.
        const auto rows = read_wifi_network_rows(c.input);
        ASSERT_THAT(rows, IsOk());
        EXPECT_EQ(*rows, c.rows);
    }
}

TEST(Records, WifiNetworkRowFailures) {
    struct Case {
        const char* input;
        const char* message;
    };
    // A known key met twice fails even when both values are valid, as with bssid null twice; i32
    // bounds are exact, 2147483648 being 2^31, and a whole float like -50.0 is still a type error.
    const Case cases[] = {
        // Keys are judged in text order, not sorted order.
        {R"([{"bandGhz":"x","ssid":5}])", "invalid type: string \"x\", expected f32"},
        // A repeated key fails as soon as it is met, before its value is read.
        {R"([{"ssid":"a","ssid":5}])", "duplicate field `ssid`"},
        {R"([{"ssid":"a","bssid":null,"bssid":null}])", "duplicate field `bssid`"},
        {R"([{"signalDbm":-40}])", "missing field `ssid`"},
        {R"([{"ssid":null}])", "invalid type: null, expected a string"},
        {R"([{"ssid":"a","signalDbm":2147483648}])",
         "invalid value: integer `2147483648`, expected i32"},
        {R"([{"ssid":"a","signalDbm":-2147483649}])",
         "invalid value: integer `-2147483649`, expected i32"},
        {R"([{"ssid":"a","signalDbm":-50.0}])",
         "invalid type: floating point `-50.0`, expected i32"},
        {R"([{"ssid":"a","signalDbm":"-50"}])", "invalid type: string \"-50\", expected i32"},
        {R"([{"ssid":"a","bandGhz":[2.4]}])", "invalid type: sequence, expected f32"},
        {R"([{"ssid":{"name":"a"}}])", "invalid type: map, expected a string"},
        {R"([["a",-40,null]])", "invalid length 3, expected struct WifiNetwork with 4 elements"},
        {R"([[]])", "invalid length 0, expected struct WifiNetwork with 4 elements"},
        {R"([["a",-40,null,2.4,{"b":[1]},6]])",
         "invalid length 6, expected fewer elements in array"},
        {R"([[5,-40,null,2.4]])", "invalid type: integer `5`, expected a string"},
        {R"([{"ssid":"a"},7])", "invalid type: integer `7`, expected struct WifiNetwork"},
        {R"({"ssid":"a"})", "invalid type: map, expected a sequence"},
        {"null", "invalid type: null, expected a sequence"},
        {"", "malformed JSON"},
        {"[] x", "malformed JSON"},
        {"[][]", "malformed JSON"},
        {R"([{"ssid":"a"})", "malformed JSON"},
        {"[{\"ssid\":\"\xff\"}]", "malformed JSON"},
        {"CoreWLAN scan error: no interface\n", "malformed JSON"},
    };
    // The last six inputs are not one complete, well-formed JSON value: empty text, trailing text,
    // two arrays, an unclosed array, a raw 0xff byte, or a tool's error line; all give the one
    // message malformed JSON. Unlike write_json, which repairs bad UTF-8, the reader rejects it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto rows = read_wifi_network_rows(c.input);
        ASSERT_FALSE(rows.has_value());
        // As with the request decoders, array rows report a wrong element before a wrong length,
        // and a six-element row asks for fewer elements.
        EXPECT_EQ(rows.error(), c.message);
    }
}

} // namespace
} // namespace pelmor
