/*
 * Parses what the Wi-Fi tools print into WifiNetwork rows and SSIDs. Line and token splitters feed
 * the text readers, which find fields by prefix or by position and pass every SSID through
 * usable_ssid. The system_profiler JSON goes through SystemProfilerReader, a streaming handler
 * that keeps a stack of frames, one for each open record or list, guided by the field tables.
 * After a complete parse, read_system_profiler_networks keeps the interfaces with the requested
 * name and turns each of their networks into a row.
 */
#include "wifi/scan_readers.hpp"

#include "core/text.hpp"
#include "wifi/network_merge.hpp"
#include "wifi/scan_rows.hpp"

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <span>

namespace pelmor {

namespace {

using json = nlohmann::json;

// The text split at line feeds; a carriage return just before a line feed goes with it, a last
// line without a line feed counts, and an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Only a CR directly before an LF is dropped, so "a\r\nb\r" gives "a" and "b\r".
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        // Skips past the LF. A text ending in "\n" therefore adds no empty last line, while
        // "a\n\nb" gives "a", "", "b".
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The maximal runs of characters that are not Unicode white space.
std::vector<std::string_view> split_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_character_length(text.substr(i));
        // Each step takes one UTF-8 character. The character counts as space when trimming it
        // leaves nothing, so whatever trim_unicode_whitespace removes, multi-byte or not,
        // separates tokens.
        const bool space = trim_unicode_whitespace(text.substr(i, length)).empty();
        // start holds the first byte of the token in progress and is npos between tokens; a space
        // closes the open token.
        if (space && start != std::string_view::npos) {
            tokens.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += length;
    }
    // A token that runs to the end of the text has no space after it to close it.
    if (start != std::string_view::npos)
        tokens.push_back(text.substr(start));
    return tokens;
}

// The rest of `text` after `prefix`, compared byte for byte; nothing when it does not start so.
std::optional<std::string_view> after_prefix(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix))
        return std::nullopt;
    return text.substr(prefix.size());
}

// A decimal whole number with an optional leading sign ("+" always; "-" when `negative_allowed`),
// within the range of T.
template <class T>
std::optional<T> read_whole_number(std::string_view text, bool negative_allowed) {
    // std::from_chars accepts '-' but not '+', so a '+' is stripped here, and "+-5" is refused
    // rather than read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-'))
            return std::nullopt;
    } else if (text.starts_with('-') && !negative_allowed) {
        return std::nullopt;
    }
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number. "-67dBm" stops at 'd' and gives nothing, and a value
    // outside T's range also gives nothing.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The SSID of the first line that, trimmed, starts with `prefix`; none without one.
std::optional<std::string> ssid_of_first_line(std::string_view text, std::string_view prefix) {
    // Lines are trimmed before the prefix test, and usable_ssid trims the rest, so "  SSID : Home
    // " gives "Home". Only the first matching line counts, even when its SSID is unusable.
    for (const std::string_view line : split_lines(text))
        if (auto rest = after_prefix(trim_unicode_whitespace(line), prefix))
            return usable_ssid(*rest);
    return std::nullopt;
}

// system_profiler's JSON, read as the parser meets it so that a repeated key is noticed. Four
// records nest: the root, its data entries, their interfaces and the interfaces' networks. Each
// is an object (keys matched exactly, others skipped whatever they hold) or an array of its
// fields in order. The first value that does not fit stops the parse.
struct SpNetwork {
    std::optional<std::string> name;
    std::optional<std::string> signal_noise;
    std::optional<std::string> bssid;
    std::optional<std::string> channel;
};

struct SpInterface {
    std::optional<std::string> name;
    // others is filled from the list field and current from the record field, both by on_end as
    // each network record closes.
    std::vector<SpNetwork> others;
    std::optional<SpNetwork> current;
};

enum class Record { Root, Data, Interface, Network };
// OptionalText accepts a string or null, List an array of records, and OptionalRecord a record or
// null. Any other value stops the parse.
enum class FieldType { OptionalText, List, OptionalRecord };

struct SpField {
    std::string_view name;
    FieldType type;
    Record record = Record::Network; // the kind of a list's elements or of a record field
};

