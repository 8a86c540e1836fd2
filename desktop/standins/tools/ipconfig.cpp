// The stand-in for `ipconfig getsummary <device>`: the Wi-Fi device's summary as ipconfig prints
// it, with the SSID and BSSID of the joined network; an unknown device fails.

#include "world/wifi.hpp"

#include <string>
#include <vector>

namespace sim = pelmor::sim;

namespace {

// A device is known if it is the Wi-Fi device or any port's non-empty device name; an unknown one
// fails with status 1 and an error line.
sim::ToolReply summary(const sim::WifiState& state, const std::string& device) {
    bool known = state.is_wifi_device(device);
    for (const auto& port : state.ports)
        known = known || (!port.device.empty() && port.device == device);
    if (!known)
        return {1, "", "ipconfig: getsummary " + device + " failed\n"};
    // A known port that is not Wi-Fi gets a fixed, inactive Ethernet summary.
    if (!state.is_wifi_device(device))
        return {0, "<dictionary> {\n  InterfaceType : Ethernet\n  LinkStatusActive : FALSE\n}\n",
                ""};
    std::string out = "<dictionary> {\n";
    const sim::WifiSimNetwork* network = state.joined_network();
    // BSSID appears only when the joined network is found and has one. The IPv4 block, NetworkID,
    // SSID and Security appear only while joined is set, with fixed values.
    if (network != nullptr && network->bssid)
        out += "  BSSID : " + *network->bssid + "\n";
    if (state.joined)
        out += "  IPv4 : <array> {\n"
               "    0 : <dictionary> {\n"
               "      Addresses : <array> {\n"
               "        0 : 192.168.1.23\n"
               "      }\n"
               "      ConfigMethod : DHCP\n"
               "      IsPublished : TRUE\n"
               "      Router : 192.168.1.1\n"
               "    }\n"
               "  }\n";
    out += "  InterfaceType : WiFi\n";
    out += std::string("  LinkStatusActive : ") + (state.joined ? "TRUE" : "FALSE") + "\n";
    if (state.joined) {
        out += "  NetworkID : 6B3C1B1E-2F0A-4C1D-9E7A-1D2C3B4A5F60\n";
        out += "  SSID : " + *state.joined + "\n";
        out += "  Security : WPA2_PSK\n";
    }
    return {0, out + "}\n", ""};
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return sim::run_wifi_tool({"ipconfig", args, {}}, [&](const sim::WifiState& state) {
        // Any argument shape other than exactly getsummary and one device name gets the usage
        // reply with status 1.
        if (args.size() != 2 || args[0] != "getsummary")
            return sim::ToolReply{1, "", "usage: ipconfig getsummary <interface name>\n"};
        return summary(state, args[1]);
    });
}
