// The stand-in for macOS networksetup: answers -listallhardwareports,
// -listpreferredwirelessnetworks and -getairportnetwork from the simulated Mac's Wi-Fi state, in
// the real tool's layout. A device that is not the Wi-Fi port's fails as on a Mac.

#include "world/wifi.hpp"

#include <string>
#include <vector>

namespace sim = pelmor::sim;

namespace {

constexpr std::string_view kUsage =
    "Usage: networksetup -listallhardwareports\n"
    "       networksetup -listpreferredwirelessnetworks <device name>\n"
    "       networksetup -getairportnetwork <device name>\n";

sim::ToolReply not_wifi(const std::string& device) {
    // This gives status 1, empty output and the two-line message as error text, the same for both
    // device-taking options.
    return {1, "",
            device +
                " is not a Wi-Fi interface.\n** Error: Error obtaining wireless information.\n"};
}

// Dispatch is on the exact argument count and option, so a known option with the wrong count falls
// through to the usage reply.
sim::ToolReply answer(const sim::WifiState& state, const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "-listallhardwareports") {
        // Every port is listed, Wi-Fi or not, each followed by a blank line, with one leading
        // blank line and the VLAN trailer at the end.
        std::string out = "\n";
        for (const auto& port : state.ports)
            out += "Hardware Port: " + port.name + "\nDevice: " + port.device +
                   "\nEthernet Address: " + port.address + "\n\n";
        out += "VLAN Configurations\n===================\n";
        return {0, out, ""};
    }
    if (args.size() == 2 && args[0] == "-listpreferredwirelessnetworks") {
        if (!state.is_wifi_device(args[1]))
            return not_wifi(args[1]);
        std::string out = "Preferred networks on " + args[1] + ":\n";
        // Preferred networks are printed in stored order, one per tab-indented line; an empty list
        // prints only the heading.
        for (const auto& ssid : state.preferred)
            out += "\t" + ssid + "\n";
        return {0, out, ""};
    }
    if (args.size() == 2 && args[0] == "-getairportnetwork") {
        if (!state.is_wifi_device(args[1]))
            return not_wifi(args[1]);
        // Not being joined is still a success with status 0, reported on standard output.
        if (!state.joined)
            return {0, "You are not associated with an AirPort network.\n", ""};
        return {0, "Current Wi-Fi Network: " + *state.joined + "\n", ""};
    }
    return {1, "", std::string(kUsage)};
}

} // namespace

int main(int argc, char** argv) {
    sim::WifiCall call{"networksetup", std::vector<std::string>(argv + 1, argv + argc), {}};
    // args is copied before call is moved into run_wifi_tool, so the callback still sees the
    // arguments.
    const auto args = call.args;
    return sim::run_wifi_tool(std::move(call),
                              [&](const sim::WifiState& state) { return answer(state, args); });
}
