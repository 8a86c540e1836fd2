#include "world/wifi.hpp"

#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace pelmor::sim {

namespace {

using json = nlohmann::json;

// Lowercase only, so from_hex rejects uppercase digits.
constexpr char kHexDigits[] = "0123456789abcdef";

// Two digits per byte, high nibble first: bytes 0xff 0x01 give "ff01".
std::string to_hex(std::string_view bytes) {
    std::string hex;
    for (const unsigned char byte : bytes) {
        hex += kHexDigits[byte >> 4];
        hex += kHexDigits[byte & 15];
    }
    return hex;
}

// Gives nothing for an odd length or for any character outside kHexDigits; "0a" gives one byte of
// value 10.
std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int value = 0;
        for (const char digit : hex.substr(i, 2)) {
            // Searching only the first 16 characters keeps the array's terminating NUL from
            // matching a '\0' in the input.
            const char* found = std::char_traits<char>::find(kHexDigits, 16, digit);
            if (found == nullptr)
                return std::nullopt;
            value = value * 16 + static_cast<int>(found - kHexDigits);
        }
        bytes += static_cast<char>(value);
    }
    return bytes;
}

std::vector<WifiPort> default_ports() {
    return {{"Wi-Fi", "en0", "a4:83:e7:2c:19:5e"}, {"Thunderbolt Bridge", "bridge0", "N/A"}};
}

json answer_to_json(const ToolAnswer& answer) {
    // An absent answer is stored as the flag alone; parse_state restores status 0 and empty
    // outputs for it.
    if (answer.absent)
        return {{"absent", true}};
    return {{"status", answer.status},
            {"stdout", bytes_to_json(answer.out)},
            {"stderr", bytes_to_json(answer.err)}};
}

// Reads the state, throwing json exceptions or a text for a damaged one.
WifiState parse_state(const json& section) {
    // Rethrows a bad byte value as runtime_error, so that from_json's catch of std::exception
    // reports it together with the JSON errors.
    auto bytes = [](const json& value) {
        auto read = bytes_from_json(value);
        if (!read)
            throw std::runtime_error(read.error());
        return *read;
    };
    WifiState state;
    if (section.contains("ports")) {
        for (const auto& port : section.at("ports"))
            state.ports.push_back({port.at("name").get<std::string>(), bytes(port.at("device")),
                                   port.at("address").get<std::string>()});
    } else {
        state.ports = default_ports();
    }
    // A missing "networks", "preferred", "answers" or "calls" key means an empty list. Within a
    // network every key is required, and "bssid" must be present but may be null.
    for (const auto& item : section.value("networks", json::array())) {
        WifiSimNetwork network;
        network.ssid = bytes(item.at("ssid"));
        item.at("rssi").get_to(network.rssi);
        item.at("noise").get_to(network.noise);
        if (!item.at("bssid").is_null())
            network.bssid = item.at("bssid").get<std::string>();
        item.at("channel").get_to(network.channel);
        item.at("width").get_to(network.width);
        item.at("security").get_to(network.security);
        state.networks.push_back(std::move(network));
    }
    if (section.contains("joined") && !section.at("joined").is_null())
        state.joined = bytes(section.at("joined"));
    for (const auto& ssid : section.value("preferred", json::array()))
        state.preferred.push_back(bytes(ssid));
    const json answers = section.value("answers", json::object());
    for (const auto& [key, item] : answers.items()) {
        ToolAnswer answer;
        // Each field has a default, so {"absent": true} alone is a complete answer.
        answer.absent = item.value("absent", false);
        answer.status = item.value("status", 0);
        answer.out = bytes(item.value("stdout", json("")));
        answer.err = bytes(item.value("stderr", json("")));
        state.answers[key] = std::move(answer);
    }
    for (const auto& item : section.value("calls", json::array())) {
        WifiCall call;
        call.tool = item.at("tool").get<std::string>();
        for (const auto& arg : item.at("args"))
            call.args.push_back(bytes(arg));
        if (item.contains("input"))
            call.input = bytes(item.at("input"));
        state.calls.push_back(std::move(call));
    }
    return state;
}

// Repeats write until every byte is out, since one call may write only part. A failed or
// zero-length write ends it silently and drops the rest.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

json bytes_to_json(std::string_view bytes) {
    json text = std::string(bytes);
    // The dump only probes: with the default strict handler it throws type_error on bytes that are
    // not UTF-8, so "\xff" becomes {"hex": "ff"}.
    try {
        (void)text.dump(); // refuses text that is not UTF-8
        return text;
    } catch (const json::type_error&) {
        return {{"hex", to_hex(bytes)}};
    }
}

