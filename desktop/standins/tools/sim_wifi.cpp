#include "sim_wifi.hpp"

#include "world/wifi.hpp"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>

namespace pelmor::sim {

// Appended to the error for a missing or unknown subcommand.
const std::string_view kWifiUsage =
    "usage: pelmor-sim [--world DIR] wifi ports [NAME=DEVICE]...   (replaces the hardware ports)\n"
    "       pelmor-sim [--world DIR] wifi add-network SSID [--rssi DBM] [--noise DBM]\n"
    "           [--bssid MAC|none] [--channel N] [--width MHZ] [--security TEXT]\n"
    "       pelmor-sim [--world DIR] wifi clear-networks\n"
    "       pelmor-sim [--world DIR] wifi join SSID | wifi leave\n"
    "       pelmor-sim [--world DIR] wifi preferred [SSID]...      (replaces the list)\n"
    "       pelmor-sim [--world DIR] wifi tool TOOL normal|absent\n"
    "       pelmor-sim [--world DIR] wifi tool TOOL answer [--status N] [--stdout TEXT]\n"
    "           [--stderr TEXT]      (TOOL may be \"networksetup -getairportnetwork\" and the "
    "like)\n"
    "       pelmor-sim [--world DIR] wifi calls [--clear]\n"
    "       pelmor-sim [--world DIR] wifi show | wifi tools-dir\n";

namespace {

namespace fs = std::filesystem;

// Lets helpers return an error from functions of any SimResult type, since std::unexpected
// converts to each of them.
std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

// Accepts only text that is wholly a decimal int, sign allowed: "-60" gives -60, while "", "12x",
// " 5" and values beyond int's range give nullopt.
std::optional<int> parse_int(const std::string& text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// "--name value" pairs after the positional arguments.
SimResult<std::map<std::string, std::string>> parse_options(const std::vector<std::string>& args,
                                                            std::size_t from,
                                                            const std::vector<std::string>& names) {
    std::map<std::string, std::string> values;
    // Every argument from `from` on must be a listed --name followed by a value; a bare word gives
    // an empty name and is refused. The value is taken as is even if it starts with "--", and a
    // repeated option keeps its last value.
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string name = args[i].starts_with("--") ? args[i].substr(2) : std::string();
        if (std::find(names.begin(), names.end(), name) == names.end())
            return fail("unexpected argument " + args[i]);
        if (i + 1 >= args.size())
            return fail("option " + args[i] + " needs a value");
        values[name] = args[++i];
    }
    return values;
}

// Takes the SSID first, then options; nothing stops two networks from sharing an SSID.
SimResult<void> add_network(WifiState& state, const std::vector<std::string>& args) {
    if (args.empty())
        return fail("add-network needs an SSID");
    auto options =
        parse_options(args, 1, {"rssi", "noise", "bssid", "channel", "width", "security"});
    if (!options)
        return fail(options.error());
    WifiSimNetwork network;
    network.ssid = args[0];
    // The four pairs can only form one list because these fields share one type; each field is
    // overwritten only when its option was given.
    for (auto [name, field] :
         {std::pair{"rssi", &network.rssi}, std::pair{"noise", &network.noise},
          std::pair{"channel", &network.channel}, std::pair{"width", &network.width}}) {
        if (auto it = options->find(name); it != options->end()) {
            const auto value = parse_int(it->second);
            if (!value)
                return fail("option --" + std::string(name) + " takes a whole number");
            *field = *value;
        }
    }
    // Checked after the options, so it covers the default channel as well as --channel.
    if (network.channel <= 0)
        return fail("--channel must be above 0");
    // The default BSSID comes from how many networks exist already: with two stored, the new one
    // gets f0:9f:c2:00:00:02. The buffer holds the 17 characters and the terminator, and counts
    // beyond 16777215 wrap round.
    const std::size_t count = state.networks.size();
    char bssid[18];
    std::snprintf(bssid, sizeof bssid, "f0:9f:c2:%02x:%02x:%02x", unsigned((count >> 16) & 255),
                  unsigned((count >> 8) & 255), unsigned(count & 255));
    network.bssid = bssid;
    // "none" leaves the network with no BSSID; any other text is stored without checking its form.
    if (auto it = options->find("bssid"); it != options->end()) {
        if (it->second == "none")
            network.bssid.reset();
        else
            network.bssid = it->second;
    }
    if (auto it = options->find("security"); it != options->end())
        network.security = it->second;
    state.networks.push_back(std::move(network));
    return {};
}

SimResult<void> set_ports(WifiState& state, const std::vector<std::string>& args) {
    // Ports are replaced, not added to; with no arguments the world ends up with no ports.
    state.ports.clear();
    for (const auto& arg : args) {
        const auto equals = arg.find('=');
        // Split at the first '='; an empty name is refused, but an empty device is accepted.
        if (equals == std::string::npos || equals == 0)
            return fail("a port is NAME=DEVICE, not " + arg);
        WifiPort port{arg.substr(0, equals), arg.substr(equals + 1), "N/A"};
        // Ports whose name contains "Bridge" keep "N/A" as address. The rest get a made-up one
        // whose last byte counts up from 0x5e by position in the list, so the first port ends in
        // 5e and the second in 5f.
        if (port.name.find("Bridge") == std::string::npos) {
            char address[18];
            std::snprintf(address, sizeof address, "a4:83:e7:2c:19:%02x",
                          unsigned(0x5e + state.ports.size()) & 255);
            port.address = address;
        }
        state.ports.push_back(std::move(port));
    }
    return {};
}

bool is_wifi_tool(std::string_view name) {
    return std::find(std::begin(kWifiTools), std::end(kWifiTools), name) != std::end(kWifiTools);
}

SimResult<void> set_tool(WifiState& state, const std::vector<std::string>& args) {
    if (args.size() < 2)
        return fail("tool needs a TOOL and normal, absent or answer");
    const std::string& key = args[0];
    // A key such as "networksetup -getairportnetwork" names one invocation; the tool is its text
    // before the first space, and that tool must be a Wi-Fi tool.
    const std::string tool = key.substr(0, key.find(' '));
    if (!is_wifi_tool(tool))
        return fail("no Wi-Fi tool " + tool);
    const std::string& mode = args[1];
    if (mode == "normal") {
        if (args.size() != 2)
            return fail("unexpected argument " + args[2]);
        // Normal means no override, so erasing a key that has none is not an error.
        state.answers.erase(key);
        return {};
    }
    if (mode == "absent") {
        if (args.size() != 2)
            return fail("unexpected argument " + args[2]);
        if (key != tool)
            return fail("only a whole tool can be absent, not " + key);
        // An absent answer carries status 0 and no output; link_world_tools then leaves the tool
        // out.
        state.answers[key] = ToolAnswer{true, 0, "", ""};
        return {};
    }
    if (mode != "answer")
        return fail("tool takes normal, absent or answer, not " + mode);
    auto options = parse_options(args, 2, {"status", "stdout", "stderr"});
    if (!options)
        return fail(options.error());
    // status keeps ToolAnswer's default unless --status is given; stdout and stderr default to
    // empty.
    ToolAnswer answer;
    if (auto it = options->find("status"); it != options->end()) {
        const auto status = parse_int(it->second);
        if (!status || *status < 0 || *status > 255)
            return fail("--status takes 0 to 255");
        answer.status = *status;
    }
    answer.out = options->contains("stdout") ? options->at("stdout") : "";
    answer.err = options->contains("stderr") ? options->at("stderr") : "";
    // Stored under the whole key, replacing any earlier answer for it.
    state.answers[key] = std::move(answer);
    return {};
}

// One line per call: the tool and its arguments, and its input (line feeds as \n) after " < ".
void print_calls(const WifiState& state) {
    // A call of scutil with no arguments and input "show K\nquit\n" prints as scutil < show
    // K\nquit\n, with each line feed written as a backslash and n.
    for (const auto& call : state.calls) {
        std::string line = call.tool;
        for (const auto& arg : call.args)
            line += " " + arg;
        if (call.input) {
            line += " < ";
            for (const char c : *call.input)
                line += c == '\n' ? std::string("\\n") : std::string(1, c);
        }
        std::cout << line << '\n';
    }
}

// The stand-ins' root that this pelmor-sim belongs to: the folder above its bin/.
SimResult<fs::path> shared_root() {
    std::error_code error;
    // /proc/self/exe names this binary; with it at <root>/bin/pelmor-sim, two parent_path calls
    // give <root>.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return fail("cannot find the stand-ins: " + error.message());
    return self.parent_path().parent_path();
}

// Makes <world>/root hold links to the stand-ins that this Mac has (see world_tools_dir).
SimResult<void> link_world_tools(const World& world, const WifiState& state) {
    auto shared = shared_root();
    if (!shared)
        return fail(shared.error());
    const fs::path root = world_tools_dir(world);
    const fs::path airport = root / fs::path(kAirportPath).relative_path();
    std::error_code error;
    // Removing the folder first makes tools dropped since the last run disappear from it.
    fs::remove_all(root, error);
    fs::create_directories(root / "bin", error);
    fs::create_directories(airport.parent_path(), error);
    if (error)
        return fail("cannot make " + root.string() + ": " + error.message());
    auto absent = [&](const std::string& tool) {
        // answer_for is asked with no arguments, so only an answer for the whole tool can mark it
        // absent.
        const ToolAnswer* answer = state.answer_for(tool, {});
        return answer != nullptr && answer->absent;
    };
    for (const auto& entry : fs::directory_iterator(*shared / "bin", error)) {
        const std::string name = entry.path().filename().string();
        // Entries that are not Wi-Fi tools are always linked; a Wi-Fi tool is skipped only when
        // marked absent.
        if (is_wifi_tool(name) && absent(name))
            continue;
        fs::create_symlink(entry.path(), root / "bin" / name, error);
        if (error)
            return fail("cannot link " + name + ": " + error.message());
    }
    if (!absent("airport")) {
        // The airport tool lives at kAirportPath's relative path under both the shared root and
        // the world's root, outside bin/.
        fs::create_symlink(*shared / fs::path(kAirportPath).relative_path(), airport, error);
        if (error)
            return fail("cannot link the airport tool: " + error.message());
    }
    return {};
}

} // namespace

SimResult<void> run_wifi_command(const fs::path& dir, std::vector<std::string> args) {
    if (args.empty())
        return fail("wifi needs a command\n" + std::string(kWifiUsage));
    // The subcommand is taken off so each helper sees only its own arguments.
    const std::string command = args.front();
    args.erase(args.begin());
    return change_world(dir, [&](World& world) -> SimResult<void> {
        auto state = load_wifi(world);
        if (!state)
            return fail(state.error());
        auto no_arguments = [&]() -> SimResult<void> {
            if (!args.empty())
                return fail("unexpected argument " + args.front());
            return {};
        };
        // A default SimResult<void> holds success, so branches that never set done, such as join
        // and preferred, go on to store.
        SimResult<void> done;
        if (command == "ports") {
            done = set_ports(*state, args);
        } else if (command == "add-network") {
            done = add_network(*state, args);
        } else if (command == "clear-networks") {
            // The list is cleared even when there are extra arguments, but that failure then
            // returns before the state is stored.
            done = no_arguments();
            state->networks.clear();
        } else if (command == "join") {
            if (args.size() != 1)
                return fail("join needs one SSID");
            // The SSID is stored without checking that a network of that name has been added.
            state->joined = args[0];
        } else if (command == "leave") {
            done = no_arguments();
            state->joined.reset();
        } else if (command == "preferred") {
            // Replaces the whole list; with no SSIDs the list becomes empty.
            state->preferred = args;
        } else if (command == "tool") {
            done = set_tool(*state, args);
        } else if (command == "calls") {
            // Only the single argument --clear clears the calls; with no arguments they are
            // printed, and anything else is an error.
            if (args == std::vector<std::string>{"--clear"})
                state->calls.clear();
            else if (done = no_arguments(); done)
                print_calls(*state);
        } else if (command == "show") {
            // Printing commands also store the state and relink the tools below, just like
            // changing ones.
            if (done = no_arguments(); done)
                std::cout << state->to_json().dump(2) << '\n';
        } else if (command == "tools-dir") {
            if (done = no_arguments(); done)
                std::cout << world_tools_dir(world).string() << '\n';
        } else {
            return fail("unknown wifi command " + command + "\n" + std::string(kWifiUsage));
        }
        if (!done)
            return done;
        // Reached after every successful subcommand, so the tools folder is rebuilt from the state
        // just stored.
        store_wifi(world, *state);
        return link_world_tools(world, *state);
    });
}

} // namespace pelmor::sim
