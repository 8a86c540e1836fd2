#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// Building blocks for reading records out of JSON values. Every reader reports the first failure
// as a message; nothing here throws.

// The outcome of reading one field: nothing, or the message that ends the reading.
using FieldRead = std::expected<void, std::string>;

// Whether a record's field must be given. A missing optional field holds nothing.
enum class FieldPresence { Required, Optional };

// What a record read from an array with too many elements expected, for invalid_length_message.
inline constexpr std::string_view kFewerElementsExpected = "fewer elements in array";

// How a found value is named in "invalid type" messages: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"text\"", "sequence" or "map".
std::string describe_json_value(const nlohmann::json& value);

// "invalid type: {found}, expected {expected}".
std::string invalid_type_message(const nlohmann::json& found, std::string_view expected);
// "invalid length {length}, expected {expected}".
std::string invalid_length_message(std::size_t length, std::string_view expected);
// "missing field `{name}`".
std::string missing_field_message(std::string_view name);
// "duplicate field `{name}`".
std::string duplicate_field_message(std::string_view name);
// "invalid type: {found}, expected {expected}", for a found value described by its reader.
std::string invalid_type_described(std::string_view found_description, std::string_view expected);
// "invalid args `{key}` for command `{command}`: {reason}", the answer to a call whose argument is
// missing or cannot be decoded.
std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view reason);
// "command {command} missing required key {key}", the reason when the argument is absent.
std::string missing_required_key_message(std::string_view command, std::string_view key);

// The shortest decimal text that reads back as the same value, never in exponent form, with
// ".0" after a whole number ("2.4", "5.0", "0.00025", "-0.0"). Non-finite values give "NaN",
// "inf" or "-inf", which callers writing JSON must not use.
std::string decimal_text(double value);
std::string decimal_text(float value);

// The nearest 32-bit float, infinite beyond the float range (a plain conversion would be
// undefined there).
float narrow_to_float(double value);

// Field readers. A text must be a JSON string; an optional text is null or a string. Expected
// descriptions are "a string" for both.
FieldRead read_field(const nlohmann::json& value, std::string& out);
FieldRead read_field(const nlohmann::json& value, std::optional<std::string>& out);

// An optional signed 32-bit integer: null, or a JSON integer within range. An integer outside it
// gives "invalid value: integer `{}`, expected i32"; any other value the "invalid type" message
// with "i32".
FieldRead read_field(const nlohmann::json& value, std::optional<std::int32_t>& out);

// An unsigned 64-bit integer: a JSON integer of 0 or more. A negative one gives "invalid value:
// integer `{}`, expected u64"; any other value the "invalid type" message with "u64".
FieldRead read_field(const nlohmann::json& value, std::uint64_t& out);

// An optional 32-bit float: null, or any JSON number, narrowed to float. Any other value gives the
// "invalid type" message with "f32".
FieldRead read_field(const nlohmann::json& value, std::optional<float>& out);

} // namespace pelmor
