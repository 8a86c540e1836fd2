// The stand-in for scutil as the program uses it: commands on standard input, "show KEY" and
// "quit". It knows the key State:/Network/Interface/<Wi-Fi device>/AirPort and prints it as
// scutil prints a dictionary; SSID_STR is there while a network is joined (and its SSID is
// text). Any other key answers "No such key".

#include "world/wifi.hpp"

#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace sim = pelmor::sim;

namespace {

// Writes each byte as two lowercase hex digits, high half first, after a "0x"; the bytes "Hi"
// (0x48, 0x69) give "0x4869".
std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "0x";
    for (const unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

// Entries come in a fixed order, and Busy and Power Status are always present; when
// joined_network() gives null, BSSID and CHANNEL are left out while Auth Algorithm and SSID still
// follow state.joined.
std::string airport_dictionary(const sim::WifiState& state) {
    std::string out = "<dictionary> {\n";
    const sim::WifiSimNetwork* network = state.joined_network();
    if (state.joined)
        out += "  Auth Algorithm : 0\n";
    if (network != nullptr && network->bssid) {
        std::string digits;
        // The BSSID loses its colons, so "f0:9f:c2:00:00:01" prints as "<data> 0xf09fc2000001".
        for (const char c : *network->bssid)
            if (c != ':')
                digits += c;
        out += "  BSSID : <data> 0x" + digits + "\n";
    }
    out += "  Busy : FALSE\n";
    // A network whose band_ghz() is below 3 gets CHANNEL_FLAGS 10; any other gets 1040.
    if (network != nullptr)
        out += "  CHANNEL : <dictionary> {\n    CHANNEL : " + std::to_string(network->channel) +
               "\n    CHANNEL_FLAGS : " + (network->band_ghz() < 3 ? "10" : "1040") + "\n  }\n";
    out += "  Power Status : TRUE\n";
    if (state.joined) {
        out += "  SSID : <data> " + hex(*state.joined) + "\n";
        if (sim::bytes_to_json(*state.joined).is_string())
            out += "  SSID_STR : " + *state.joined + "\n";
    }
    return out + "}\n";
}

sim::ToolReply run_commands(const sim::WifiState& state, const std::string& input) {
    const sim::WifiPort* port = state.wifi_port();
    // Empty when there is no Wi-Fi port or its device name is empty; every show then answers No
    // such key.
    const std::string airport_key = port && !port->device.empty()
                                        ? "State:/Network/Interface/" + port->device + "/AirPort"
                                        : std::string();
    std::string out;
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string line = input.substr(start, end - start);
        // Steps past the line feed; after the last line, start reaches or passes input.size() and
        // the loop ends.
        start = end + 1;
        // Trailing spaces and carriage returns are dropped, so "quit\r" still stops and a key
        // followed by blanks still matches.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        if (line == "quit")
            break;
        // Lines other than "show KEY" and "quit" print nothing.
        if (line.starts_with("show ")) {
            const std::string key = line.substr(5);
            out += !airport_key.empty() && key == airport_key ? airport_dictionary(state)
                                                              : "  No such key\n";
        }
    }
    // The status is 0 even when keys were missing, and nothing goes to standard error.
    return {0, out, ""};
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string input(std::istreambuf_iterator<char>(std::cin), {});
    // A copy is kept because input is moved into the request given to run_wifi_tool, while the
    // callback still needs the commands.
    const std::string commands = input;
    return sim::run_wifi_tool({"scutil", args, std::move(input)}, [&](const sim::WifiState& state) {
        // Any argument on the command line makes the tool fail with status 1 instead of reading
        // commands.
        if (!args.empty())
            return sim::ToolReply{1, "",
                                  "scutil (simulated Mac): commands on standard input only\n"};
        return run_commands(state, commands);
    });
}
