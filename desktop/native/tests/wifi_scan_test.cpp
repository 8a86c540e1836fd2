// ctest-labels: standins tsan
// The Wi-Fi scan against the simulated Mac's tools: which sources run in which order, which
// failures end the scan and which are ignored, and the joined network. Each case names the tools
// that ran, from the call log the stand-ins keep in the world.

#include "disks_test_support.hpp"
#include "result_matchers.hpp"
#include "wifi/wifi_scan.hpp"
#include "wifi_test_support.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace pelmor {

namespace {

using test_support::IsOk;

using std::nullopt;
using test_support::ScratchDir;
using test_support::standins_bin;
using Calls = std::vector<std::string>;
using Rows = std::vector<WifiNetwork>;

// Compile-time check on the length of AIRPORT_TOOL_PATH; changing the constant stops the build
// here until this count agrees.
static_assert(AIRPORT_TOOL_PATH.size() == 89);

// The call log's lines for the tools of one scan.
const std::string kPorts = "networksetup -listallhardwareports";
const std::string kSwift = "swift -e CORE_WLAN_SCAN_SCRIPT";
// The log names the tool by its base name; the error texts below carry the full AIRPORT_TOOL_PATH
// instead.
const std::string kAirport = "airport -s";
const std::string kProfiler = "system_profiler -json SPAirPortDataType";
const std::string kPreferred = "networksetup -listpreferredwirelessnetworks en0";
// scutil takes its commands on standard input; the log shows them after "<" with the newlines
// written as \n.
const std::string kScutil = "scutil < show State:/Network/Interface/en0/AirPort\\nquit\\n";
const std::string kJoined = "networksetup -getairportnetwork en0";
const std::string kIpconfig = "ipconfig getsummary en0";

// A simulated Mac whose own tool folder is the only one on PATH, so a tool that the world takes
// away is missing for the scan.
class WifiMac {
public:
    // The world variable must be set before the sim commands run, and PATH is saved before it is
    // replaced, with "/usr/bin:/bin" used when it was unset. Both are process-wide, so only one
    // WifiMac may exist at a time; each loop below builds its WifiMac inside the iteration so the
    // destructor restores them before the next one.
    WifiMac() {
        ::setenv("PELMOR_SIM_WORLD", m_dir.path().c_str(), 1);
        sim({"init", "--disk0-size", "2G"});
        sim({"wifi", "calls", "--clear"});
        const char* path = std::getenv("PATH");
        m_saved_path = path ? path : "/usr/bin:/bin";
        ::setenv("PATH", (m_dir.path() / "root" / "bin").c_str(), 1);
    }
    ~WifiMac() {
        ::setenv("PATH", m_saved_path.c_str(), 1);
        ::unsetenv("PELMOR_SIM_WORLD");
    }

    // Runs `pelmor-sim wifi ...`; a failure fails the test.
    std::string wifi(std::vector<std::string> arguments) {
        // Puts the subcommand first, so callers pass only wifi's own arguments.
        arguments.insert(arguments.begin(), "wifi");
        return sim(std::move(arguments));
    }

    // The networks of the demo world: a duplicate at two strengths, a hidden one and one whose
    // name is not UTF-8 (which the script leaves out); joined to Home.
    void add_networks() {
        // This upper-case BSSID never shows in results, because the -55 Home row outranks this -61
        // one and takes BSSID and band.
        wifi({"add-network", "Home", "--rssi", "-61", "--channel", "6", "--bssid",
              "F0:9F:C2:00:00:01"});
        wifi({"add-network", "Lab", "--rssi", "-48", "--channel", "36", "--width", "80", "--bssid",
              "f0:9f:c2:00:00:02"});
        wifi({"add-network", "Home", "--rssi", "-55", "--channel", "149", "--bssid",
              "f0:9f:c2:00:00:03"});
        // Empty name: the hidden network that the table readers and the script leave out.
        wifi({"add-network", "", "--rssi", "-40"});
        wifi({"add-network", "Caf\xe9", "--rssi", "-70", "--bssid", "none"});
        wifi({"join", "Home"});
    }

    // Clears the log first so calls() lists only this scan's tools. AIRPORT_TOOL_PATH is absolute;
    // relative_path drops its root so the path lands under the world's root folder.
    Result<WifiScanResult> scan() {
        wifi({"calls", "--clear"});
        return scan_wifi_networks(
            (m_dir.path() / "root" / std::filesystem::path(AIRPORT_TOOL_PATH).relative_path())
                .string());
    }

    // One log line per tool run, in the order they ran.
    Calls calls() {
        Calls lines;
        std::istringstream log(wifi({"calls"}));
        for (std::string line; std::getline(log, line);)
            lines.push_back(line);
        return lines;
    }

private:
    std::string sim(std::vector<std::string> arguments) {
        return test_support::run_sim_checked(std::move(arguments));
    }

