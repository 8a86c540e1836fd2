#include "core/records.hpp"

#include "core/json_decode.hpp"
#include "core/text.hpp"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

namespace pelmor {

using nlohmann::json;

namespace {

enum class Presence { Required, Optional };

// One field of a record as the decoders see it: its JSON name, whether a missing key is a
// failure, and how its value is read into the record.
template <class Record>
struct Field {
    std::string_view name;
    Presence presence;
    FieldRead (*read)(const json& value, Record& record);
};

// How a record is named in decoding messages.
struct RecordNames {
    std::string_view description;       // "struct StartFlashRequest"
    std::string_view array_description; // "struct StartFlashRequest with 5 elements"
};

constexpr std::string_view kFewerElements = "fewer elements in array";

template <class Record, std::size_t N>
std::expected<Record, std::string> decode_record(const json& value, const RecordNames& names,
                                                 const Field<Record> (&fields)[N]) {
    Record record{};
    if (const auto* object = value.get_ptr<const json::object_t*>()) {
        // The object is a std::map, so its keys already come in ascending byte order.
        std::array<bool, N> supplied{};
        for (const auto& [key, field_value] : *object) {
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].name != key)
                    continue;
                if (auto read = fields[i].read(field_value, record); !read)
                    return std::unexpected(std::move(read).error());
                supplied[i] = true;
                break;
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].presence == Presence::Required && !supplied[i])
                return std::unexpected(missing_field_message(fields[i].name));
        }
        return record;
    }
    if (const auto* array = value.get_ptr<const json::array_t*>()) {
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= array->size())
                return std::unexpected(
                    invalid_length_message(array->size(), names.array_description));
            if (auto read = fields[i].read((*array)[i], record); !read)
                return std::unexpected(std::move(read).error());
        }
        if (array->size() > N)
            return std::unexpected(invalid_length_message(array->size(), kFewerElements));
        return record;
    }
    return std::unexpected(invalid_type_message(value, names.description));
}

constexpr RecordNames kBasicAuthNames{"struct BasicAuthConfig",
                                      "struct BasicAuthConfig with 2 elements"};
constexpr Field<BasicAuthConfig> kBasicAuthFields[] = {
    {"username", Presence::Required,
     [](const json& v, BasicAuthConfig& r) { return read_field(v, r.username); }},
    {"password", Presence::Required,
     [](const json& v, BasicAuthConfig& r) { return read_field(v, r.password); }},
};

std::expected<BasicAuthConfig, std::string> decode_basic_auth(const json& value) {
    return decode_record<BasicAuthConfig>(value, kBasicAuthNames, kBasicAuthFields);
}

// An optional nested credential: null holds nothing, anything else is read as the record.
FieldRead read_optional_auth(const json& value, std::optional<BasicAuthConfig>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    auto auth = decode_basic_auth(value);
    if (!auth)
        return std::unexpected(std::move(auth).error());
    out = std::move(*auth);
    return {};
}

constexpr RecordNames kStartFlashNames{"struct StartFlashRequest",
                                       "struct StartFlashRequest with 5 elements"};
constexpr Field<StartFlashRequest> kStartFlashFields[] = {
    {"imagePath", Presence::Required,
     [](const json& v, StartFlashRequest& r) { return read_field(v, r.imagePath); }},
    {"targetDevice", Presence::Required,
     [](const json& v, StartFlashRequest& r) { return read_field(v, r.targetDevice); }},
    {"ssid", Presence::Required,
     [](const json& v, StartFlashRequest& r) { return read_field(v, r.ssid); }},
    {"password", Presence::Required,
     [](const json& v, StartFlashRequest& r) { return read_field(v, r.password); }},
    {"bssid", Presence::Optional,
     [](const json& v, StartFlashRequest& r) { return read_field(v, r.bssid); }},
};

constexpr RecordNames kDownloadNames{"struct DownloadVersionRequest",
                                     "struct DownloadVersionRequest with 3 elements"};