// Frame::supplied holds four flags, so none of these tables may have more than four fields. In
// array form, a table's order is the order of the elements.
constexpr SpField kRootFields[] = {{"SPAirPortDataType", FieldType::List, Record::Data}};
constexpr SpField kDataFields[] = {
    {"spairport_airport_interfaces", FieldType::List, Record::Interface}};
constexpr SpField kInterfaceFields[] = {
    {"_name", FieldType::OptionalText},
    {"spairport_airport_other_local_wireless_networks", FieldType::List, Record::Network},
    {"spairport_current_network_information", FieldType::OptionalRecord, Record::Network}};
constexpr SpField kNetworkFields[] = {{"_name", FieldType::OptionalText},
                                      {"spairport_signal_noise", FieldType::OptionalText},
                                      {"spairport_bssid", FieldType::OptionalText},
                                      {"spairport_network_channel", FieldType::OptionalText}};

std::span<const SpField> fields_of(Record record) {
    switch (record) {
    case Record::Root:
        return kRootFields;
    case Record::Data:
        return kDataFields;
    case Record::Interface:
        return kInterfaceFields;
    case Record::Network:
        return kNetworkFields;
    }
    return {};
}

// Works as a handler for json::sax_parse, where any callback returning false stops the parse.
// m_frames is the stack of open records and lists, and m_skip_depth counts containers inside a
// skipped value.
class SystemProfilerReader {
public:
    using string_t = json::string_t;

    // Scalars are sorted only into null, text and other, because the fields accept just strings
    // and nulls.
    bool null() { return on_scalar(Scalar::Null, nullptr); }
    bool boolean(bool) { return on_scalar(Scalar::Other, nullptr); }
    bool number_integer(json::number_integer_t) { return on_scalar(Scalar::Other, nullptr); }
    bool number_unsigned(json::number_unsigned_t) { return on_scalar(Scalar::Other, nullptr); }
    bool number_float(json::number_float_t, const string_t&) {
        return on_scalar(Scalar::Other, nullptr);
    }
    bool string(string_t& value) { return on_scalar(Scalar::Text, &value); }
    bool binary(json::binary_t&) { return on_scalar(Scalar::Other, nullptr); }

    bool start_object(std::size_t) { return on_container(/*array=*/false); }
    bool start_array(std::size_t) { return on_container(/*array=*/true); }

    // A key only chooses the field for the next value. A key missing from the table leaves field
    // empty, so its value is skipped, and supplied refuses a repeated listed key.
    bool key(string_t& name) {
        if (m_skip_depth > 0)
            return true;
        Frame& frame = m_frames.back();
        frame.field.reset();
        const auto fields = fields_of(frame.record);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != name)
                continue;
            if (frame.supplied[i])
                return false; // a listed key given twice
            frame.supplied[i] = true;
            frame.field = i;
            break;
        }
        return true;
    }

    bool end_object() { return on_end(); }
    bool end_array() { return on_end(); }

    // Any syntax error stops the parse, and sax_parse then returns false.
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

    std::vector<SpInterface>& interfaces() { return m_interfaces; }

