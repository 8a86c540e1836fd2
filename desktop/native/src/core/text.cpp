/*
 * Byte-level UTF-8 and ASCII text helpers. All UTF-8 work goes through decode_one, which checks
 * one sequence against the well-formed byte ranges. It reports either the code point and length,
 * or how many bytes one replacement character covers. Validation, lossy conversion, character
 * length and trimming each loop over it. Percent decoding, lower-casing and decimal parsing are
 * plain byte scans.
 */
#include "core/text.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

namespace pelmor {

namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Decodes the sequence at the start of `bytes`. On failure gives the length of the maximal
// subpart of a well-formed sequence (at least 1), which is replaced as a whole.
std::optional<Decoded> decode_one(std::string_view bytes, std::size_t& bad_length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    bad_length = 1;
    if (lead < 0x80)
        return Decoded{lead, 1};
    std::size_t length;
    char32_t code_point;
    // Only the second byte's range narrows, for leads E0, ED, F0 and F4, which rules out overlong
    // forms, surrogates and code points above U+10FFFF; e.g. E0 80 80 fails at its second byte
    // with bad_length 1.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size())
            return std::nullopt;
        const unsigned char next = byte(i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (next < lo || next > hi)
            return std::nullopt;
        code_point = (code_point << 6) | (next & 0x3F);
        // Counts the bytes accepted so far, so a sequence cut short by the end or by a bad byte is
        // replaced together with its good continuation bytes: E2 82 41 gives bad_length 2, then 41
        // is read on its own.
        bad_length = i + 1;
    }
    return Decoded{code_point, length};
}

bool is_unicode_whitespace(char32_t c) {
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        // The spaces U+2000 to U+200A.
        return c >= 0x2000 && c <= 0x200A;
    }
}

} // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t bad = 0;
    while (!bytes.empty()) {
        auto decoded = decode_one(bytes, bad);
        if (!decoded)
            return false;
        bytes.remove_prefix(decoded->length);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t bad = 0;
    while (!bytes.empty()) {
        if (auto decoded = decode_one(bytes, bad)) {
            text.append(bytes.substr(0, decoded->length));
            bytes.remove_prefix(decoded->length);
        } else {
            text.append("\xEF\xBF\xBD");
            // bad is at least 1, so the loop always advances.
            bytes.remove_prefix(bad);
        }
    }
    return text;
}

std::size_t utf8_character_length(std::string_view text) {
    std::size_t bad = 0;
    if (auto decoded = decode_one(text, bad))
        return decoded->length;
    return bad;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t bad = 0;
    // Leading white space.
    while (!text.empty()) {
        auto decoded = decode_one(text, bad);
        if (!decoded || !is_unicode_whitespace(decoded->code_point))
            break;
        text.remove_prefix(decoded->length);
    }
    // Trailing white space: step back over continuation bytes to the start of the last sequence.
    while (!text.empty()) {
        // Steps back over at most three continuation bytes, the most a four-byte sequence carries.
        // When the tail found is not exactly one white-space character, e.g. a stray continuation
        // byte, trimming stops there.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto tail = text.substr(start);
        auto decoded = decode_one(tail, bad);
        if (!decoded || decoded->length != tail.size() ||
            !is_unicode_whitespace(decoded->code_point))
            break;
        text.remove_suffix(tail.size());
    }
    return text;
}

std::string percent_decode(std::string_view text) {
    const auto hex_value = [](char c) {
        return is_ascii_digit(c) ? c - '0' : ascii_lowercase(c) - 'a' + 10;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist, so a "%4" at the end is kept. Decoded bytes are not read again:
        // "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
            is_ascii_hex_digit(text[i + 2])) {
            // hex_value is only called on hex digits, as checked above; 'F' is lower-cased to 'f'
            // and gives 15.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string ascii_lowercase(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered)
        c = ascii_lowercase(c);
    return lowered;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    // Only digits may follow the one optional "+", so "", "++1" and " 1" fail.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint64_t value = 0;
    // Values of 2^64 and above, such as "18446744073709551616", fail here with
    // result_out_of_range.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace pelmor
