/*
 * Decodes the request records the page sends and writes the result records it receives as compact
 * JSON text. Each request type has a constant table of Field entries that decode_record walks. It
 * accepts either an object keyed by field name or an array taken in table order. Nested records
 * and the storage kind are read by helpers the tables call. The public decoders run inside
 * guarded, so a library exception becomes a message. Writing goes the other way without the
 * library: append helpers build the text in a fixed key order, repairing bad UTF-8 and escaping as
 * they go.
 */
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

// One field of a record as the decoders see it: its JSON name, whether a missing key is a
// failure, and how its value is read into the record.
template <class Record>
struct Field {
    std::string_view name;
    FieldPresence presence;
    // A plain function pointer, so the captureless lambdas in the tables convert to it and the
    // tables can be constexpr.
    FieldRead (*read)(const json& value, Record& record);
};

// How a record is named in decoding messages.
struct RecordNames {
    std::string_view description;       // "struct StartFlashRequest"
    std::string_view array_description; // "struct StartFlashRequest with 5 elements"
};

template <class Record, std::size_t N>
std::expected<Record, std::string> decode_record(const json& value, const RecordNames& names,
                                                 const Field<Record> (&fields)[N]) {
    // Value-initialized, so an optional field whose key is absent keeps its empty or zero value.
    Record record{};
    if (const auto* object = value.get_ptr<const json::object_t*>()) {
        // The object is a std::map, so its keys already come in ascending byte order.
        std::array<bool, N> supplied{};
        // Keys that match no table entry are ignored. Fields are read in key order, not table
        // order, so with two bad fields the message names the one whose key sorts first, for
        // example imagePath before ssid.
        for (const auto& [key, field_value] : *object) {
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].name != key)
                    continue;
                if (auto read = fields[i].read(field_value, record); !read)
                    return std::unexpected(std::move(read).error());
                supplied[i] = true;
                // Stops at the first matching table entry; each name appears once per table.
                break;
            }
        }
        // Required fields are checked only after every present key has read cleanly, and in table
        // order, so the first missing one in the table is named.
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].presence == FieldPresence::Required && !supplied[i])
                return std::unexpected(missing_field_message(fields[i].name));
        }
        return record;
    }
    // Array form: element i fills field i, and optional fields still need an element. Four
    // elements for a StartFlashRequest read fields 0 to 3, then stop at i = 4 with "invalid length
    // 4, expected struct StartFlashRequest with 6 elements".
    if (const auto* array = value.get_ptr<const json::array_t*>()) {
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= array->size())
                return std::unexpected(
                    invalid_length_message(array->size(), names.array_description));
            if (auto read = fields[i].read((*array)[i], record); !read)
                return std::unexpected(std::move(read).error());
        }
        // Extra elements are reported only after every field has read cleanly: seven elements give
        // "invalid length 7, expected fewer elements in array".
        if (array->size() > N)
            return std::unexpected(invalid_length_message(array->size(), kFewerElementsExpected));
        return record;
    }
    // Any other type is rejected; for example, 5 gives "invalid type: integer `5`, expected struct
    // StartFlashRequest".
    return std::unexpected(invalid_type_message(value, names.description));
}

// Each array description's element count matches its field table: 2 here, 4 for TargetIdentity, 6
// for StartFlashRequest and 3 for DownloadVersionRequest.
constexpr RecordNames kBasicAuthNames{"struct BasicAuthConfig",
                                      "struct BasicAuthConfig with 2 elements"};
constexpr Field<BasicAuthConfig> kBasicAuthFields[] = {
    {"username", FieldPresence::Required,
     [](const json& v, BasicAuthConfig& r) { return read_field(v, r.username); }},
    {"password", FieldPresence::Required,
     [](const json& v, BasicAuthConfig& r) { return read_field(v, r.password); }},
};

std::expected<BasicAuthConfig, std::string> decode_basic_auth(const json& value) {
    return decode_record<BasicAuthConfig>(value, kBasicAuthNames, kBasicAuthFields);
}