constexpr Field<DownloadVersionRequest> kDownloadFields[] = {
    {"versionName", Presence::Required,
     [](const json& v, DownloadVersionRequest& r) { return read_field(v, r.versionName); }},
    {"url", Presence::Required,
     [](const json& v, DownloadVersionRequest& r) { return read_field(v, r.url); }},
    {"auth", Presence::Optional,
     [](const json& v, DownloadVersionRequest& r) { return read_optional_auth(v, r.auth); }},
};

std::expected<DownloadVersionRequest, std::string> decode_download(const json& value) {
    return decode_record<DownloadVersionRequest>(value, kDownloadNames, kDownloadFields);
}

constexpr std::string_view kWifiNetworkDescription = "struct WifiNetwork";
constexpr std::string_view kWifiNetworkArrayDescription = "struct WifiNetwork with 4 elements";
constexpr Field<WifiNetwork> kWifiNetworkFields[] = {
    {"ssid", Presence::Required,
     [](const json& v, WifiNetwork& r) { return read_field(v, r.ssid); }},
    {"signalDbm", Presence::Optional,
     [](const json& v, WifiNetwork& r) { return read_field(v, r.signalDbm); }},
    {"bssid", Presence::Optional,
     [](const json& v, WifiNetwork& r) { return read_field(v, r.bssid); }},
    {"bandGhz", Presence::Optional,
     [](const json& v, WifiNetwork& r) { return read_field(v, r.bandGhz); }},
};
constexpr std::size_t kWifiNetworkFieldCount = std::size(kWifiNetworkFields);

// Runs a decoder so that a library exception becomes its message instead of escaping.
template <class Decode>
auto guarded(Decode decode) -> decltype(decode()) {
    try {
        return decode();
    } catch (const json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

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
            if (kWifiNetworkFields[i].presence == Presence::Required && !m_supplied[i])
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
            return fail(invalid_length_message(m_elements, kFewerElements));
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

// JSON text writing.

void append_string(std::string& out, std::string_view text) {
    std::string repaired;
    if (!is_valid_utf8(text)) {
        repaired = utf8_lossy(text);
        text = repaired;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
    if (text)
        append_string(out, *text);
    else
        out += "null";
}

void append_bool(std::string& out, bool value) {
    out += value ? "true" : "false";
}

void append_band(std::string& out, const std::optional<float>& band) {
    if (band && std::isfinite(*band))
        out += decimal_text(*band);
    else
        out += "null";
}

void append_strings(std::string& out, const std::vector<std::string>& texts) {
    out += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += ',';
        append_string(out, texts[i]);
    }
    out += ']';
}

void append(std::string& out, const RemoteVersion& version) {
    out += "{\"versionName\":";
    append_string(out, version.versionName);
    out += ",\"url\":";
    append_string(out, version.url);
    out += ",\"requiresAuth\":";
    append_bool(out, version.requiresAuth);
    out += '}';
}

void append(std::string& out, const FlashTarget& target) {
    out += "{\"device\":";
    append_string(out, target.device);
    out += ",\"displayName\":";
    append_string(out, target.displayName);
    out += ",\"sizeBytes\":";
    out += std::to_string(target.sizeBytes);
    out += ",\"storageKind\":";
    append_string(out, storage_kind_name(target.storageKind));
    out += '}';
}

void append(std::string& out, const WifiNetwork& network) {
    out += "{\"ssid\":";
    append_string(out, network.ssid);
    out += ",\"signalDbm\":";
    out += network.signalDbm ? std::to_string(*network.signalDbm) : "null";
    out += ",\"bssid\":";
    append_optional_string(out, network.bssid);
    out += ",\"bandGhz\":";
    append_band(out, network.bandGhz);
    out += '}';
}

template <class Item>
void append_list(std::string& out, const std::vector<Item>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ',';
        append(out, items[i]);
    }
    out += ']';
}

} // namespace

