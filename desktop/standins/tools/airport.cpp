// The stand-in for the airport tool (installed at its macOS path under the stand-ins' root):
// `airport -s` prints the networks in range as the real tool's table, the SSID right-aligned in
// 32 columns, then BSSID, RSSI, CHANNEL, HT, CC and SECURITY. A hidden network has a blank SSID
// and a network whose BSSID the system withholds a blank BSSID column.

#include "world/wifi.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace sim = pelmor::sim;

namespace {

std::string channel_text(const sim::WifiSimNetwork& network) {
    std::string text = std::to_string(network.channel);
    if (network.width == 40)
        text += ",+1";
    else if (network.width > 40)
        text += "," + std::to_string(network.width);
    return text;
}

std::string security_text(const std::string& security) {
    if (security.find("WPA3") != std::string::npos)
        return "RSN(SAE/AES/AES)";
    if (security.find("WPA2") != std::string::npos)
        return "WPA2(PSK/AES/AES)";
    if (security.find("WPA") != std::string::npos)
        return "WPA(PSK/TKIP/TKIP)";
    if (security == "None" || security == "Open")
        return "NONE";
    return security;
}

std::string padded(std::string text, std::size_t width, bool right) {
    if (text.size() >= width)
        return text;
    const std::string fill(width - text.size(), ' ');
    return right ? fill + text : text + fill;
}

sim::ToolReply scan(const sim::WifiState& state) {
    const sim::WifiPort* port = state.wifi_port();
    if (port == nullptr || port->device.empty())
        return {1, "", "No Wi-Fi interface found.\n"};
    std::string out = padded("SSID", 32, true) + " " + padded("BSSID", 17, false) +
                      " RSSI CHANNEL HT CC SECURITY (auth/unicast/group)\n";
    for (const auto& network : state.networks)
        out += padded(network.ssid, 32, true) + " " +
               padded(network.bssid.value_or(""), 17, false) + " " +
               padded(std::to_string(network.rssi), 4, false) + " " +
               padded(channel_text(network), 7, false) + " Y  US " +
               security_text(network.security) + "\n";
    return {0, out, ""};
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return sim::run_wifi_tool({"airport", args, {}}, [&](const sim::WifiState& state) {
        if (args.size() != 1 || args[0] != "-s")
            return sim::ToolReply{1, "", "Usage: airport -s (the simulated Mac scans only)\n"};
        return scan(state);
    });
}
