#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each invalid sequence by U+FFFD (the maximal-subpart rule,
// so one bad byte gives one replacement character).
std::string utf8_lossy(std::string_view bytes);

// The byte length of the first character of a non-empty UTF-8 text, as `utf8_lossy` reads it: a
// well-formed sequence's length, or for an invalid one the length of the bytes that one U+FFFD
// replaces. So C0, C1, F5 to FF and a stray continuation byte are one character each, and a lead
// byte cut short counts with the continuation bytes that follow it.
std::size_t utf8_character_length(std::string_view text);

// Removes Unicode white space (White_Space property) at both ends of a UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// An unsigned decimal number below 2^64, with an optional leading "+" and nothing else around it.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// Lower-cases ASCII letters only; every other byte is kept.
std::string ascii_lowercase(std::string_view text);
constexpr char ascii_lowercase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII character classes; every byte of 0x80 and above is in none of them.
constexpr bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_ascii_hex_digit(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_ascii_alphanumeric(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Decodes every "%XX" with two hexadecimal digits into its byte; a "%" without them stays as it
// is.
std::string percent_decode(std::string_view text);

} // namespace pelmor