    ScratchDir m_dir;
    std::string m_saved_path;
};

// A name-only row, the shape the preferred list and an unlisted joined network give.
WifiNetwork bare(std::string ssid) {
    return {std::move(ssid), nullopt, nullopt, nullopt};
}

// With the script working, neither airport nor system_profiler runs, and scutil alone names the
// joined network. The hidden network and the non-UTF-8 one are absent, and Home appears once.
TEST(WifiScan, ScriptFirst) {
    WifiMac mac;
    mac.add_networks();
    auto result = mac.scan();
    ASSERT_THAT(result, IsOk());
    // The strongest row of Home gives its BSSID and band; the joined network keeps them.
    EXPECT_EQ(result->networks, (Rows{{"Lab", -48, "f0:9f:c2:00:00:02", 5.0f},
                                      {"Home", -55, "f0:9f:c2:00:00:03", 5.0f}}));
    EXPECT_EQ(result->connectedSsid, "Home");
    EXPECT_EQ(mac.calls(), (Calls{kPorts, kSwift, kScutil}));
}

// A port listing without a usable Wi-Fi device ends the scan successfully with an empty result
// after that single tool; the other ports stay unread.
TEST(WifiScan, NoWifiInterface) {
    for (const std::string ports : {"Ethernet=en0", "Wi-Fi=", "Wi-Fi 2=en1"}) {
        SCOPED_TRACE(ports);
        WifiMac mac;
        mac.add_networks();
        mac.wifi({"ports", ports, "Thunderbolt Bridge=bridge0"});
        auto result = mac.scan();
        ASSERT_THAT(result, IsOk());
        EXPECT_EQ(*result, WifiScanResult{});
        EXPECT_EQ(mac.calls(), Calls{kPorts});
    }
}

// The sources after the script, each running only while nothing usable was found.
TEST(WifiScan, SourceChain) {
    struct Case {
        std::string name;
        std::vector<std::vector<std::string>> setup;
        Calls calls;
        Rows networks;
    };
    // The airport table skips the hidden network (its line starts with the BSSID) and the one
    // without a BSSID; system_profiler keeps the latter, with U+FFFD in its name, and gives no
    // band for its 2 GHz channel text.
    const Rows airport_rows = {{"Lab", -48, "f0:9f:c2:00:00:02", 5.0f},
                               {"Home", -55, "f0:9f:c2:00:00:03", 5.0f}};
    const Rows profiler_rows = {{"Lab", -48, "f0:9f:c2:00:00:02", 5.0f},
                                {"Home", -55, "f0:9f:c2:00:00:03", 5.0f},
                                {"Caf\xef\xbf\xbd", -70, nullopt, nullopt}};
    // Bare rows ordered by name; the joined Home is among them already.
    const Rows preferred_rows = {bare("alpha"), bare("Home"), bare("Office")};
    const std::vector<std::string> no_swift = {"tool", "swift", "absent"};
    const std::vector<std::string> no_airport = {"tool", "airport", "absent"};
    // Office twice and a padded Home: the merge trims, keeps one of each and orders them by name,
    // as preferred_rows shows.
    const std::vector<std::string> preferred = {"preferred", "Office", " Home ", "alpha", "Office"};
    // Sources run in the order script, airport table, system_profiler, preferred list. An absent
    // or failing script, or one that gives only unusable names, moves on. An absent
    // system_profiler, or one that fails or gives unreadable output, also moves on. When a source
    // finds networks, the later sources never run. scutil runs last in every case, and the joined
    // Home ends up listed once.
    const Case cases[] = {
        {"script prints []",
         {{"tool", "swift", "answer", "--stdout", "[]"}},
         {kPorts, kSwift, kAirport, kScutil},
         airport_rows},
        {"script yields only unusable SSIDs",
         {{"tool", "swift", "answer", "--stdout", R"([{"ssid":" <redacted> "},{"ssid":"  "}])"}},
         {kPorts, kSwift, kAirport, kScutil},
         airport_rows},
        {"swift fails",
         {{"tool", "swift", "answer", "--status", "1", "--stderr", "CoreWLAN scan error: x"}},
         {kPorts, kSwift, kAirport, kScutil},
         airport_rows},
        {"swift absent", {no_swift}, {kPorts, kAirport, kScutil}, airport_rows},
        {"no airport tool: system_profiler",
         {no_swift, no_airport},
         {kPorts, kProfiler, kScutil},
         profiler_rows},
        {"system_profiler fails: preferred list",
         {no_swift,
          no_airport,
          {"tool", "system_profiler", "answer", "--status", "1", "--stderr", "busy"},
          preferred},
         {kPorts, kProfiler, kPreferred, kScutil},
         preferred_rows},
        {"system_profiler absent: preferred list",
         {no_swift, no_airport, {"tool", "system_profiler", "absent"}, preferred},
         {kPorts, kPreferred, kScutil},
         preferred_rows},
        {"system_profiler output unreadable: preferred list",
         {no_swift,
          no_airport,
          {"tool", "system_profiler", "answer", "--stdout", R"({"SPAirPortDataType":null})"},
          preferred},
         {kPorts, kProfiler, kPreferred, kScutil},
         preferred_rows},
        {"nothing anywhere: the joined network alone",
         {no_swift, no_airport, {"tool", "system_profiler", "absent"}},
         {kPorts, kPreferred, kScutil},
         {bare("Home")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WifiMac mac;
        mac.add_networks();
        for (const auto& command : c.setup)
            mac.wifi(command);
        auto result = mac.scan();
        ASSERT_THAT(result, IsOk());
        EXPECT_EQ(mac.calls(), c.calls);
        EXPECT_EQ(result->networks, c.networks);
        EXPECT_EQ(result->connectedSsid, "Home");
    }
}

// Names as each source prints them: the airport table joins its tokens by single blanks, the
// others keep the name's inner blanks; every source trims.
TEST(WifiScan, OddNamesAsEachSourceGivesThem) {
    // The name is over 32 bytes and holds doubled blanks, so it shows that no source cuts it short
    // and that only the airport table collapses the blanks.
    const std::string spaced = "A  very long name,  beyond the 32 bytes of 802.11";
    struct Case {
        std::string name;
        std::vector<std::vector<std::string>> setup;
        std::string listed;
    };
    const Case cases[] = {
        {"script", {}, spaced},
        {"airport",
         {{"tool", "swift", "absent"}},
         "A very long name, beyond the 32 bytes of 802.11"},
        {"system_profiler", {{"tool", "swift", "absent"}, {"tool", "airport", "absent"}}, spaced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WifiMac mac;
        mac.wifi({"add-network", spaced, "--rssi", "-50", "--channel", "36", "--bssid",
                  "aa:bb:cc:dd:ee:01"});
        mac.wifi({"add-network", "  Padded\t", "--rssi", "-60", "--channel", "36", "--bssid",
                  "aa:bb:cc:dd:ee:02"});
        for (const auto& command : c.setup)
            mac.wifi(command);
        auto result = mac.scan();
        ASSERT_THAT(result, IsOk());
        EXPECT_EQ(result->networks, (Rows{{c.listed, -50, "aa:bb:cc:dd:ee:01", 5.0f},
                                          {"Padded", -60, "aa:bb:cc:dd:ee:02", 5.0f}}));
        // No network was joined here, so all three connected-SSID readers find nothing.
        EXPECT_EQ(result->connectedSsid, nullopt);
    }
}

// scutil is asked first, then networksetup -getairportnetwork, then ipconfig getsummary; each runs
// only when the one before gave no usable name. When not joined, all three run and the result is
// nullopt.
TEST(WifiScan, ConnectedSsidChain) {
    struct Case {
        std::string name;
        std::vector<std::vector<std::string>> setup;
        std::optional<std::string> connected;
        Calls calls;
    };
    const std::string no_ssid = "<dictionary> {\n  Power Status : TRUE\n}\n";
    const Case cases[] = {
        {"scutil names it", {}, "Home", {kPorts, kSwift, kScutil}},
        {"scutil withholds it, networksetup names it",
         {{"tool", "scutil", "answer", "--stdout", "  SSID_STR : <redacted>\n"}},
         "Home",
         {kPorts, kSwift, kScutil, kJoined}},
        {"ipconfig names it",
         {{"tool", "scutil", "answer", "--stdout", no_ssid},
          {"tool", "networksetup -getairportnetwork", "answer", "--stdout",
           "You are not associated with an AirPort network.\n"}},
         "Home",
         {kPorts, kSwift, kScutil, kJoined, kIpconfig}},
        {"not joined", {{"leave"}}, nullopt, {kPorts, kSwift, kScutil, kJoined, kIpconfig}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WifiMac mac;
        mac.add_networks();
        for (const auto& command : c.setup)
            mac.wifi(command);
        auto result = mac.scan();
        ASSERT_THAT(result, IsOk());
        EXPECT_EQ(result->connectedSsid, c.connected);
        EXPECT_EQ(mac.calls(), c.calls);
    }
}

// A joined network missing from the scan is appended as a name-only row after every scanned row,
// even the one at -90, with its name trimmed.
TEST(WifiScan, ConnectedNetworkOutOfRangeIsListedLast) {
    WifiMac mac;
    mac.add_networks();
    mac.wifi({"join", "  Back Room "});
    mac.wifi({"add-network", "alpha", "--bssid", "none", "--channel", "1", "--rssi", "-90"});
    auto result = mac.scan();
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->connectedSsid, "Back Room");
    EXPECT_EQ(result->networks, (Rows{{"Lab", -48, "f0:9f:c2:00:00:02", 5.0f},
                                      {"Home", -55, "f0:9f:c2:00:00:03", 5.0f},
                                      {"alpha", -90, nullopt, 2.4f},
                                      bare("Back Room")}));
}

// These errors come back as the Result's error and the scan returns no networks. A failed run
// reads "Failed to run `command`: " followed by the trimmed stderr, with invalid UTF-8 replaced by
// U+FFFD; an absent tool gives the I/O error. An absent airport tool moves on, but airport exiting
// with a status ends the scan. An absent networksetup leaves the log empty because nothing ran.
TEST(WifiScan, FailuresThatEndTheScan) {
    struct Case {
        std::string name;
        std::vector<std::vector<std::string>> setup;
        std::string error;
        Calls calls;
    };
    const std::string airport = std::string(AIRPORT_TOOL_PATH);
    // The script printing [] sends the scan on to the airport tool.
    const std::vector<std::string> no_script = {"tool", "swift", "answer", "--stdout", "[]"};
    const Case cases[] = {
        {"hardware ports",
         {{"tool", "networksetup -listallhardwareports", "answer", "--status", "4", "--stderr",
           " no ports \n"}},
         "Failed to run `networksetup -listallhardwareports`: no ports",
         {kPorts}},
        {"networksetup absent",
         {{"tool", "networksetup", "absent"}},
         "I/O error: No such file or directory (os error 2)",
         {}},
        {"airport status 1",
         {no_script,
          {"tool", "airport", "answer", "--status", "1", "--stderr", "  airport: busy\n"}},
         "Failed to run `" + airport + " -s`: airport: busy",
         {kPorts, kSwift, kAirport}},
        {"preferred list",
         {no_script,
          {"tool", "airport", "absent"},
          {"tool", "system_profiler", "absent"},
          {"tool", "networksetup -listpreferredwirelessnetworks", "answer", "--status", "10"}},
         "Failed to run `networksetup -listpreferredwirelessnetworks en0`: ",
         {kPorts, kSwift, kPreferred}},
        // Networks were found, but the joined network cannot be asked for: nothing is returned.
        {"scutil absent",
         {{"tool", "scutil", "absent"}},
         "I/O error: No such file or directory (os error 2)",
         {kPorts, kSwift}},
        {"scutil status 1",
         {{"tool", "scutil", "answer", "--status", "1", "--stderr", "no"}},
         "Failed to run `scutil`: no",
         {kPorts, kSwift, kScutil}},
        {"getairportnetwork",
         {{"leave"},
          {"tool", "networksetup -getairportnetwork", "answer", "--status", "1", "--stderr",
           "en0 is not a Wi-Fi interface."}},
         "Failed to run `networksetup -getairportnetwork en0`: en0 is not a Wi-Fi interface.",
         {kPorts, kSwift, kScutil, kJoined}},
        {"ipconfig",
         {{"leave"},
          {"tool", "ipconfig", "answer", "--status", "1", "--stderr",
           "\xff"
           " failed"}},
         "Failed to run `ipconfig getsummary en0`: \xef\xbf\xbd failed",
         {kPorts, kSwift, kScutil, kJoined, kIpconfig}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WifiMac mac;
        mac.add_networks();
        for (const auto& command : c.setup)
            mac.wifi(command);
        auto result = mac.scan();
        // ASSERT_FALSE ends the case before result.error() could be read from a success.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display_text(), c.error);
        EXPECT_EQ(mac.calls(), c.calls);
    }
}

// Called without a path, the scan still reaches the airport tool inside the simulated world, as
// the airport line in the log shows.
TEST(WifiScan, ProgramFindsTheAirportToolUnderTheStandInsRoot) {
    WifiMac mac;
    mac.add_networks();
    mac.wifi({"tool", "swift", "absent"});
    mac.wifi({"calls", "--clear"});
    auto result = scan_wifi_networks();
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(mac.calls(), (Calls{kPorts, kAirport, kScutil}));
    EXPECT_EQ(result->networks.size(), 2u);
}

// Two scans of one world run at once on separate threads; both must succeed with equal results, so
// neither call may change state the other one reads.
TEST(WifiScan, ScansAtTheSameTimeShareNothing) {
    WifiMac mac;
    mac.add_networks();
    Result<WifiScanResult> first, second;
    std::thread other([&] { first = scan_wifi_networks(); });
    second = scan_wifi_networks();
    other.join();
    ASSERT_THAT(first, IsOk());
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(first->networks.size(), 2u);
}

} // namespace
} // namespace pelmor
