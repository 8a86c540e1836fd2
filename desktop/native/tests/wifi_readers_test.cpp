// The readers of the Wi-Fi tools' outputs, on fixture outputs in the tools' own layout and on
// small texts for each rule.

#include "wifi/scan_readers.hpp"
#include "wifi_test_support.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace pelmor {

namespace {

using std::nullopt;
using Rows = std::vector<WifiNetwork>;

// Reads the named file byte for byte from the folder given by PELMOR_FIXTURES_DIR. A missing file
// fails the test through EXPECT_TRUE and still returns an empty string, so the case's own
// comparison fails as well.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(PELMOR_FIXTURES_DIR) + "/wifi/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One input text and the device name or SSID expected from it; shared by the interface table and
// the connected-SSID tables.
struct SsidCase {
    std::string name;
    std::string text;
    std::optional<std::string> expected;
};

// A "Hardware Port:" line whose value, trimmed and compared ignoring case, is exactly Wi-Fi or
// AirPort arms a flag; any other port line clears it. The next "Device:" line while the flag is
// armed gives the name. The prefix itself must match in letter case, and blanks and "\r" are
// trimmed. An empty Device value ends the walk with nullopt instead of going on to later ports.
TEST(WifiReaders, FindWifiInterface) {
    const SsidCase cases[] = {
        {"listing of a Mac", fixture("hardware_ports.txt"), "en1"},
        {"AirPort", "Hardware Port: AirPort\nDevice: en2\n", "en2"},
        {"WI-FI with blanks", "Hardware Port:   WI-FI \r\n  Device:  en3 \r\n", "en3"},
        {"Wi-Fi 2 is another port", "Hardware Port: Wi-Fi 2\nDevice: en4\n", nullopt},
        {"Device before any Wi-Fi port is skipped",
         "Device: en0\nHardware Port: Wi-Fi\nEthernet Address: x\nDevice: en5", "en5"},
        {"empty Device ends the walk",
         "Hardware Port: Wi-Fi\nDevice:\nHardware Port: AirPort\n"
         "Device: en6\n",
         nullopt},
        {"a later port clears the flag",
         "Hardware Port: Wi-Fi\nHardware Port: Ethernet\nDevice: en0\n", nullopt},
        {"prefix compared with its letter case", "hardware port: Wi-Fi\nDevice: en7\n", nullopt},
        {"no Wi-Fi port", "Hardware Port: Ethernet\nDevice: en0\n", nullopt},
        {"empty output", "", nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_wifi_interface(c.text), c.expected);
    }
}

// The script's output is a JSON array of networks, each either an object with ssid, signalDbm,
// bssid and bandGhz, or a four-element array in that order. Key order is free, escapes are
// decoded, unknown keys are skipped, and optional keys may be absent or null. SSIDs pass through
// usable_ssid and rows that fail it are dropped; the BSSID is only lower-cased. Any fault gives no
// rows at all, not a partial list: a missing or null ssid, a repeated key, a signal beyond 32 bits
// or not whole, a band as text, a wrong array length, trailing text, invalid UTF-8 or non-JSON
// output.
TEST(WifiReaders, ScanScriptRows) {
    struct Case {
        std::string name;
        std::string output;
        Rows expected;
    };
    const Case cases[] = {
        {"no networks", "[]", {}},
        {"no interface", "[]\n", {}},
        // As JSONSerialization writes it: keys in no set order, "/" escaped, 5.0 as 5.
        {"two networks",
         R"([{"bandGhz":5,"bssid":"F0:9F:C2:10:00:01","signalDbm":-48,"ssid":"Lab\/5G"},)"
         R"({"ssid":" Home ","signalDbm":-61,"bssid":null,"bandGhz":2.4}])",
         {{"Lab/5G", -48, "f0:9f:c2:10:00:01", 5.0f}, {"Home", -61, nullopt, 2.4f}}},
        {"optional keys absent, unknown keys skipped",
         R"([{"ssid":"A","extra":{"deep":[1,[2]]}}])",
         {{"A", nullopt, nullopt, nullopt}}},
        {"array form", R"([["A",-50,"AA:BB",5.0]])", {{"A", -50, "aa:bb", 5.0f}}},
        {"BSSID lower-cased, not trimmed or tested",
         R"([{"ssid":"A","bssid":" XY:Z "}])",
         {{"A", nullopt, " xy:z ", nullopt}}},
        {"unusable SSIDs dropped",
         R"([{"ssid":" <Redacted> "},{"ssid":""},{"ssid":"B","signalDbm":-1}])",
         {{"B", -1, nullopt, nullopt}}},
        {"white space after the array",
         "[{\"ssid\":\"A\"}] \n\t",
         {{"A", nullopt, nullopt, nullopt}}},
        {"row without ssid", R"([{"ssid":"A"},{"signalDbm":-40}])", {}},
        {"null ssid", R"([{"ssid":null}])", {}},
        {"repeated key", R"([{"ssid":"A","ssid":"B"}])", {}},
        {"signal beyond 32 bits", R"([{"ssid":"A","signalDbm":2147483648}])", {}},
        {"signal not whole", R"([{"ssid":"A","signalDbm":-40.5}])", {}},
        {"band as text", R"([{"ssid":"A","bandGhz":"5"}])", {}},
        {"array form of three", R"([["A",-50,null]])", {}},
        {"text after the array", "[]x", {}},
        {"error text", "CoreWLAN scan error: busy\n", {}},
        {"empty output", "", {}},
        {"not UTF-8", "[{\"ssid\":\"\xff\"}]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_scan_script_rows(c.output), c.expected);
    }
}

// A line is split on runs of blanks and tabs. Words before the first BSSID-shaped token, joined by
// single blanks, form the SSID, and a line with no such words or no BSSID is skipped. The next
// token is the signal (a leading + is allowed, within 32 bits) and the one after it the channel.
// Channel 14 or lower gives 2.4 GHz and 15 gives 5 GHz, and a wide channel such as "1,+1" gives 5
// GHz. A channel of Y, -1 or one past 65535 gives no band. An unreadable signal still lets the
// channel be read.
TEST(WifiReaders, AirportTable) {
    // The table of a Mac: the BSSID-first line of a hidden network and the withheld name are
    // skipped; the channel column gives the band.
    EXPECT_EQ(read_airport_table(fixture("airport_scan.txt")),
              (Rows{{"Pelmor Lab", -48, "f0:9f:c2:10:00:01", 5.0f},
                    {"Home Wi-Fi", -61, "f0:9f:c2:10:00:02", 2.4f},
                    {"Cafe Guest", -74, "f0:9f:c2:10:00:03", 2.4f},
                    {"Home Wi-Fi", -70, "f0:9f:c2:10:00:04", 5.0f}}));

    struct Case {
        std::string name;
        std::string line;
        Rows expected;
    };
    // One BSSID shared by all cases; the upper-case form in one line comes back equal to it,
    // lower-cased.
    const std::string b = "aa:bb:cc:dd:ee:ff";
    const Case cases[] = {
        {"several blanks between words",
         "  My   Home\tNet " + b + " -50 6 Y US WPA2",
         {{"My Home Net", -50, b, 2.4f}}},
        {"only SSID and BSSID", "Net AA:BB:CC:DD:EE:FF", {{"Net", nullopt, b, nullopt}}},
        {"BSSID first", b + " -50 6 Y", {}},
        {"no BSSID", "Net -50 6 Y", {}},
        {"first BSSID-shaped token decides",
         "Net " + b + " 11:22:33:44:55:66 -50",
         {{"Net", nullopt, b, nullopt}}},
        {"channel 14", "Net " + b + " -50 14 Y", {{"Net", -50, b, 2.4f}}},
        {"channel 15", "Net " + b + " -50 15 Y", {{"Net", -50, b, 5.0f}}},
        {"channel +1", "Net " + b + " -50 +1 Y", {{"Net", -50, b, 2.4f}}},
        {"wide channel", "Net " + b + " -50 1,+1 Y", {{"Net", -50, b, 5.0f}}},
        {"channel Y", "Net " + b + " -50 Y US", {{"Net", -50, b, nullopt}}},
        {"channel -1", "Net " + b + " -50 -1 Y", {{"Net", -50, b, nullopt}}},
        {"channel beyond 65535", "Net " + b + " -50 65536 Y", {{"Net", -50, b, nullopt}}},
        {"signal with +", "Net " + b + " +5", {{"Net", 5, b, nullopt}}},
        {"signal that does not read", "Net " + b + " strong 36", {{"Net", nullopt, b, 5.0f}}},
        {"signal beyond 32 bits", "Net " + b + " -2147483649", {{"Net", nullopt, b, nullopt}}},
        {"signal +-5", "Net " + b + " +-5", {{"Net", nullopt, b, nullopt}}},
        {"unusable SSID", "REDACTED " + b + " -50 6", {}},
        {"SSID not UTF-8 (decoded with U+FFFD)",
         "Caf\xef\xbf\xbd " + b + " -50 6",
         {{"Caf\xef\xbf\xbd", -50, b, 2.4f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case line follows a heading line and ends in "\r\n". This checks that the first
        // line is dropped and that the carriage return never reaches the last token.
        EXPECT_EQ(read_airport_table("any heading " + b + " -1 6\n" + c.line + "\r\n"), c.expected);
    }
    // With no heading line, the only line is taken as the heading, so nothing is read.
    EXPECT_EQ(read_airport_table("Net " + b + " -50 6"), Rows{}) << "the first line is skipped";
}

// Only the interface whose name matches exactly, letter case included, gives rows; "en1" and "EN0"
// give none.
TEST(WifiReaders, SystemProfilerOfAMac) {
    const std::string output = fixture("system_profiler.json");
    EXPECT_EQ(read_system_profiler_networks(output, "en0"),
              (Rows{{"Pelmor Lab", -48, "f0:9f:c2:10:00:01", 5.0f},
                    {"Cafe Guest", -74, nullopt, nullopt},
                    {"Home Wi-Fi", -61, "f0:9f:c2:10:00:02", 5.0f}}));
    EXPECT_EQ(read_system_profiler_networks(output, "awdl0"),
              (Rows{{"Not Mine", -30, nullopt, nullopt}}));
    EXPECT_EQ(read_system_profiler_networks(output, "en1"), Rows{});
    EXPECT_EQ(read_system_profiler_networks(output, "EN0"), Rows{});
}

// The BSSID is trimmed and lower-cased, and kept only if is_bssid accepts it. Channel text holding
// "2.4" gives 2.4 GHz, text holding a 5 anywhere gives 5 GHz (even "15 (2GHz)"), and text with
// neither gives no band. The signal is the first token of the signal text read as an integer.
// Networks may be four-element arrays (name, signal, BSSID, channel) and interfaces three-element
// arrays ending with the current network. Any structural fault discards every row.
TEST(WifiReaders, SystemProfilerRules) {
    struct Case {
        std::string name;
        std::string output;
        Rows expected;
    };
    // One interface en0 holding `networks` (the text of a JSON array) as its other networks.
    const auto with_networks = [](const std::string& networks) {
        return R"({"SPAirPortDataType":[{"spairport_airport_interfaces":[{"_name":"en0",)"
               R"("spairport_airport_other_local_wireless_networks":)" +
               networks + "}]}]}";
    };
    const Case cases[] = {
        {"BSSID with blanks",
         with_networks(R"([{"_name":"A","spairport_bssid":" AA:BB:CC:DD:EE:FF "}])"),
         {{"A", nullopt, "aa:bb:cc:dd:ee:ff", nullopt}}},
        {"BSSID of five groups",
         with_networks(R"([{"_name":"A","spairport_bssid":"aa:bb:cc:dd:ee"}])"),
         {{"A", nullopt, nullopt, nullopt}}},
        {"channel with 2.4",
         with_networks(R"j([{"_name":"A","spairport_network_channel":"1 (2.4 GHz)"}])j"),
         {{"A", nullopt, nullopt, 2.4f}}},
        {"channel with a 5 anywhere",
         with_networks(R"j([{"_name":"A","spairport_network_channel":"15 (2GHz)"}])j"),
         {{"A", nullopt, nullopt, 5.0f}}},
        {"channel without either",
         with_networks(R"j([{"_name":"A","spairport_network_channel":"6 (2GHz, 20MHz)"}])j"),
         {{"A", nullopt, nullopt, nullopt}}},
        {"signal token that does not read",
         with_networks(R"([{"_name":"A","spairport_signal_noise":"strong / -90 dBm"}])"),
         {{"A", nullopt, nullopt, nullopt}}},
        {"signal of blanks",
         with_networks(R"([{"_name":"A","spairport_signal_noise":"  "}])"),
         {{"A", nullopt, nullopt, nullopt}}},
        {"unusable and missing names skipped",
         with_networks(
             R"([{"_name":" <redacted> "},{"spairport_signal_noise":"-50"},{"_name":"B"}])"),
         {{"B", nullopt, nullopt, nullopt}}},
        {"null optional fields",
         with_networks(R"([{"_name":"A","spairport_bssid":null}])"),
         {{"A", nullopt, nullopt, nullopt}}},
        {"unknown keys skipped whatever they hold",
         with_networks(R"([{"x":[[[{"_name":1}]]],"_name":"A","y":null,"z":{"_name":[]}}])"),
         {{"A", nullopt, nullopt, nullopt}}},
        {"network in array form",
         with_networks(R"([["A","-50 dBm","AA:BB:CC:DD:EE:FF","165"]])"),
         {{"A", -50, "aa:bb:cc:dd:ee:ff", 5.0f}}},
        {"interface in array form, current network last",
         R"({"SPAirPortDataType":[[[["en0",[{"_name":"A"}],{"_name":"B"}]]]]})",
         {{"A", nullopt, nullopt, nullopt}, {"B", nullopt, nullopt, nullopt}}},
        {"missing lists are empty",
         R"({"SPAirPortDataType":[{},[],{"spairport_airport_interfaces":[{"_name":"en0"}]}]})",
         {}},
        {"root in array form",
         R"([[{"spairport_airport_interfaces":[{"_name":"en0",)"
         R"("spairport_current_network_information":{"_name":"C"}}]}]])",
         {{"C", nullopt, nullopt, nullopt}}},
        {"current network null",
         R"({"SPAirPortDataType":[{"spairport_airport_interfaces":[{"_name":"en0",)"
         R"("spairport_current_network_information":null}]}]})",
         {}},
        // Unreadable outputs give no rows at all, also for rows read before the fault.
        {"listed key twice", with_networks(R"([{"_name":"A"},{"_name":"B","_name":"C"}])"), {}},
        {"null for a list", with_networks("null"), {}},
        {"object for a list", with_networks(R"({"_name":"A"})"), {}},
        {"number for a text", with_networks(R"([{"_name":"A"},{"_name":5}])"), {}},
        {"null element of a list", with_networks(R"([{"_name":"A"},null])"), {}},
        {"network array of three", with_networks(R"([["A","-50","aa:bb:cc:dd:ee:ff"]])"), {}},
        {"network array of five", with_networks(R"([["A",null,null,null,null]])"), {}},
        {"interface array without current",
         R"({"SPAirPortDataType":[[[["en0",[{"_name":"A"}]]]]]})",
         {}},
        {"current network as text",
         R"({"SPAirPortDataType":[{"spairport_airport_interfaces":[{"_name":"en0",)"
         R"("spairport_current_network_information":"A"}]}]})",
         {}},
        {"top value a list of networks", R"([{"_name":"A"}])", {}},
        {"text after the document", with_networks(R"([{"_name":"A"}])") + " x", {}},
        {"not UTF-8", with_networks("[{\"_name\":\"A\xff\"}]"), {}},
        {"empty output", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_system_profiler_networks(c.output, "en0"), c.expected);
    }
}

// The first line is always dropped as the heading, whatever it says, as "Home\nOffice" shows. Each
// later line is trimmed and kept if usable_ssid accepts it, in order and with duplicates kept.
TEST(WifiReaders, PreferredNetworks) {
    using Ssids = std::vector<std::string>;
    const std::pair<std::string, Ssids> cases[] = {
        {"Preferred networks on en0:\n\tHome\n\t  Office \n\t \n\tHome\n\tredacted\n",
         {"Home", "Office", "Home"}},
        {"Preferred networks on en0:\n", {}},
        {"Preferred networks on en0:", {}},
        {"Home\nOffice", {"Office"}},
        {"", {}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read_preferred_networks(text), expected);
    }
}

// Each reader takes only the first line with its key and passes the value through usable_ssid, so
// an unusable or empty first value gives nullopt even when a later line names a network. scutil
// needs "SSID_STR" (a plain "SSID" key does not count), ipconfig needs "SSID :", and for
// networksetup the value "not associated" also gives nullopt.
TEST(WifiReaders, ConnectedSsid) {
    const SsidCase scutil[] = {
        {"AirPort state of a Mac", fixture("scutil_airport.txt"), "Home Wi-Fi"},
        {"first line decides, even when unusable", "  SSID_STR : <redacted>\n  SSID_STR : Home\n",
         nullopt},
        {"no SSID_STR line", "<dictionary> {\n  Power Status : TRUE\n}\n", nullopt},
        {"SSID is not SSID_STR", "  SSID : <data> 0x486f6d65\n", nullopt},
        {"no such key", "  No such key\n", nullopt},
    };
    for (const auto& c : scutil) {
        SCOPED_TRACE("scutil: " + c.name);
        EXPECT_EQ(read_ssid_scutil(c.text), c.expected);
    }
    const SsidCase airport_network[] = {
        {"joined", "Current Wi-Fi Network: Home\n", "Home"},
        {"blanks around", "  Current Wi-Fi Network:   Home Net  \n", "Home Net"},
        {"not associated", "You are not associated with an AirPort network.\n", nullopt},
        {"not associated anywhere", "Current Wi-Fi Network: not associated", nullopt},
        {"unusable", "Current Wi-Fi Network: <redacted>", nullopt},
        {"other text", "en1 is not a Wi-Fi interface.\n", nullopt},
        {"empty", "", nullopt},
    };
    for (const auto& c : airport_network) {
        SCOPED_TRACE("networksetup: " + c.name);
        EXPECT_EQ(read_ssid_airport_network(c.text), c.expected);
    }
    const SsidCase ipconfig[] = {
        {"summary of a Mac", fixture("ipconfig_summary.txt"), "Home Wi-Fi"},
        {"first line decides", "  SSID : \n  SSID : Home\n", nullopt},
        {"not joined", "<dictionary> {\n  InterfaceType : WiFi\n  LinkStatusActive : FALSE\n}\n",
         nullopt},
    };
    for (const auto& c : ipconfig) {
        SCOPED_TRACE("ipconfig: " + c.name);
        EXPECT_EQ(read_ssid_ipconfig_summary(c.text), c.expected);
    }
}

} // namespace
} // namespace pelmor
