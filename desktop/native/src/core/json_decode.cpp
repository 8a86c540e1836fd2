/*
 * Turns single JSON values into typed fields and builds the fixed-wording messages that explain a
 * rejection. Each read_field overload inspects the stored type through get_ptr or an is_ check, so
 * a mismatch yields a message rather than a library exception. Each overload writes its out
 * parameter only when the value is accepted. describe_json_value names the offending value inside
 * those messages and relies on decimal_text for floats, which lays out std::to_chars output in
 * plain notation. narrow_to_float settles the out-of-range cases before casting, so the conversion
 * stays defined.
 */
#include "core/json_decode.hpp"

#include "core/try.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

namespace pelmor {

using nlohmann::json;

namespace {

// Lays out the shortest round-trip digits of a finite value in plain decimal notation. The
// digits and exponent come from the scientific form of std::to_chars, which is the shortest one
// that reads back as the same value.
template <class Float>
std::string plain_decimal(Float value) {
    // Non-finite values are settled first because the layout below needs a digit run and an
    // exponent.
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";

    char buffer[64];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    VERIFY(error == std::errc()); // 64 bytes hold every scientific form of a double
    const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));

    std::string text;
    std::size_t position = 0;
    // The sign is copied once and skipped, so the digit loop sees only the mantissa.
    if (scientific.front() == '-') {
        text += '-';
        position = 1;
    }
    const std::size_t exponent_mark = scientific.find('e');
    std::string digits;
    // Drops the point from the mantissa: "2.5e-04" gives digits "25" and exponent text "-04".
    for (std::size_t i = position; i < exponent_mark; ++i) {
        if (scientific[i] != '.')
            digits += scientific[i];
    }
    int exponent = 0;
    const std::string_view exponent_text = scientific.substr(exponent_mark + 1);
    // std::from_chars accepts a leading minus but not a plus, so a '+' is skipped.
    const char* exponent_begin = exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0);
    std::from_chars(exponent_begin, exponent_text.data() + exponent_text.size(), exponent);

    // The value is 0.d1d2...dn times ten to the power `integral`: `integral` digits stand before
    // the decimal point.
    const long integral = static_cast<long>(exponent) + 1;
    const long count = static_cast<long>(digits.size());
    if (integral <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-integral), '0');
        text += digits;
    } else if (integral >= count) {
        text += digits;
        text.append(static_cast<std::size_t>(integral - count), '0');
        text += ".0";
    } else {
        text.append(digits, 0, static_cast<std::size_t>(integral));
        text += '.';
        text.append(digits, static_cast<std::size_t>(integral));
    }
    return text;
}

FieldRead fail(std::string message) {
    return std::unexpected(std::move(message));
}

} // namespace

std::string decimal_text(double value) {
    return plain_decimal(value);
}
std::string decimal_text(float value) {
    return plain_decimal(value);
}

float narrow_to_float(double value) {
    constexpr double largest = std::numeric_limits<float>::max();
    // Halfway between the largest float and the next power of two: from here on a value rounds
    // to infinity (the largest float's last bit is odd, so the tie goes up).
    constexpr double overflow = largest + 0x1p103;
    if (std::isnan(value))
        return std::numeric_limits<float>::quiet_NaN();
    const float sign = value < 0 ? -1.0F : 1.0F;
    // At or beyond the halfway point the result is infinity with the input's sign; for example,
    // -1e39 gives -inf.
    if (std::fabs(value) >= overflow)
        return sign * std::numeric_limits<float>::infinity();
    // Between the largest float and the halfway point the value rounds down to the largest float.
    // It is set explicitly so the cast below only ever sees values in range.
    if (std::fabs(value) > largest)
        return sign * std::numeric_limits<float>::max();
    return static_cast<float>(value);
}

std::string describe_json_value(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
    // A discarded value is described like null.
    case json::value_t::discarded:
        return "null";
    case json::value_t::boolean:
        return *value.get_ptr<const json::boolean_t*>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
        return "integer `" + std::to_string(*value.get_ptr<const json::number_integer_t*>()) + "`";
    case json::value_t::number_unsigned:
        return "integer `" + std::to_string(*value.get_ptr<const json::number_unsigned_t*>()) + "`";
    case json::value_t::number_float:
        return "floating point `" + decimal_text(*value.get_ptr<const json::number_float_t*>()) +
               "`";
    case json::value_t::string:
        // The string is quoted as is, without escaping inner quotes.
        return "string \"" + *value.get_ptr<const json::string_t*>() + "\"";
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    case json::value_t::binary:
        return "byte array";
    }
    return "null";
}