private:
    enum class Scalar { Null, Text, Other };

    // One open container. A list frame only passes its record kind on to its elements, while a
    // record frame collects its fields into interface or network, according to record.
    struct Frame {
        bool list = false; // a list of records of kind `record`, else one record
        Record record = Record::Root;
        bool array_form = false;
        std::array<bool, 4> supplied{};
        std::optional<std::size_t> field; // the field the next value fills (object form)
        std::size_t elements = 0;         // values met so far (array form)
        SpInterface interface;
        SpNetwork network;
    };

    // The field the value now met fills: nothing for a value to skip. An element beyond the
    // record's fields in array form stops the parse (`overflow`).
    std::optional<SpField> next_field(bool& overflow) {
        Frame& frame = m_frames.back();
        const auto fields = fields_of(frame.record);
        if (!frame.array_form) {
            // Taking the field out means each key fills at most one value.
            const auto index = std::exchange(frame.field, std::nullopt);
            if (!index)
                return std::nullopt;
            return fields[*index];
        }
        // Array form fills fields by position. For example, the network array ["Home", "-60 /
        // -90"] fills _name and then spairport_signal_noise.
        const std::size_t index = frame.elements++;
        if (index >= fields.size()) {
            overflow = true;
            return std::nullopt;
        }
        frame.supplied[index] = true;
        return fields[index];
    }

    // An interface record has only one text field, so any text there goes to its name. For
    // networks, any name not matched earlier falls to channel.
    std::optional<std::string>* text_slot(Frame& frame, std::string_view name) {
        if (frame.record == Record::Interface)
            return &frame.interface.name;
        SpNetwork& network = frame.network;
        if (name == "_name")
            return &network.name;
        if (name == "spairport_signal_noise")
            return &network.signal_noise;
        if (name == "spairport_bssid")
            return &network.bssid;
        return &network.channel;
    }

    bool on_scalar(Scalar kind, string_t* text) {
        if (m_skip_depth > 0)
            return true;
        if (m_frames.empty() || m_frames.back().list)
            return false; // the root, and every element of a list, is a record
        bool overflow = false;
        const auto field = next_field(overflow);
        if (overflow)
            return false;
        // A scalar under an unknown key is accepted and dropped.
        if (!field)
            return true;
        switch (field->type) {
        case FieldType::OptionalText:
            // Only a string is stored; a null is accepted and leaves the field none.
            if (kind == Scalar::Text)
                *text_slot(m_frames.back(), field->name) = std::move(*text);
            return kind != Scalar::Other;
        case FieldType::OptionalRecord:
            // A null stands for the record's absence; any other scalar stops the parse.
            return kind == Scalar::Null;
        case FieldType::List:
            return false; // null included
        }
        return false;
    }

    bool on_container(bool array) {
        if (m_skip_depth > 0) {
            // Inside a skipped value only the depth is counted, so nested containers of any kind
            // are passed over until their matching end.
            ++m_skip_depth;
            return true;
        }
        if (m_frames.empty()) {
            // A second top-level container after the root has closed is refused.
            if (m_done)
                return false;
            m_frames.push_back(record_frame(Record::Root, array));
            return true;
        }
        // Inside a list, every container opens a record of the list's kind, in object or array
        // form.
        if (m_frames.back().list) {
            m_frames.push_back(record_frame(m_frames.back().record, array));
            return true;
        }
        bool overflow = false;
        const auto field = next_field(overflow);
        if (overflow)
            return false;
        if (!field) {
            // A container under an unknown key starts skipping. Depth 1 is that container itself,
            // and its end brings the depth back to 0.
            m_skip_depth = 1;
            return true;
        }
        switch (field->type) {
        case FieldType::OptionalText:
            return false;
        case FieldType::List:
            // A list must be an array; an object where a list belongs stops the parse.
            if (!array)
                return false;
            m_frames.push_back(list_frame(field->record));
            return true;
        case FieldType::OptionalRecord:
            m_frames.push_back(record_frame(field->record, array));
            return true;
        }
        return false;
    }

    static Frame record_frame(Record record, bool array) {
        Frame frame;
        frame.record = record;
        frame.array_form = array;
        return frame;
    }

    static Frame list_frame(Record element) {
        Frame frame;
        frame.list = true;
        frame.record = element;
        return frame;
    }

    bool on_end() {
        if (m_skip_depth > 0) {
            --m_skip_depth;
            return true;
        }
        // The closing frame is moved out and popped first, so its parent is back() when it takes
        // the record.
        Frame frame = std::move(m_frames.back());
        m_frames.pop_back();
        // A list frame carries nothing of its own; each element was handed up as it closed.
        if (frame.list)
            return true;
        // In array form a missing list is empty; a missing optional field is a fault.
        if (frame.array_form) {
            const auto fields = fields_of(frame.record);
            // Example: an interface written as ["en0"] has elements == 1. The next field is a
            // List, which passes, but the one after is an OptionalRecord, so the parse stops.
            for (std::size_t i = frame.elements; i < fields.size(); ++i)
                if (fields[i].type != FieldType::List)
                    return false;
        }
        switch (frame.record) {
        case Record::Root:
            m_done = true;
            break;
        case Record::Data:
            break;
        case Record::Interface:
            // Interfaces are collected in one flat list, whichever data entry holds them.
            m_interfaces.push_back(std::move(frame.interface));
            break;
        case Record::Network: {
            // Either an element of an interface's list of others, or its current network.
            Frame& parent = m_frames.back();
            // When the parent is a list frame, it is the interface's list of others, and the
            // interface record is the frame below it.
            if (parent.list)
                m_frames[m_frames.size() - 2].interface.others.push_back(std::move(frame.network));
            else
                parent.interface.current = std::move(frame.network);
            break;
        }
        }
        return true;
    }

    std::vector<Frame> m_frames;
    std::size_t m_skip_depth = 0;
    bool m_done = false;
    std::vector<SpInterface> m_interfaces;
};

