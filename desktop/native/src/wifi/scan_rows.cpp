#include "wifi/scan_rows.hpp"

#include "core/json_decode.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace pelmor {

using nlohmann::json;

namespace {

// One field of a row: its JSON name, whether a missing key is a failure, and how its value is
// read into the row.
struct RowField {
    std::string_view name;
    FieldPresence presence;
    FieldRead (*read)(const json& value, WifiNetwork& row);
};

constexpr std::string_view kWifiNetworkDescription = "struct WifiNetwork";
constexpr std::string_view kWifiNetworkArrayDescription = "struct WifiNetwork with 4 elements";
// Reads a value into one member of the row.
template <auto Member>
FieldRead read_member(const json& value, WifiNetwork& row) {
    return read_field(value, row.*Member);
}

constexpr RowField kWifiNetworkFields[] = {
    {"ssid", FieldPresence::Required, read_member<&WifiNetwork::ssid>},
    {"signalDbm", FieldPresence::Optional, read_member<&WifiNetwork::signalDbm>},
    {"bssid", FieldPresence::Optional, read_member<&WifiNetwork::bssid>},
    {"bandGhz", FieldPresence::Optional, read_member<&WifiNetwork::bandGhz>},
};
constexpr std::size_t kWifiNetworkFieldCount = std::size(kWifiNetworkFields);

// Reads the rows of the scan script's JSON as the parser meets them, so that keys are seen in
// text order and a repeated key is noticed. Every event is checked at once; the first failure
// stops the parse and is kept as the message.
class WifiRowsReader {
public:
    using string_t = json::string_t;

    bool null() { return on_scalar(json(nullptr)); }
    bool boolean(bool value) { return on_scalar(json(value)); }
    bool number_integer(json::number_integer_t value) { return on_scalar(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return on_scalar(json(value)); }
    bool number_float(json::number_float_t value, const string_t&) {
        return on_scalar(json(value));
    }
    bool string(string_t& value) { return on_scalar(json(std::move(value))); }
    // JSON text never holds binary values; the parser requires the handler all the same.
    bool binary(json::binary_t&) { return on_scalar(json::binary({})); }

    bool start_object(std::size_t) { return on_container(json::object()); }
    bool start_array(std::size_t) { return on_container(json::array()); }

    bool key(string_t& name) {
        if (m_skip_depth > 0)
            return true;
        m_field.reset();
        for (std::size_t i = 0; i < kWifiNetworkFieldCount; ++i) {
            if (kWifiNetworkFields[i].name != name)
                continue;
            if (m_supplied[i])
                return fail(duplicate_field_message(name));
            m_supplied[i] = true;
            m_field = i;
            break;
        }
        return true;
    }

    bool end_object() {
        if (m_skip_depth > 0) {
            --m_skip_depth;
            return true;
        }
        // Only a row object can end here: the list itself is an array.
        for (std::size_t i = 0; i < kWifiNetworkFieldCount; ++i) {
            if (kWifiNetworkFields[i].presence == FieldPresence::Required && !m_supplied[i])
                return fail(missing_field_message(kWifiNetworkFields[i].name));
        }
        return finish_row();
    }

    bool end_array() {
        if (m_skip_depth > 0) {
            --m_skip_depth;
            return true;
        }
        if (m_place == Place::InList) {
            m_place = Place::AfterList;
            return true;
        }
        if (m_elements < kWifiNetworkFieldCount)
            return fail(invalid_length_message(m_elements, kWifiNetworkArrayDescription));
        if (m_elements > kWifiNetworkFieldCount)
            return fail(invalid_length_message(m_elements, kFewerElementsExpected));
        return finish_row();
    }

    bool parse_error(std::size_t, const std::string&, const json::exception&) {
        if (m_error.empty())
            m_error = "malformed JSON";
        return false;
    }

    std::vector<WifiNetwork>& rows() { return m_rows; }
    const std::string& error() const { return m_error; }

private:
    enum class Place { BeforeList, InList, InRowObject, InRowArray, AfterList };

    bool on_scalar(const json& value) {
        if (m_skip_depth > 0)
            return true;
        switch (m_place) {
        case Place::BeforeList:
        case Place::AfterList:
            return fail(invalid_type_message(value, "a sequence"));
        case Place::InList:
            return fail(invalid_type_message(value, kWifiNetworkDescription));
        case Place::InRowObject:
        case Place::InRowArray:
            break;
        }
        const auto field = next_field();
        if (!field)
            return true; // an unknown key or an element too many: skipped
        if (auto read = kWifiNetworkFields[*field].read(value, m_row); !read)
            return fail(std::move(read).error());
        return true;
    }

    bool on_container(const json& empty) {
        if (m_skip_depth > 0) {
            ++m_skip_depth;
            return true;
        }
        switch (m_place) {
        case Place::BeforeList:
        case Place::AfterList:
            if (!empty.is_array())
                return fail(invalid_type_message(empty, "a sequence"));
            m_place = Place::InList;
            return true;
        case Place::InList:
            start_row(empty.is_array() ? Place::InRowArray : Place::InRowObject);
            return true;
        case Place::InRowObject:
        case Place::InRowArray:
            break;
        }
        const auto field = next_field();
        if (!field) {
            m_skip_depth = 1;
            return true;
        }
        // Every field is a scalar, so its reader rejects the container with "invalid type".
        if (auto read = kWifiNetworkFields[*field].read(empty, m_row); !read)
            return fail(std::move(read).error());
        return true;
    }

    // The field that the value now met belongs to, or nothing when the value is to be skipped.
    std::optional<std::size_t> next_field() {
        if (m_place == Place::InRowObject)
            return std::exchange(m_field, std::nullopt);
        const std::size_t index = m_elements++;
        if (index < kWifiNetworkFieldCount)
            return index;
        return std::nullopt;
    }

    void start_row(Place place) {
        m_place = place;
        m_row = WifiNetwork{};
        m_supplied = {};
        m_field.reset();
        m_elements = 0;
    }

    bool finish_row() {
        m_rows.push_back(std::move(m_row));
        m_place = Place::InList;
        return true;
    }

    bool fail(std::string message) {
        m_error = std::move(message);
        return false;
    }

    Place m_place = Place::BeforeList;
    // Depth of the unknown value being skipped; 0 while reading.
    std::size_t m_skip_depth = 0;
    WifiNetwork m_row;
    std::array<bool, kWifiNetworkFieldCount> m_supplied{};
    std::optional<std::size_t> m_field;
    std::size_t m_elements = 0;
    std::vector<WifiNetwork> m_rows;
    std::string m_error;
};

} // namespace

std::expected<std::vector<WifiNetwork>, std::string> read_wifi_network_rows(std::string_view text) {
    // A library exception becomes its message instead of escaping.
    try {
        WifiRowsReader reader;
        const bool complete = json::sax_parse(text.begin(), text.end(), &reader,
                                              json::input_format_t::json, /*strict=*/true);
        if (!complete)
            return std::unexpected(reader.error().empty() ? "malformed JSON" : reader.error());
        return std::move(reader.rows());
    } catch (const json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

} // namespace pelmor
