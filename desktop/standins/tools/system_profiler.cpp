// The stand-in for `system_profiler -json SPAirPortDataType`: the Wi-Fi interfaces of the
// simulated Mac (the Wi-Fi device with the networks in range, and awdl0 without), in the real
// tool's JSON layout: two-blank indents, " : " between key and value, "/" escaped. The joined
// network is the current network and is not repeated among the others; a hidden network has no
// "_name".

#include "world/wifi.hpp"

#include <string>
#include <vector>

namespace sim = pelmor::sim;
using ordered_json = nlohmann::ordered_json;

namespace {

// Prints non-empty objects and arrays one member per line, each indented two more than its parent,
// and writes " : " between key and value. Empty containers and numbers go through dump(). For
// example, {"a":[1]} at indent 0 becomes "{", then `  "a" : [`, then "    1", then "  ]", then
// "}".
void print(const ordered_json& value, int indent, std::string& out) {
    const std::string inner(static_cast<std::size_t>(indent + 2), ' ');
    if (value.is_object() && !value.empty()) {
        out += "{\n";
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            // The separator goes before every member except the first, so no trailing comma
            // appears.
            out += first ? "" : ",\n";
            first = false;
            out += inner + sim::foundation_json_string(key) + " : ";
            print(item, indent + 2, out);
        }
        out += "\n" + std::string(static_cast<std::size_t>(indent), ' ') + "}";
    } else if (value.is_array() && !value.empty()) {
        out += "[\n";
        bool first = true;
        for (const auto& item : value) {
            out += first ? "" : ",\n";
            first = false;
            out += inner;
            print(item, indent + 2, out);
        }
        out += "\n" + std::string(static_cast<std::size_t>(indent), ' ') + "]";
    } else if (value.is_string()) {
        out += sim::foundation_json_string(value.get<std::string>());
    } else {
        out += value.dump();
    }
}

// The strongest mode is checked first because the tests are substring matches. "WPA2" also
// contains "WPA", and a text such as "WPA2/WPA3" must give wpa3. Any other text, including an
// empty one, gives none.
std::string security_mode(const std::string& security) {
    if (security.find("WPA3") != std::string::npos)
        return "spairport_security_mode_wpa3_personal";
    if (security.find("WPA2") != std::string::npos)
        return "spairport_security_mode_wpa2_personal";
    if (security.find("WPA") != std::string::npos)
        return "spairport_security_mode_wpa_personal";
    return "spairport_security_mode_none";
}

// ordered_json keeps insertion order, so keys are added in sorted order. The current-network-only
// fields are slotted in at their sorted places. A network on channel 36, width 80, with band_ghz
// at least 3, gets "36 (5GHz, 80MHz)".
ordered_json network_json(const sim::WifiSimNetwork& network, bool current) {
    ordered_json item = ordered_json::object();
    if (!network.ssid.empty())
        item["_name"] = network.ssid;
    if (network.bssid)
        item["spairport_bssid"] = *network.bssid;
    item["spairport_network_channel"] = std::to_string(network.channel) + " (" +
                                        (network.band_ghz() < 3 ? "2GHz" : "5GHz") + ", " +
                                        std::to_string(network.width) + "MHz)";
    if (current) {
        item["spairport_network_country_code"] = "US";
        item["spairport_network_mcs"] = 9;
    }
    item["spairport_network_phymode"] = network.band_ghz() < 3 ? "802.11b/g/n" : "802.11a/n/ac";
    if (current)
        item["spairport_network_rate"] = 866;
    item["spairport_network_type"] = "spairport_network_type_station";
    item["spairport_security_mode"] = security_mode(network.security);
    item["spairport_signal_noise"] =
        std::to_string(network.rssi) + " dBm / " + std::to_string(network.noise) + " dBm";
    return item;
}

sim::ToolReply profile(const sim::WifiState& state) {
    ordered_json interfaces = ordered_json::array();
    if (const sim::WifiPort* port = state.wifi_port(); port != nullptr && !port->device.empty()) {
        // The joined network is matched by address, so only that very entry is left out of the
        // others.
        const sim::WifiSimNetwork* joined = state.joined_network();
        ordered_json others = ordered_json::array();
        for (const auto& network : state.networks)
            if (&network != joined)
                others.push_back(network_json(network, false));
        ordered_json wifi = {{"_name", port->device}};
        wifi["spairport_airport_other_local_wireless_networks"] = std::move(others);
        wifi["spairport_caps_airdrop"] = "spairport_caps_supported";
        // When the joined name is known but has no entry among the networks, the current network
        // shows only its "_name".
        if (joined != nullptr)
            wifi["spairport_current_network_information"] = network_json(*joined, true);
        else if (state.joined)
            wifi["spairport_current_network_information"] = {{"_name", *state.joined}};
        // The status follows state.joined alone, even when no scanned network matches it.
        wifi["spairport_status_information"] =
            state.joined ? "spairport_status_connected" : "spairport_status_disconnected";
        wifi["spairport_wireless_card_type"] = "Wi-Fi  (0x14E4, 0x4378)";
        wifi["spairport_wireless_country_code"] = "US";
        wifi["spairport_wireless_mac_address"] = port->address;
        wifi["spairport_wireless_phy_modes"] = "802.11 a/b/g/n/ac/ax";
        interfaces.push_back(std::move(wifi));
        interfaces.push_back({{"_name", "awdl0"},
                              {"spairport_wireless_mac_address", "8e:1f:64:3a:0b:7d"},
                              {"spairport_wireless_phy_modes", "802.11 a/b/g/n/ac/ax"}});
    }
    // The value of SPAirPortDataType is an array that holds one object. Without a Wi-Fi device the
    // interfaces array stays empty, but the software information is still printed.
    const ordered_json root = {{"SPAirPortDataType",
                                {{{"spairport_airport_interfaces", std::move(interfaces)},
                                  {"spairport_software_information",
                                   {{"spairport_corewlan_version", "16.0 (1657)"},
                                    {"spairport_diagnostics_version", "11.0 (1163)"},
                                    {"spairport_extra_version", "17.0 (1728)"}}}}}}};
    std::string out;
    print(root, 0, out);
    return {0, out + "\n", ""};
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return sim::run_wifi_tool({"system_profiler", args, {}}, [&](const sim::WifiState& state) {
        // The arguments must be exactly these two, in this order. Anything else exits 1 and prints
        // nothing on standard output.
        if (args != std::vector<std::string>{"-json", "SPAirPortDataType"})
            return sim::ToolReply{
                1, "", "system_profiler (simulated Mac): only -json SPAirPortDataType\n"};
        return profile(state);
    });
}