std::string invalid_type_described(std::string_view found_description, std::string_view expected) {
    std::string message = "invalid type: ";
    message += found_description;
    message += ", expected ";
    message += expected;
    return message;
}

std::string invalid_type_message(const json& found, std::string_view expected) {
    return invalid_type_described(describe_json_value(found), expected);
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
    std::string message = "invalid length " + std::to_string(length) + ", expected ";
    message += expected;
    return message;
}

std::string missing_field_message(std::string_view name) {
    std::string message = "missing field `";
    message += name;
    message += '`';
    return message;
}

std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view reason) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += reason;
    return text;
}

std::string missing_required_key_message(std::string_view command, std::string_view key) {
    std::string text = "command ";
    text += command;
    text += " missing required key ";
    text += key;
    return text;
}

std::string duplicate_field_message(std::string_view name) {
    std::string message = "duplicate field `";
    message += name;
    message += '`';
    return message;
}

FieldRead read_field(const json& value, std::string& out) {
    // get_ptr yields null for any non-string, including JSON null, so null is a type error for a
    // required text.
    const auto* text = value.get_ptr<const json::string_t*>();
    if (text == nullptr)
        return fail(invalid_type_message(value, "a string"));
    out = *text;
    return {};
}

FieldRead read_field(const json& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    std::string text;
    // A non-string fails with the same "a string" message and leaves out untouched.
    if (auto read = read_field(value, text); !read)
        return read;
    out = std::move(text);
    return {};
}

FieldRead read_field(const json& value, std::optional<std::int32_t>& out) {
    constexpr auto low = std::numeric_limits<std::int32_t>::min();
    constexpr auto high = std::numeric_limits<std::int32_t>::max();
    if (value.is_null()) {
        out.reset();
        return {};
    }
    // Both integer storage forms are checked, since a JSON integer may be held signed or unsigned.
    if (const auto* number = value.get_ptr<const json::number_integer_t*>()) {
        // For example, -3000000000 gives "invalid value: integer `-3000000000`, expected i32".
        if (*number < low || *number > high)
            return fail("invalid value: " + describe_json_value(value) + ", expected i32");
        out = static_cast<std::int32_t>(*number);
        return {};
    }
    if (const auto* number = value.get_ptr<const json::number_unsigned_t*>()) {
        // Only the upper bound can fail here; 3000000000 is rejected the same way.
        if (*number > static_cast<json::number_unsigned_t>(high))
            return fail("invalid value: " + describe_json_value(value) + ", expected i32");
        out = static_cast<std::int32_t>(*number);
        return {};
    }
    return fail(invalid_type_message(value, "i32"));
}

FieldRead read_field(const json& value, std::uint64_t& out) {
    // Only an integer held unsigned is accepted. Any other integer, such as -1, gives "invalid
    // value: integer `-1`, expected u64", while a float or a string gets the invalid-type message.
    if (const auto* number = value.get_ptr<const json::number_unsigned_t*>()) {
        out = *number;
        return {};
    }
    if (value.is_number_integer())
        return fail("invalid value: " + describe_json_value(value) + ", expected u64");
    return fail(invalid_type_message(value, "u64"));
}

FieldRead read_field(const json& value, std::optional<float>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    // Integers of either form convert straight to float, rounding large ones. Doubles go through
    // narrow_to_float, so 1e39 becomes infinity rather than undefined.
    if (const auto* number = value.get_ptr<const json::number_integer_t*>())
        out = static_cast<float>(*number);
    else if (const auto* number = value.get_ptr<const json::number_unsigned_t*>())
        out = static_cast<float>(*number);
    else if (const auto* number = value.get_ptr<const json::number_float_t*>())
        out = narrow_to_float(*number);
    else
        return fail(invalid_type_message(value, "f32"));
    return {};
}

} // namespace pelmor