std::optional<WifiNetwork> system_profiler_row(const SpNetwork& network) {
    if (!network.name)
        return std::nullopt;
    auto ssid = usable_ssid(*network.name);
    if (!ssid)
        return std::nullopt;
    WifiNetwork row{std::move(*ssid), std::nullopt, std::nullopt, std::nullopt};
    // The signal is the first token read as a whole number. For example, "-60 dBm / -92 dBm" gives
    // -60, while "-60dBm" leaves the signal none.
    if (network.signal_noise) {
        const auto tokens = split_tokens(*network.signal_noise);
        if (!tokens.empty())
            row.signalDbm = read_whole_number<std::int32_t>(tokens.front(), true);
    }
    if (network.bssid) {
        // A BSSID is trimmed, checked strictly and lower-cased. A malformed one is dropped.
        const std::string_view trimmed = trim_unicode_whitespace(*network.bssid);
        if (is_bssid(trimmed))
            row.bssid = ascii_lowercase(trimmed);
    }
    if (network.channel) {
        // The band comes from the channel text, and "2.4" wins when both marks appear. For
        // example, "36 (5GHz, 80MHz)" gives 5.0, while "6 (2GHz, 20MHz)" gives no band.
        const std::string lowered = ascii_lowercase(*network.channel);
        if (lowered.find("2.4") != std::string::npos)
            row.bandGhz = 2.4f;
        else if (lowered.find('5') != std::string::npos)
            row.bandGhz = 5.0f;
    }
    return row;
}

} // namespace

std::optional<std::string> find_wifi_interface(std::string_view text) {
    bool in_wifi_port = false;
    for (const std::string_view raw : split_lines(text)) {
        const std::string_view line = trim_unicode_whitespace(raw);
        if (auto port = after_prefix(line, "Hardware Port:")) {
            const std::string name = ascii_lowercase(trim_unicode_whitespace(*port));
            // Every Hardware Port line resets the flag, so a Device line is taken only inside a
            // Wi-Fi port's block.
            in_wifi_port = name == "wi-fi" || name == "airport";
            continue;
        }
        if (!in_wifi_port)
            continue;
        if (auto device = after_prefix(line, "Device:")) {
            const std::string_view name = trim_unicode_whitespace(*device);
            // The first Wi-Fi port's Device line decides the result, and an empty name gives none
            // without looking at later ports.
            if (name.empty())
                return std::nullopt;
            return std::string(name);
        }
    }
    return std::nullopt;
}

std::vector<WifiNetwork> read_scan_script_rows(std::string_view bytes) {
    // When the array cannot be read at all there are no rows, and the error text is not kept.
    auto rows = read_wifi_network_rows(bytes);
    if (!rows)
        return {};
    std::vector<WifiNetwork> usable;
    for (WifiNetwork& row : *rows) {
        auto ssid = usable_ssid(row.ssid);
        if (!ssid)
            continue;
        row.ssid = std::move(*ssid);
        // The BSSID is only lower-cased here; it is not checked with is_bssid.
        if (row.bssid)
            row.bssid = ascii_lowercase(*row.bssid);
        usable.push_back(std::move(row));
    }
    return usable;
}

