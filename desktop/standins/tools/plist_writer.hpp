#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pelmor::sim {

// A property-list value as the stand-in tools print them.
struct PlistItem;
using PlistArray = std::vector<PlistItem>;
// Dictionary entries; written with their keys in ascending order, as macOS tools print them.
using PlistDict = std::vector<std::pair<std::string, PlistItem>>;

struct PlistItem {
    std::variant<std::string, std::uint64_t, bool, PlistArray, PlistDict> value;

    PlistItem(std::string text) : value(std::move(text)) {}
    PlistItem(const char* text) : value(std::string(text)) {}
    PlistItem(std::uint64_t number) : value(number) {}
    PlistItem(bool flag) : value(flag) {}
    PlistItem(PlistArray array) : value(std::move(array)) {}
    PlistItem(PlistDict dict) : value(std::move(dict)) {}
};

// The XML property list document holding `root`.
std::string write_plist(const PlistItem& root);

} // namespace pelmor::sim
