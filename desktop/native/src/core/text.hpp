#pragma once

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

// Removes Unicode white space (White_Space property) at both ends of a UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// An unsigned decimal number below 2^64, with an optional leading "+" and nothing else around it.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// Lower-cases ASCII letters only; every other byte is kept.
std::string ascii_lowercase(std::string_view text);

} // namespace pelmor
