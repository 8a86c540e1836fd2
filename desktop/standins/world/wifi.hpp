#pragma once

#include "world/world.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::sim {

// The Wi-Fi side of the simulated Mac, kept in the world's "wifi" section: the hardware ports,
// the networks in range, the joined network, the preferred list, how each Wi-Fi tool answers,
// and a log of the Wi-Fi tools' calls. SSIDs and tool outputs are bytes (an SSID need not be
// UTF-8); in the state file a text that is not UTF-8 is stored as {"hex": "..."}.

// One hardware port as `networksetup -listallhardwareports` lists it.
struct WifiPort {
    std::string name;    // "Wi-Fi", "Thunderbolt Bridge", ...
    std::string device;  // "en0"; may be empty
    std::string address; // "a4:83:e7:2c:19:5e" or "N/A"
};

// One network in range.
struct WifiSimNetwork {
    std::string ssid; // empty for a hidden network
    int rssi = -60;
    int noise = -92;
    std::optional<std::string> bssid; // none when the system gives none
    int channel = 6;
    int width = 20; // MHz
    std::string security = "WPA2 Personal";

    // 2.4 for the 2 GHz channels (1 to 14), 5.0 otherwise.
    double band_ghz() const { return channel <= 14 ? 2.4 : 5.0; }
};

// How a tool answers in place of what it would print for the world. `absent`: the tool is not
// on this Mac (see world_tools_dir); otherwise it prints `out` and `err` and ends with `status`.
struct ToolAnswer {
    bool absent = false;
    int status = 0;
    std::string out;
    std::string err;
};

// One run of a Wi-Fi tool: its name, its arguments (the swift stand-in logs the program's scan
// script as kScanScriptMark) and its standard input, when it reads one.
struct WifiCall {
    std::string tool;
    std::vector<std::string> args;
    std::optional<std::string> input;
};

inline constexpr std::string_view kScanScriptMark = "CORE_WLAN_SCAN_SCRIPT";

// The names of the Wi-Fi tools, as the world's answers and the call log name them.
inline constexpr std::string_view kWifiTools[] = {"networksetup",    "swift",  "airport",
                                                  "system_profiler", "scutil", "ipconfig"};

// The airport tool's macOS path, which the program maps under the stand-ins' root.
inline constexpr std::string_view kAirportPath =
    "/System/Library/PrivateFrameworks/Apple80211.framework/Versions/Current/Resources/airport";

struct WifiState {
    // A section without "ports" stands for a Mac with a Wi-Fi port en0 and a Thunderbolt Bridge.
    std::vector<WifiPort> ports;
    std::vector<WifiSimNetwork> networks; // in the order a scan finds them
    std::optional<std::string> joined;    // the SSID of the joined network
    std::vector<std::string> preferred;
    // Keyed by a tool's name, or by its name, a blank and its first argument (for one of
    // networksetup's commands); the longer key wins.
    std::map<std::string, ToolAnswer> answers;
    std::vector<WifiCall> calls; // the latest kMaxCalls, oldest first

    static constexpr std::size_t kMaxCalls = 200;

    static SimResult<WifiState> from_json(const nlohmann::json& section);
    nlohmann::json to_json() const;

    // The first port named "Wi-Fi" or "AirPort" (as networksetup names them), if any.
    const WifiPort* wifi_port() const;
    // The Wi-Fi device when `device` names the Wi-Fi port's (non-empty) device.
    bool is_wifi_device(std::string_view device) const;
    // The strongest network in range whose SSID is the joined one, if any.
    const WifiSimNetwork* joined_network() const;
    // The answer set for this tool run, if any.
    const ToolAnswer* answer_for(std::string_view tool, const std::vector<std::string>& args) const;
};

// Reads and writes the world's "wifi" section.
SimResult<WifiState> load_wifi(World& world);
void store_wifi(World& world, const WifiState& state);

// Where a world keeps its own set of tools: `<world>/root`, laid out like the stand-ins' root
// (bin/ and the airport tool's path below it), holding links to the stand-ins that this Mac has.
// A program run with `<world>/root/bin` on PATH, and pointed at the airport tool below it,
// finds a tool that the world marks absent missing, as on a Mac without it.
std::filesystem::path world_tools_dir(const World& world);

// What a stand-in prints and how it ends.
struct ToolReply {
    int status = 0;
    std::string out;
    std::string err;
};

// The frame of every Wi-Fi stand-in's main: records the call in the world, then answers as the
// world says (an absent tool that was started all the same, from the shared stand-ins' folder,
// answers like a shell for a missing command: status 127), or else prints what `reply` gives for
// the world's Wi-Fi state. Gives the exit status.
int run_wifi_tool(WifiCall call, const std::function<ToolReply(const WifiState&)>& reply);

// A JSON string as Foundation's JSONSerialization writes it: "/" escaped as "\/"; bytes that are
// not UTF-8 replaced by U+FFFD.
std::string foundation_json_string(std::string_view text);

// Bytes as a JSON value: a string when they are UTF-8, else {"hex": "..."}; and back.
nlohmann::json bytes_to_json(std::string_view bytes);
SimResult<std::string> bytes_from_json(const nlohmann::json& value);

} // namespace pelmor::sim
