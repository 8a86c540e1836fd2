/*
 * Runs macOS tools one after another and folds their rows into a single ScanMap that every source
 * writes to, so a later source only adds to what an earlier one left. run_required turns a tool's
 * start error or failure status into the scan's error through TRY, while run_optional drops both;
 * that is why swift and system_profiler can fail without ending the scan. Each fallback stage runs
 * only while the map is still empty. The joined SSID is merged last, and networks_in_order then
 * turns the map into the answer.
 */
#include "wifi/wifi_scan.hpp"

#include "core/text.hpp"
#include "core/try.hpp"
#include "platform/process.hpp"
#include "platform/tool_paths.hpp"
#include "wifi/network_merge.hpp"
#include "wifi/scan_readers.hpp"
#include "wifi/scan_script.hpp"

#include <filesystem>
#include <vector>

namespace pelmor {

namespace {

// A tool's failure status as CommandFailed: the command text and its trimmed standard error.
CommandError failed(std::string command, const ProcessOutput& output) {
    return CommandError::command_failed(
        std::move(command), std::string(trim_unicode_whitespace(utf8_lossy(output.stderr_bytes))));
}

// Runs a tool whose failure ends the scan; gives its standard output decoded as UTF-8.
Result<std::string> run_required(std::string program, std::vector<std::string> arguments,
                                 std::string command, std::optional<std::string> input = {}) {
    // When an input is given it goes to the tool's standard input; connected_ssid uses this to
    // send scutil its commands.
    SpawnOptions options;
    options.program = std::move(program);
    options.arguments = std::move(arguments);
    options.stdin_text = std::move(input);
    // A tool that cannot be started leaves here through TRY, before any status is looked at.
    const ProcessOutput output = TRY(run_process(options));
    if (!output.success())
        return std::unexpected(failed(std::move(command), output));
    return utf8_lossy(output.stdout_bytes);
}

// Runs a tool whose failure only means no rows; gives its standard output as bytes, or nothing.
std::optional<std::string> run_optional(std::string program, std::vector<std::string> arguments) {
    SpawnOptions options;
    options.program = std::move(program);
    options.arguments = std::move(arguments);
    // A start error and a failure status both become nothing, so the caller cannot tell them
    // apart.
    auto output = run_process(options);
    if (!output || !output->success())
        return std::nullopt;
    // The bytes go back as they are, without the UTF-8 decoding that run_required does.
    return std::move(output->stdout_bytes);
}

// A file system object at `path`, links followed; a path that cannot be examined counts as absent.
bool exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
}

void merge_rows(ScanMap& map, std::vector<WifiNetwork> rows) {
    // Rows go in one at a time, so merge_scanned_network decides which of two rows with the same
    // SSID survives.
    for (WifiNetwork& row : rows)
        merge_scanned_network(map, std::move(row));
}

WifiNetwork bare_row(std::string ssid) {
    return WifiNetwork{std::move(ssid), std::nullopt, std::nullopt, std::nullopt};
}

Result<std::optional<std::string>> connected_ssid(const std::string& interface) {
    // scutil reads its commands from standard input, and the trailing quit ends its session so
    // that the process exits.
    const std::string request = "show State:/Network/Interface/" + interface + "/AirPort\nquit\n";
    const std::string state = TRY(run_required("scutil", {}, "scutil", request));
    if (auto ssid = read_ssid_scutil(state))
        return ssid;
    const std::string joined = TRY(run_required("networksetup", {"-getairportnetwork", interface},
                                                "networksetup -getairportnetwork " + interface));
    if (auto ssid = read_ssid_airport_network(joined))
        return ssid;
    // The last source's own Result is returned as it is, so a failure of ipconfig also ends the
    // scan.
    return read_ssid_ipconfig(interface);
}

} // namespace

Result<WifiScanResult> scan_wifi_networks() {
    return scan_wifi_networks(tool_path(AIRPORT_TOOL_PATH));
}

Result<WifiScanResult> scan_wifi_networks(const std::string& airport_program) {
    ScanMap map;
    const std::string ports = TRY(run_required("networksetup", {"-listallhardwareports"},
                                               "networksetup -listallhardwareports"));
    const std::optional<std::string> interface = find_wifi_interface(ports);
    if (!interface)
        return WifiScanResult{};

    if (auto output = run_optional("swift", {"-e", std::string(CORE_WLAN_SCAN_SCRIPT)}))
        merge_rows(map, read_scan_script_rows(*output));

    if (map.empty()) {
        if (exists(airport_program)) {
            const std::string table =
                TRY(run_required(airport_program, {"-s"}, std::string(AIRPORT_TOOL_PATH) + " -s"));
            merge_rows(map, read_airport_table(table));
        } else if (auto output = run_optional("system_profiler", {"-json", "SPAirPortDataType"})) {
            merge_rows(map, read_system_profiler_networks(*output, *interface));
        }
    }

    if (map.empty()) {
        const std::string preferred =
            TRY(run_required("networksetup", {"-listpreferredwirelessnetworks", *interface},
                             "networksetup -listpreferredwirelessnetworks " + *interface));
        // Preferred networks carry only a name, so these rows have no signal, BSSID or band.
        for (std::string& ssid : read_preferred_networks(preferred))
            merge_scanned_network(map, bare_row(std::move(ssid)));
    }

    std::optional<std::string> connected = TRY(connected_ssid(*interface));
    // The joined SSID is merged even when a scan already listed it, and merge_scanned_network
    // settles the duplicate.
    if (connected)
        merge_scanned_network(map, bare_row(*connected));

    return WifiScanResult{networks_in_order(std::move(map)), std::move(connected)};
}

Result<std::optional<std::string>> read_ssid_ipconfig(const std::string& interface) {
    const std::string summary = TRY(
        run_required("ipconfig", {"getsummary", interface}, "ipconfig getsummary " + interface));
    return read_ssid_ipconfig_summary(summary);
}

} // namespace pelmor