// An optional nested credential: null holds nothing, anything else is read as the record.
FieldRead read_optional_auth(const json& value, std::optional<BasicAuthConfig>& out) {
    // An explicit null and an absent auth key both leave the request without credentials.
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

// The order here sets the order of names listed in the unknown-variant message.
constexpr std::array kStorageKinds = {StorageKind::sdCard, StorageKind::likelySdCard,
                                      StorageKind::mmcCard, StorageKind::usbStorage,
                                      StorageKind::otherStorage};

// A storage kind by its name string; any other text is an unknown variant.
FieldRead read_storage_kind(const json& value, StorageKind& out) {
    const auto* text = value.get_ptr<const json::string_t*>();
    // A non-string is rejected; for example, 3 gives "invalid type: integer `3`, expected variant
    // identifier".
    if (text == nullptr)
        return std::unexpected(invalid_type_message(value, "variant identifier"));
    // The list grows as the scan passes each name, so it is complete only when nothing matched:
    // "nvme" gives "unknown variant `nvme`, expected one of `sdCard`, `likelySdCard`, `mmcCard`,
    // `usbStorage`, `otherStorage`".
    std::string expected;
    for (const StorageKind kind : kStorageKinds) {
        if (*text == storage_kind_name(kind)) {
            out = kind;
            return {};
        }
        expected += expected.empty() ? "`" : ", `";
        expected += storage_kind_name(kind);
        expected += '`';
    }
    return std::unexpected("unknown variant `" + *text + "`, expected one of " + expected);
}

constexpr RecordNames kTargetIdentityNames{"struct TargetIdentity",
                                           "struct TargetIdentity with 4 elements"};
constexpr Field<TargetIdentity> kTargetIdentityFields[] = {
    {"displayName", FieldPresence::Required,
     [](const json& v, TargetIdentity& r) { return read_field(v, r.displayName); }},
    {"sizeBytes", FieldPresence::Required,
     [](const json& v, TargetIdentity& r) { return read_field(v, r.sizeBytes); }},
    {"storageKind", FieldPresence::Required,
     [](const json& v, TargetIdentity& r) { return read_storage_kind(v, r.storageKind); }},
    {"arrival", FieldPresence::Required,
     [](const json& v, TargetIdentity& r) { return read_field(v, r.arrival); }},
};

// A failure inside the nested record is passed up as is, without naming the targetIdentity field.
FieldRead read_target_identity(const json& value, TargetIdentity& out) {
    auto identity =
        decode_record<TargetIdentity>(value, kTargetIdentityNames, kTargetIdentityFields);
    if (!identity)
        return std::unexpected(std::move(identity).error());
    out = std::move(*identity);
    return {};
}

constexpr RecordNames kStartFlashNames{"struct StartFlashRequest",
                                       "struct StartFlashRequest with 6 elements"};
// bssid is the only field a request may leave out; every other key must appear.
constexpr Field<StartFlashRequest> kStartFlashFields[] = {
    {"imagePath", FieldPresence::Required,
     [](const json& v, StartFlashRequest& r) { return read_field(v, r.imagePath); }},
    {"targetDevice", FieldPresence::Required,
     [](const json& v, StartFlashRequest& r) { return read_field(v, r.targetDevice); }},
    {"ssid", FieldPresence::Required,
     [](const json& v, StartFlashRequest& r) { return read_field(v, r.ssid); }},
    {"password", FieldPresence::Required,
     [](const json& v, StartFlashRequest& r) { return read_field(v, r.password); }},
    {"bssid", FieldPresence::Optional,
     [](const json& v, StartFlashRequest& r) { return read_field(v, r.bssid); }},
    {"targetIdentity", FieldPresence::Required,
     [](const json& v, StartFlashRequest& r) { return read_target_identity(v, r.targetIdentity); }},
};

constexpr RecordNames kDownloadNames{"struct DownloadVersionRequest",
                                     "struct DownloadVersionRequest with 3 elements"};
constexpr Field<DownloadVersionRequest> kDownloadFields[] = {
    {"versionName", FieldPresence::Required,
     [](const json& v, DownloadVersionRequest& r) { return read_field(v, r.versionName); }},
    {"url", FieldPresence::Required,
     [](const json& v, DownloadVersionRequest& r) { return read_field(v, r.url); }},
    {"auth", FieldPresence::Optional,
     [](const json& v, DownloadVersionRequest& r) { return read_optional_auth(v, r.auth); }},
};

// Left unguarded so the list decoder can call it per element and catch exceptions once, around the
// whole list.
std::expected<DownloadVersionRequest, std::string> decode_download(const json& value) {
    return decode_record<DownloadVersionRequest>(value, kDownloadNames, kDownloadFields);
}

// Runs a decoder so that a library exception becomes its message instead of escaping.
template <class Decode>
auto guarded(Decode decode) -> decltype(decode()) {
    // Only the library's json::exception is caught; any other exception still propagates.
    try {
        return decode();
    } catch (const json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

// JSON text writing.

void append_string(std::string& out, std::string_view text) {
    // repaired owns the replacement text, so the view reassigned to it stays valid through the
    // loop below.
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
            // Compared as unsigned because, where char is signed, the bytes of multi-byte
            // sequences are negative and would pass a c < 0x20 test.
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
    // An absent or non-finite band is written as null, since decimal_text would give NaN or inf,
    // which are not JSON.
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
    // Integers are written unquoted through std::to_string.
    out += std::to_string(target.sizeBytes);
    out += ",\"storageKind\":";
    append_string(out, storage_kind_name(target.storageKind));
    out += ",\"arrival\":";
    out += std::to_string(target.arrival);
    out += '}';
}

void append(std::string& out, const WifiNetwork& network) {
    out += "{\"ssid\":";
    append_string(out, network.ssid);
    out += ",\"signalDbm\":";
    // An absent signal is written as null rather than a number.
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
    // A comma goes before each element after the first, so an empty list is "[]".
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ',';
        append(out, items[i]);
    }
    out += ']';
}

} // namespace

// read_storage_kind compares input against these names, so they are the only storage kinds the
// decoder accepts. A value outside the enumerators falls back to otherStorage.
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
        // A non-array gives the invalid-type message with "a sequence"; an empty array gives an
        // empty list.
        const auto* array = value.get_ptr<const json::array_t*>();
        if (array == nullptr)
            return std::unexpected(invalid_type_message(value, "a sequence"));
        std::vector<DownloadVersionRequest> requests;
        requests.reserve(array->size());
        for (const auto& element : *array) {
            auto request = decode_download(element);
            // The first bad element ends decoding, and its message does not say which element it
            // was.
            if (!request)
                return std::unexpected(std::move(request).error());
            requests.push_back(std::move(*request));
        }
        return requests;
    });
}

std::string write_json(const StartFlashResult& result) {
    // Keys are written in the fixed order of these literals; optional text is null when absent.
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
    // networks goes through append_list, so each network uses the same layout as write_json for a
    // single network.
    std::string out = "{\"networks\":";
    append_list(out, result.networks);
    out += ",\"connectedSsid\":";
    append_optional_string(out, result.connectedSsid);
    out += '}';
    return out;
}

} // namespace pelmor
