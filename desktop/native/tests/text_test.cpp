#include "core/text.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

TEST(Text, LossyDecodingReplacesEachInvalidSequenceOnce) {
    struct Case {
        std::string bytes;
        std::string text;
        bool valid;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain", true},
        {"", "", true},
        {"caf\xC3\xA9", "caf\xC3\xA9", true},
        {"\xF0\x9F\x92\xBE disk", "\xF0\x9F\x92\xBE disk", true},
        {"a\xFF"
         "b",
         "a" + r + "b", false},
        {"\xC3", r, false},     // truncated two-byte sequence
        {"\xE2\x82", r, false}, // truncated three-byte sequence: one replacement
        {"\xE2\x82"
         "x",
         r + "x", false},
        {"\xC0\xAF", r + r, false},                 // overlong: each byte replaced
        {"\xED\xA0\x80", r + r + r, false},         // a surrogate is not UTF-8
        {"\xF4\x90\x80\x80", r + r + r + r, false}, // above U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(utf8_lossy(c.bytes), c.text);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    }
}

// Walking a text character by character takes the steps that lossy decoding takes: a byte that
// never begins a sequence (C0, C1, F5 to FF, a continuation byte) is one character of its own.
TEST(Text, CharacterLengthFollowsLossyDecoding) {
    struct Case {
        std::string_view text;
        std::size_t length;
    };
    const Case cases[] = {
        {"a", 1},
        {"\xC3\xB6x", 2},        // ö
        {"\xE3\x80\x80", 3},     // U+3000, white space
        {"\xF0\x9F\x98\x80", 4}, // U+1F600
        {"\x80\x80", 1},         // stray continuation byte
        {"\xC0\x80", 1},         // C0 and C1 never lead
        {"\xC1\xBF", 1},
        {"\xF5\x80\x80\x80", 1}, // beyond U+10FFFF
        {"\xFF", 1},
        {"\xE2\x82", 2},     // cut short by the end of the text
        {"\xE2\x82x", 2},    // cut short by a byte that does not continue it
        {"\xE0\x80\x80", 1}, // over-long form
        {"\xED\xA0\x80", 1}, // surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(utf8_character_length(c.text), c.length);
        // The bytes taken decode to exactly one character: themselves, or one U+FFFD.
        const std::string_view taken = c.text.substr(0, c.length);
        const std::string decoded = utf8_lossy(taken);
        EXPECT_TRUE(decoded == taken || decoded == "\xEF\xBF\xBD") << decoded;
    }
}

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"  disk2 \n", "disk2"},
        {"\t\r\n", ""},
        {"\xC2\xA0"
         "x"
         "\xE3\x80\x80",
         "x"}, // no-break space, ideographic space
        {"\xE2\x80\x83"
         "a b"
         "\xE2\x80\xA8",
         "a b"}, // em space, line separator
        {"\xE2\x80\x8B"
         "x",
         "\xE2\x80\x8B"
         "x"}, // zero-width space is not white space
        {"x\xEF\xBF\xBD", "x\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed);
    }
}

TEST(Text, LowerCasesAsciiOnly) {
    EXPECT_EQ(ascii_lowercase("Pelmor-1.IMG.Zip"), "pelmor-1.img.zip");
    EXPECT_EQ(ascii_lowercase("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
}

} // namespace
} // namespace pelmor
