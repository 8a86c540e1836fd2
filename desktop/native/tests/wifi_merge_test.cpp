// The SSID and BSSID tests, the fold of rows by SSID and the order of the scan's list.

#include "wifi/network_merge.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

using std::nullopt;

// usable_ssid trims blanks at both ends, Unicode spaces included, and keeps inner blanks as they
// are. The withheld names are rejected in any letter case and with blanks around them, but only as
// the whole text, so "<redacted>x" and "Redacted Net" pass. Empty or blank-only text gives
// nullopt.
TEST(WifiMerge, UsableSsid) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  Home \t", "Home"},
        {"<REDACTED>", nullopt},
        {"  redacted  ", nullopt},
        {"<Unknown>", nullopt},
        {"Redacted Net", "Redacted Net"},
        {"<redacted>x", "<redacted>x"},
        {"", nullopt},
        {"   ", nullopt},
        {"\u3000Caf\u00e9\u00a0", "Caf\u00e9"}, // ideographic space, no-break space
        {"Two  Blanks", "Two  Blanks"},
    };
    for (const auto& [text, expected] : cases) {
        // SCOPED_TRACE tags each failure with its input, so a failing row of the table can be told
        // apart from the others.
        SCOPED_TRACE(text);
        EXPECT_EQ(usable_ssid(text), expected);
    }
}

// is_bssid accepts exactly six colon-separated groups of two hex digits in any letter case, with
// nothing around them. Five or seven groups fail, as do a one- or three-digit group, dashes, a
// non-hex letter, an empty group or any blank.
TEST(WifiMerge, IsBssid) {
    const std::pair<std::string, bool> cases[] = {
        {"AA:bb:0C:dd:EE:ff", true},     {"aa:bb:cc:dd:ee", false},
        {"aa:bb:cc:dd:ee:ff:00", false}, {"a:bb:cc:dd:ee:ff", false},
        {"aaa:bb:cc:dd:ee:ff", false},   {"aa-bb-cc-dd-ee-ff", false},
        {"aa:bb:cc:dd:ee:fg", false},    {" aa:bb:cc:dd:ee:ff", false},
        {"aa:bb:cc:dd:ee:ff ", false},   {"", false},
        {"aa:bb:cc:dd:ee:", false},      {"aa::bb:cc:dd:ee", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_bssid(text), expected);
    }
}

// Builds a WifiNetwork in field order ssid, signal, bssid, band, so each case fits on one line.
WifiNetwork row(std::string ssid, std::optional<std::int32_t> signal,
                std::optional<std::string> bssid, std::optional<float> band) {
    return {std::move(ssid), signal, std::move(bssid), band};
}

// Each case folds its rows in order into a fresh map and expects a single entry for "N". A row
// with a strictly higher signal takes over signal and band, and a present signal counts as higher
// than none. Any row also fills fields the entry still lacks. Traced: -70/"x"/2.4 then
// -60/none/5.0 gives "x", -60, 5.0.
TEST(WifiMerge, RowsOfOneSsid) {
    struct Case {
        std::string name;
        std::vector<WifiNetwork> rows;
        ScanEntry expected;
    };
    const Case cases[] = {
        {"stronger row takes signal and band, keeps the BSSID it lacks",
         {row("N", -70, "x", 2.4f), row("N", -60, nullopt, 5.0f)},
         {"x", -60, 5.0f}},
        {"equal signal is not stronger: only gaps are filled",
         {row("N", -60, "x", 2.4f), row("N", -60, "y", 5.0f)},
         {"x", -60, 2.4f}},
        {"weaker row fills what the entry lacks",
         {row("N", -50, nullopt, nullopt), row("N", -70, "y", 2.4f)},
         {"y", -50, 2.4f}},
        {"a signal beats none",
         {row("N", nullopt, nullopt, nullopt), row("N", -80, "y", nullopt)},
         {"y", -80, nullopt}},
        {"a bare row changes nothing",
         {row("N", -40, "x", 5.0f), row("N", nullopt, nullopt, nullopt)},
         {"x", -40, 5.0f}},
        {"a row without signal fills gaps only",
         {row("N", -40, nullopt, nullopt), row("N", nullopt, "z", 2.4f)},
         {"z", -40, 2.4f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScanMap map;
        for (const auto& r : c.rows)
            merge_scanned_network(map, r);
        // ASSERT ends the case here, so map.at is never reached when the rows did not land under
        // one key.
        ASSERT_EQ(map.size(), 1u);
        EXPECT_EQ(map.at("N").bssid, c.expected.bssid);
        EXPECT_EQ(map.at("N").signalDbm, c.expected.signalDbm);
        EXPECT_EQ(map.at("N").bandGhz, c.expected.bandGhz);
    }
}

// Map keys are the exact SSID text, so "Net" and "NET" stay separate entries even though
// compare_networks ranks them as equal.
TEST(WifiMerge, LetterCaseMakesTwoEntries) {
    ScanMap map;
    merge_scanned_network(map, row("Net", -50, nullopt, nullopt));
    merge_scanned_network(map, row("NET", -40, nullopt, nullopt));
    EXPECT_EQ(map.size(), 2u);
}

// Folds rows through the same merge a scan uses, then lists the SSIDs in the order
// networks_in_order returns them.
std::vector<std::string> ordered_ssids(const std::vector<WifiNetwork>& rows) {
    ScanMap map;
    for (const auto& r : rows)
        merge_scanned_network(map, r);
    std::vector<std::string> ssids;
    for (const auto& network : networks_in_order(std::move(map)))
        ssids.push_back(network.ssid);
    return ssids;
}

// Stronger signal comes first and rows without a signal come last. Ties, and all-unknown signals,
// go by name ignoring letter case, so "alpha" comes before "Beta". Signal outranks name: "Zeta" at
// -50 comes before "alpha" at -70.
TEST(WifiMerge, Order) {
    using List = std::vector<std::string>;
    EXPECT_EQ(ordered_ssids({row("none", nullopt, nullopt, nullopt),
                             row("b", -60, nullopt, nullopt), row("a", -40, nullopt, nullopt)}),
              (List{"a", "b", "none"}));
    EXPECT_EQ(ordered_ssids({row("gamma", nullopt, nullopt, nullopt),
                             row("Beta", nullopt, nullopt, nullopt),
                             row("alpha", nullopt, nullopt, nullopt)}),
              (List{"alpha", "Beta", "gamma"}));
    EXPECT_EQ(
        ordered_ssids({row("alpha", -70, nullopt, nullopt), row("Zeta", -50, nullopt, nullopt)}),
        (List{"Zeta", "alpha"}));
    // Equal signals go by name; a name that begins another comes first; bytes above ASCII sort
    // after it.
    EXPECT_EQ(
        ordered_ssids({row("\xc3\xa9t\xc3\xa9", -60, nullopt, nullopt),
                       row("Net 2", -60, nullopt, nullopt), row("net", -60, nullopt, nullopt)}),
        (List{"net", "Net 2", "\xc3\xa9t\xc3\xa9"}));
}

// compare_networks is a strict weak ordering: names that differ only in case are each not less
// than the other, while one dBm stronger (-49 against -50) still ranks first.
TEST(WifiMerge, CaseOnlyDifferencesAreEquivalent) {
    const WifiNetwork a = row("Net", -50, nullopt, nullopt);
    const WifiNetwork b = row("NET", -50, nullopt, nullopt);
    EXPECT_FALSE(compare_networks(a, b));
    EXPECT_FALSE(compare_networks(b, a));
    EXPECT_TRUE(compare_networks(row("NET", -49, nullopt, nullopt), a));
}

} // namespace
} // namespace pelmor
