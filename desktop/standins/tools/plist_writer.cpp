/*
 * Turns a PlistItem tree into XML property-list text. write_plist writes the XML header, DOCTYPE
 * and plist element, then hands the root to write_item. write_item recurses through arrays and
 * dictionaries, appending to one string and indenting each level by one tab. String values and
 * dictionary keys go through escaped.
 */
#include "plist_writer.hpp"

#include <algorithm>

namespace pelmor::sim {

namespace {

// Only &, < and > are replaced; quotes and every other character are copied, so "a<b" becomes
// "a&lt;b".
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

void write_item(std::string& out, const PlistItem& item, int depth) {
    const std::string indent(static_cast<std::size_t>(depth), '\t');
    if (const auto* text = std::get_if<std::string>(&item.value)) {
        out += indent + "<string>" + escaped(*text) + "</string>\n";
    } else if (const auto* number = std::get_if<std::uint64_t>(&item.value)) {
        out += indent + "<integer>" + std::to_string(*number) + "</integer>\n";
    } else if (const auto* flag = std::get_if<bool>(&item.value)) {
        out += indent + (*flag ? "<true/>\n" : "<false/>\n");
    } else if (const auto* array = std::get_if<PlistArray>(&item.value)) {
        // An empty array is self-closed as <array/>, while an empty dictionary still gets separate
        // open and close tags.
        if (array->empty()) {
            out += indent + "<array/>\n";
            return;
        }
        out += indent + "<array>\n";
        for (const auto& element : *array)
            write_item(out, element, depth + 1);
        out += indent + "</array>\n";
    } else {
        // Sorting a copy leaves the caller's item untouched; stable_sort keeps equal keys in their
        // given order, and entries "b" then "a" come out as "a" then "b".
        auto entries = std::get<PlistDict>(item.value);
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        out += indent + "<dict>\n";
        for (const auto& [key, value] : entries) {
            out += indent + "\t<key>" + escaped(key) + "</key>\n";
            write_item(out, value, depth + 1);
        }
        out += indent + "</dict>\n";
    }
}

} // namespace

std::string write_plist(const PlistItem& root) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\">\n";
    write_item(out, root, 0);
    out += "</plist>\n";
    return out;
}

} // namespace pelmor::sim
