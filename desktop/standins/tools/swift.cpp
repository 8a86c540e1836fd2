// The stand-in for `swift -e`: it runs only the program's CoreWLAN scan script, and prints what
// that script prints on a Mac in the simulated Mac's state. JSONSerialization's habits are kept:
// keys in no particular order (here sorted), "/" escaped as "\/", 5.0 written as 5.

#include "wifi/scan_script.hpp"
#include "world/wifi.hpp"

#include <string>
#include <vector>

namespace sim = pelmor::sim;

namespace {

bool is_utf8(std::string_view bytes) {
    return sim::bytes_to_json(bytes).is_string();
}

sim::ToolReply scan(const sim::WifiState& state) {
    const sim::WifiPort* port = state.wifi_port();
    if (port == nullptr || port->device.empty())
        return {0, "[]\n", ""};
    std::string out = "[";
    bool first = true;
    for (const auto& network : state.networks) {
        // CoreWLAN gives no SSID for a hidden network or one whose name is not text.
        if (network.ssid.empty() || !is_utf8(network.ssid))
            continue;
        if (!first)
            out += ',';
        first = false;
        out += "{\"bandGhz\":";
        out += network.band_ghz() < 3 ? "2.4" : "5";
        out +=
            ",\"bssid\":" + (network.bssid ? sim::foundation_json_string(*network.bssid) : "null");
        out += ",\"signalDbm\":" + std::to_string(network.rssi);
        out += ",\"ssid\":" + sim::foundation_json_string(network.ssid) + "}";
    }
    out += "]";
    return {0, out, ""};
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool ours =
        args.size() == 2 && args[0] == "-e" && args[1] == pelmor::CORE_WLAN_SCAN_SCRIPT;
    if (ours)
        args[1] = std::string(sim::kScanScriptMark);
    return sim::run_wifi_tool({"swift", args, {}}, [&](const sim::WifiState& state) {
        if (!ours)
            return sim::ToolReply{
                1, "", "swift (simulated Mac): runs only the program's CoreWLAN scan script\n"};
        return scan(state);
    });
}