std::string foundation_json_string(std::string_view text) {
    // With ensure_ascii off, other characters stay as they are, and the replace handler puts
    // U+FFFD in place of invalid bytes.
    const std::string quoted =
        json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
    std::string escaped;
    // JSON escaping never emits "/" itself, so only slashes from the text gain a backslash: a/b
    // comes out as "a\/b".
    for (const char c : quoted) {
        if (c == '/')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

SimResult<std::string> bytes_from_json(const json& value) {
    if (value.is_string())
        return value.get<std::string>();
    // An object whose "hex" string fails to decode falls through to the error.
    if (value.is_object() && value.contains("hex") && value.at("hex").is_string())
        if (auto bytes = from_hex(value.at("hex").get<std::string>()))
            return *bytes;
    return std::unexpected("not a text or {\"hex\": ...}: " + value.dump());
}

SimResult<WifiState> WifiState::from_json(const json& section) {
    // A section that was never written is null (section() inserts null for a new name) and reads
    // as an empty one, which gives the default ports and nothing else.
    if (section.is_null())
        return from_json(json::object());
    try {
        return parse_state(section);
    } catch (const std::exception& failure) {
        return std::unexpected(std::string("damaged Wi-Fi state: ") + failure.what());
    }
}

json WifiState::to_json() const {
    json section = json::object();
    // "ports" is always written, so after the first store the default ports become explicit and
    // persist.
    section["ports"] = json::array();
    for (const auto& port : ports)
        section["ports"].push_back({{"name", port.name},
                                    {"device", bytes_to_json(port.device)},
                                    {"address", port.address}});
    section["networks"] = json::array();
    for (const auto& network : networks)
        section["networks"].push_back({{"ssid", bytes_to_json(network.ssid)},
                                       {"rssi", network.rssi},
                                       {"noise", network.noise},
                                       {"bssid", network.bssid ? json(*network.bssid) : json()},
                                       {"channel", network.channel},
                                       {"width", network.width},
                                       {"security", network.security}});
    section["joined"] = joined ? bytes_to_json(*joined) : json();
    section["preferred"] = json::array();
    for (const auto& ssid : preferred)
        section["preferred"].push_back(bytes_to_json(ssid));
    section["answers"] = json::object();
    for (const auto& [key, answer] : answers)
        section["answers"][key] = answer_to_json(answer);
    section["calls"] = json::array();
    for (const auto& call : calls) {
        json item = {{"tool", call.tool}, {"args", json::array()}};
        for (const auto& arg : call.args)
            item["args"].push_back(bytes_to_json(arg));
        if (call.input)
            item["input"] = bytes_to_json(*call.input);
        section["calls"].push_back(std::move(item));
    }
    return section;
}

const WifiPort* WifiState::wifi_port() const {
    for (const auto& port : ports)
        if (port.name == "Wi-Fi" || port.name == "AirPort")
            return &port;
    return nullptr;
}

bool WifiState::is_wifi_device(std::string_view device) const {
    const WifiPort* port = wifi_port();
    // The empty-device check keeps an empty `device` from matching a port that has no device.
    return port != nullptr && !port->device.empty() && port->device == device;
}

const WifiSimNetwork* WifiState::joined_network() const {
    if (!joined)
        return nullptr;
    // Several access points can share an SSID; the strict > keeps the first of equal strength, so
    // RSSIs -70, -50, -50 pick the first -50.
    const WifiSimNetwork* strongest = nullptr;
    for (const auto& network : networks)
        if (network.ssid == *joined && (strongest == nullptr || network.rssi > strongest->rssi))
            strongest = &network;
    return strongest;
}

const ToolAnswer* WifiState::answer_for(std::string_view tool,
                                        const std::vector<std::string>& args) const {
    // For `networksetup -getairportpower en0` the key "networksetup -getairportpower" is tried
    // before "networksetup"; only the first argument ever counts.
    if (!args.empty())
        if (auto it = answers.find(std::string(tool) + " " + args.front()); it != answers.end())
            return &it->second;
    if (auto it = answers.find(std::string(tool)); it != answers.end())
        return &it->second;
    return nullptr;
}

SimResult<WifiState> load_wifi(World& world) {
    return WifiState::from_json(world.section("wifi"));
}

void store_wifi(World& world, const WifiState& state) {
    // section() inserts the section when it is missing.
    world.section("wifi") = state.to_json();
}

std::filesystem::path world_tools_dir(const World& world) {
    return world.dir() / "root";
}

// `call` is taken by value because it is copied into the log.
int run_wifi_tool(WifiCall call, const std::function<ToolReply(const WifiState&)>& reply) {
    const std::string tool = call.tool;
    auto fail = [&](const std::string& message) {
        std::cerr << tool << " (simulated Mac): " << message << '\n';
        return 1;
    };
    auto dir = world_dir_from_environment();
    if (!dir)
        return fail(dir.error());
    WifiState state;
    // The lock covers only the recording; the answer below is chosen from `state` after the lock
    // is released, and that state already includes this call.
    auto recorded = change_world(*dir, [&](World& world) -> SimResult<void> {
        auto loaded = load_wifi(world);
        if (!loaded)
            return std::unexpected(loaded.error());
        state = std::move(*loaded);
        state.calls.push_back(call);
        // Keeps the newest kMaxCalls entries: with 201 entries the oldest one is erased.
        if (state.calls.size() > WifiState::kMaxCalls)
            state.calls.erase(state.calls.begin(),
                              state.calls.end() - static_cast<long>(WifiState::kMaxCalls));
        store_wifi(world, state);
        return {};
    });
    // When the world cannot be found or read, only the message goes to standard error, with status
    // 1; no answer is printed.
    if (!recorded)
        return fail(recorded.error());

    ToolReply out;
    if (const ToolAnswer* answer = state.answer_for(tool, call.args)) {
        if (answer->absent)
            out = {127, "", tool + ": command not found (absent on this simulated Mac)\n"};
        else
            out = {answer->status, answer->out, answer->err};
    } else {
        out = reply(state);
    }
    // Raw bytes go straight to the descriptors, so output that is not UTF-8 passes through
    // unchanged.
    write_all(STDOUT_FILENO, out.out);
    write_all(STDERR_FILENO, out.err);
    return out.status;
}

} // namespace pelmor::sim