std::string_view storage_kind_name(StorageKind kind) {
    switch (kind) {
    case StorageKind::sdCard:
        return "sdCard";
    case StorageKind::likelySdCard:
        return "likelySdCard";
    case StorageKind::mmcCard:
        return "mmcCard";
    case StorageKind::usbStorage:
        return "usbStorage";
    case StorageKind::otherStorage:
        return "otherStorage";
    }
    return "otherStorage";
}

std::expected<StartFlashRequest, std::string> decode_start_flash_request(const json& value) {
    return guarded([&] {
        return decode_record<StartFlashRequest>(value, kStartFlashNames, kStartFlashFields);
    });
}

std::expected<DownloadVersionRequest, std::string>
decode_download_version_request(const json& value) {
    return guarded([&] { return decode_download(value); });
}

std::expected<BasicAuthConfig, std::string> decode_basic_auth_config(const json& value) {
    return guarded([&] { return decode_basic_auth(value); });
}

std::expected<std::vector<DownloadVersionRequest>, std::string>
decode_download_version_requests(const json& value) {
    return guarded([&]() -> std::expected<std::vector<DownloadVersionRequest>, std::string> {
        const auto* array = value.get_ptr<const json::array_t*>();
        if (array == nullptr)
            return std::unexpected(invalid_type_message(value, "a sequence"));
        std::vector<DownloadVersionRequest> requests;
        requests.reserve(array->size());
        for (const auto& element : *array) {
            auto request = decode_download(element);
            if (!request)
                return std::unexpected(std::move(request).error());
            requests.push_back(std::move(*request));
        }
        return requests;
    });
}

std::expected<std::vector<WifiNetwork>, std::string> read_wifi_network_rows(std::string_view text) {
    return guarded([&]() -> std::expected<std::vector<WifiNetwork>, std::string> {
        WifiRowsReader reader;
        const bool complete = json::sax_parse(text.begin(), text.end(), &reader,
                                              json::input_format_t::json, /*strict=*/true);
        if (!complete)
            return std::unexpected(reader.error().empty() ? "malformed JSON" : reader.error());
        return std::move(reader.rows());
    });
}

std::string write_json(const StartFlashResult& result) {
    std::string out = "{\"wifiFilePath\":";
    append_optional_string(out, result.wifiFilePath);
    out += ",\"hotspotMode\":";
    append_bool(out, result.hotspotMode);
    out += '}';
    return out;
}

std::string write_json(const DownloadVersionResult& result) {
    std::string out = "{\"imagePath\":";
    append_string(out, result.imagePath);
    out += ",\"alreadyDownloaded\":";
    append_bool(out, result.alreadyDownloaded);
    out += '}';
    return out;
}

std::string write_json(const CachedPelmorVersions& versions) {
    std::string out = "{\"downloadedVersions\":";
    append_strings(out, versions.downloadedVersions);
    out += ",\"resumableVersions\":";
    append_strings(out, versions.resumableVersions);
    out += '}';
    return out;
}

std::string write_json(const RemoteVersion& version) {
    std::string out;
    append(out, version);
    return out;
}

std::string write_json(const std::vector<RemoteVersion>& versions) {
    std::string out;
    append_list(out, versions);
    return out;
}

std::string write_json(const FlashTarget& target) {
    std::string out;
    append(out, target);
    return out;
}

std::string write_json(const std::vector<FlashTarget>& targets) {
    std::string out;
    append_list(out, targets);
    return out;
}

std::string write_json(const WifiNetwork& network) {
    std::string out;
    append(out, network);
    return out;
}

std::string write_json(const WifiScanResult& result) {
    std::string out = "{\"networks\":";
    append_list(out, result.networks);
    out += ",\"connectedSsid\":";
    append_optional_string(out, result.connectedSsid);
    out += '}';
    return out;
}

} // namespace pelmor