std::vector<WifiNetwork> read_airport_table(std::string_view text) {
    std::vector<WifiNetwork> rows;
    const auto lines = split_lines(text);
    for (std::size_t l = 1; l < lines.size(); ++l) {
        const auto tokens = split_tokens(lines[l]);
        std::size_t b = 0;
        // The first BSSID-shaped token ends the SSID. b == 0 means there are no SSID tokens and b
        // == size means there is no BSSID; both lines are skipped.
        while (b < tokens.size() && !is_bssid(tokens[b]))
            ++b;
        if (b == tokens.size() || b == 0)
            continue;
        // Joining with single blanks changes the SSID's inner white space, so "My  Net" with two
        // blanks comes out as "My Net".
        std::string joined(tokens[0]);
        for (std::size_t i = 1; i < b; ++i)
            joined.append(" ").append(tokens[i]);
        auto ssid = usable_ssid(joined);
        if (!ssid)
            continue;
        WifiNetwork row{std::move(*ssid), std::nullopt, ascii_lowercase(tokens[b]), std::nullopt};
        if (b + 1 < tokens.size())
            row.signalDbm = read_whole_number<std::int32_t>(tokens[b + 1], true);
        // The channel column follows the RSSI: "6", "36", "149,+1", "36,80" (a "," marks a wide
        // 5 GHz channel).
        if (b + 2 < tokens.size()) {
            const std::string_view channel = tokens[b + 2];
            if (channel.find(',') != std::string_view::npos) {
                row.bandGhz = 5.0f;
            } else if (auto number = read_whole_number<std::uint16_t>(channel, false)) {
                // Channels below 15 give 2.4 GHz and the others 5 GHz. For example, "6" gives 2.4
                // and "149" gives 5.0, while "149,+1" was handled by the branch above.
                row.bandGhz = *number < 15 ? 2.4f : 5.0f;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<WifiNetwork> read_system_profiler_networks(std::string_view bytes,
                                                       std::string_view interface) {
    SystemProfilerReader reader;
    bool complete = false;
    // A library exception counts as an incomplete parse, so malformed JSON gives no rows.
    try {
        complete = json::sax_parse(bytes.begin(), bytes.end(), &reader, json::input_format_t::json,
                                   /*strict=*/true);
    } catch (const json::exception&) {
        complete = false;
    }
    if (!complete)
        return {};
    std::vector<WifiNetwork> rows;
    for (const SpInterface& entry : reader.interfaces()) {
        // Names are compared byte for byte, and an interface without _name never matches.
        if (!entry.name || *entry.name != interface)
            continue;
        for (const SpNetwork& network : entry.others)
            if (auto row = system_profiler_row(network))
                rows.push_back(std::move(*row));
        // The current network comes after the others, so a caller folding the rows in order meets
        // it last.
        if (entry.current)
            if (auto row = system_profiler_row(*entry.current))
                rows.push_back(std::move(*row));
    }
    return rows;
}

std::vector<std::string> read_preferred_networks(std::string_view text) {
    std::vector<std::string> ssids;
    const auto lines = split_lines(text);
    // Index 0 is the heading. Each later line is an SSID after trimming, and blank or unusable
    // lines are dropped.
    for (std::size_t l = 1; l < lines.size(); ++l)
        if (auto ssid = usable_ssid(lines[l]))
            ssids.push_back(std::move(*ssid));
    return ssids;
}

std::optional<std::string> read_ssid_scutil(std::string_view text) {
    return ssid_of_first_line(text, "SSID_STR :");
}

std::optional<std::string> read_ssid_airport_network(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    // The phrase is searched for anywhere, so a text containing "not associated" gives none even
    // when it also has the prefix.
    if (trimmed.find("not associated") != std::string_view::npos)
        return std::nullopt;
    // The prefix counts only at the start of the trimmed text, and the SSID is all of the rest.
    if (auto rest = after_prefix(trimmed, "Current Wi-Fi Network:"))
        return usable_ssid(*rest);
    return std::nullopt;
}

// A "BSSID :" line does not match, because the trimmed line has to start with "SSID :".
std::optional<std::string> read_ssid_ipconfig_summary(std::string_view text) {
    return ssid_of_first_line(text, "SSID :");
}

} // namespace pelmor
