#pragma once

#include "core/json_decode.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace pelmor {

// A small reader of XML property lists (the form `diskutil -plist` prints). It checks the
// document's shape once, on parsing; the record decoders then walk dictionaries key by key.
// Faults are described in a text.

enum class PlistKind { Dict, Array, String, Integer, Real, True, False, Date, Data };

// One value of a parsed document; valid while the document lives.
class PlistValue {
public:
    PlistKind kind() const { return m_kind; }
    // The element's text (for strings, integers, reals, dates and data).
    std::string text() const;

    // Visits the entries of a dictionary in document order: `visit(key, value)` returns success
    // to go on, or a fault that ends the walk and is returned.
    template <class Visit>
    [[nodiscard]] FieldRead for_each_entry(Visit&& visit) const;
    // Visits the elements of an array in order, the same way.
    template <class Visit>
    [[nodiscard]] FieldRead for_each_element(Visit&& visit) const;

    // How a fault message names this value: `string "abc"`, `integer `5``, `boolean `true``,
    // `sequence`, `map`, and so on.
    std::string describe() const;

    // The value as an unsigned 64-bit integer, or the fault "invalid type: ..., expected u64" or
    // (for a negative or too large integer) "invalid value: ..., expected u64".
    [[nodiscard]] std::expected<std::uint64_t, std::string> as_u64() const;
    [[nodiscard]] std::expected<std::string, std::string> as_string() const;
    [[nodiscard]] std::expected<bool, std::string> as_bool() const;

    // Builds a value over an element the document has already checked.
    static PlistValue from_node(pugi::xml_node node);

private:
    PlistValue(pugi::xml_node node, PlistKind kind) : m_node(node), m_kind(kind) {}

    pugi::xml_node m_node;
    PlistKind m_kind;
};

// A parsed property list: valid UTF-8 holding exactly one <plist> element, which holds exactly
// one value; before it only white space, the XML declaration, a document type and comments, after
// it only white space. Every dictionary is checked to alternate <key> and value, and every
// element to be a known property-list element.
class PlistDocument {
public:
    [[nodiscard]] static std::expected<PlistDocument, std::string> parse(std::string_view bytes);

    PlistValue root() const { return PlistValue::from_node(m_root); }

private:
    PlistDocument() = default;

    std::unique_ptr<pugi::xml_document> m_document;
    pugi::xml_node m_root;
};

// The text "invalid type: {found}, expected {expected}".
std::string invalid_type(const PlistValue& found, std::string_view expected);

template <class Visit>
FieldRead PlistValue::for_each_entry(Visit&& visit) const {
    for (pugi::xml_node key = m_node.first_child(); key; key = key.next_sibling()) {
        if (key.type() != pugi::node_element)
            continue;
        pugi::xml_node value = key.next_sibling();
        while (value.type() != pugi::node_element)
            value = value.next_sibling();
        const std::string name = from_node(key).text();
        FieldRead step = visit(std::string_view(name), from_node(value));
        if (!step)
            return step;
        key = value;
    }
    return {};
}

template <class Visit>
FieldRead PlistValue::for_each_element(Visit&& visit) const {
    for (pugi::xml_node element = m_node.first_child(); element; element = element.next_sibling()) {
        if (element.type() != pugi::node_element)
            continue;
        FieldRead step = visit(from_node(element));
        if (!step)
            return step;
    }
    return {};
}

} // namespace pelmor
