/*
 * Parses and checks XML property lists with pugixml and gives typed access to their values.
 * PlistDocument::parse refuses blank or invalid UTF-8 input and loads the bytes as a fragment. It
 * then requires one <plist> element holding one value, with only white space around them, and
 * checks that value tree with check_value before handing out the root. PlistValue pairs a node
 * with a kind taken from the element name. Its as_ conversions and describe build the type and
 * value fault texts that the record decoders pass on.
 */
#include "disks/plist.hpp"

#include "core/text.hpp"
#include "core/try.hpp"

#include <charconv>
#include <optional>
#include <vector>

namespace pelmor {

namespace {

// Maps the nine property-list element names to kinds; any other name, key and plist included,
// gives nothing.
std::optional<PlistKind> kind_of(std::string_view name) {
    static constexpr std::pair<std::string_view, PlistKind> kinds[] = {
        {"dict", PlistKind::Dict},       {"array", PlistKind::Array}, {"string", PlistKind::String},
        {"integer", PlistKind::Integer}, {"real", PlistKind::Real},   {"true", PlistKind::True},
        {"false", PlistKind::False},     {"date", PlistKind::Date},   {"data", PlistKind::Data},
    };
    for (const auto& [known, kind] : kinds)
        if (known == name)
            return kind;
    return std::nullopt;
}

bool is_text_node(pugi::xml_node node) {
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// Only ASCII space, tab, carriage return and line feed count, and the empty string is blank.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// For " 42\n" this gives "42", and all-blank text gives an empty view.
std::string_view trim_ascii(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// After trimming, this accepts one optional sign followed by at least one digit: " -12 " passes,
// while "+" and "1.5" fail. A negative number passes here and is refused later by as_u64.
bool is_integer_text(std::string_view text) {
    text = trim_ascii(text);
    if (text.starts_with('-') || text.starts_with('+'))
        text.remove_prefix(1);
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Joins only the direct text and CDATA children, so <string>a<![CDATA[<b>]]></string> gives
// "a<b>"; nested elements add nothing.
std::string element_text(pugi::xml_node node) {
    std::string text;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
        if (is_text_node(child))
            text += child.value();
    return text;
}

// Checks that a node's text children are blank; gives nothing or a fault text.
FieldRead check_blank_text(pugi::xml_node node) {
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
        if (is_text_node(child) && !is_blank(child.value()))
            return std::unexpected("unexpected text inside <" + std::string(node.name()) + ">");
    return {};
}

// Checks that a leaf element (a key, a string, a number...) holds no element.
FieldRead check_leaf(pugi::xml_node node) {
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element)
            return std::unexpected("unexpected element <" + std::string(child.name()) +
                                   "> inside <" + node.name() + ">");
    return {};
}

// Checks one value and everything inside it; gives nothing or a fault text. It walks the tree
// with a stack of its own, so a deeply nested value cannot exhaust the thread's stack.
FieldRead check_value(pugi::xml_node top) {
    // Children are pushed and popped at the back, so the entries of one dictionary are checked
    // last to first, and the fault reported can come from a later entry.
    std::vector<pugi::xml_node> pending = {top};
    while (!pending.empty()) {
        const pugi::xml_node node = pending.back();
        pending.pop_back();
        const auto kind = kind_of(node.name());
        if (!kind)
            return std::unexpected("unexpected element <" + std::string(node.name()) +
                                   "> in property list");
        switch (*kind) {
        case PlistKind::Dict: {
            TRY(check_blank_text(node));
            // Holds a key's text until its value arrives; keys and values must alternate, starting
            // with a key.
            std::optional<std::string> pending_key;
            for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
                if (child.type() != pugi::node_element)
                    continue;
                // Only element children reach this point. Text beside the entries has already
                // passed check_blank_text, so it is blank.
                const bool is_key = std::string_view(child.name()) == "key";
                if (!pending_key) {
                    if (!is_key)
                        return std::unexpected("expected <key> inside <dict>, found <" +
                                               std::string(child.name()) + ">");
                    TRY(check_leaf(child));
                    pending_key = element_text(child);
                    continue;
                }
                // Two keys in a row, as in <key>a</key><key>b</key>, fail with "key `a` has no
                // value".
                if (is_key)
                    return std::unexpected("key `" + *pending_key + "` has no value");
                // The value is only queued here; its own name and contents are checked when it is
                // popped.
                pending.push_back(child);
                pending_key.reset();
            }
            // A key that is the last element of the dictionary has no value either.
            if (pending_key)
                return std::unexpected("key `" + *pending_key + "` has no value");
            break;
        }
        case PlistKind::Array:
            // Array elements may be of any kind, and each is checked on its own when popped.
            TRY(check_blank_text(node));
            for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
                if (child.type() == pugi::node_element)
                    pending.push_back(child);
            break;
        case PlistKind::Integer:
            TRY(check_leaf(node));
            // An empty <integer/> or "1.5" fails here, and the message quotes the untrimmed text.
            if (!is_integer_text(element_text(node)))
                return std::unexpected("invalid integer `" + element_text(node) + "`");
            break;
        // String, real, date, data and the two booleans are checked only for holding no element.
        default:
            TRY(check_leaf(node));
            break;
        }
    }
    return {};
}

// The one element among a node's children, with only blank text beside it.
std::expected<pugi::xml_node, std::string> only_element(pugi::xml_node parent,
                                                        std::string_view where) {
    // Default-constructed, so it tests false until an element is found.
    pugi::xml_node found;
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
        if (is_text_node(child)) {
            if (!is_blank(child.value()))
                return std::unexpected("unexpected text " + std::string(where));
            continue;
        }
        // Any node that is neither text nor an element is passed over.
        if (child.type() != pugi::node_element)
            continue;
        // For "<a/> <b/>" the second element fails as a trailing value.
        if (found)
            return std::unexpected("trailing value " + std::string(where));
        found = child;
    }
    if (!found)
        return std::unexpected("no value " + std::string(where));
    return found;
}

} // namespace

// An element name outside the kind table is read as String.
PlistValue PlistValue::from_node(pugi::xml_node node) {
    return PlistValue(node, kind_of(node.name()).value_or(PlistKind::String));
}

std::string PlistValue::text() const {
    return element_text(m_node);
}

// Numbers and dates are shown trimmed, but strings are not, so a string keeps its spaces inside
// the quotes.
std::string PlistValue::describe() const {
    switch (m_kind) {
    case PlistKind::Dict:
        return "map";
    case PlistKind::Array:
        return "sequence";
    case PlistKind::String:
        return "string \"" + text() + "\"";
    case PlistKind::Integer:
        return "integer `" + std::string(trim_ascii(text())) + "`";
    case PlistKind::Real:
        return "floating point `" + std::string(trim_ascii(text())) + "`";
    case PlistKind::True:
        return "boolean `true`";
    case PlistKind::False:
        return "boolean `false`";
    case PlistKind::Date:
        return "date `" + std::string(trim_ascii(text())) + "`";
    case PlistKind::Data:
        return "byte array";
    }
    // Reached only for a kind value outside the listed enumerators.
    return "value";
}

std::string invalid_type(const PlistValue& found, std::string_view expected) {
    return invalid_type_described(found.describe(), expected);
}

std::expected<std::uint64_t, std::string> PlistValue::as_u64() const {
    if (m_kind != PlistKind::Integer)
        return std::unexpected(invalid_type(*this, "u64"));
    const std::string whole = text();
    // Only '+' is dropped, since std::from_chars takes no sign for an unsigned type. "-3"
    // therefore fails below, "+18446744073709551615" gives the largest u64, and
    // "18446744073709551616" fails as out of range.
    std::string_view digits = trim_ascii(whole);
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A negative number, or one beyond 64 bits, is the right type with a value out of range.
    if (error != std::errc{} || end != digits.data() + digits.size())
        return std::unexpected("invalid value: " + describe() + ", expected u64");
    return value;
}

std::expected<std::string, std::string> PlistValue::as_string() const {
    if (m_kind != PlistKind::String)
        return std::unexpected(invalid_type(*this, "a string"));
    return text();
}

std::expected<bool, std::string> PlistValue::as_bool() const {
    if (m_kind != PlistKind::True && m_kind != PlistKind::False)
        return std::unexpected(invalid_type(*this, "a boolean"));
    // True and False are separate kinds, so the result comes from the kind alone, not from any
    // text.
    return m_kind == PlistKind::True;
}

std::expected<PlistDocument, std::string> PlistDocument::parse(std::string_view bytes) {
    // Blank input, such as the output of a tool that printed nothing, is refused before any XML
    // parsing.
    if (is_blank(bytes))
        return std::unexpected("empty output, expected a property list");
    // A well-formed XML document is valid UTF-8 throughout; the XML reader would pass bad bytes
    // through into the texts.
    if (!is_valid_utf8(bytes))
        return std::unexpected("malformed property list: invalid UTF-8");
    auto document = std::make_unique<pugi::xml_document>();
    // As a fragment, text outside the root element is kept as nodes (a whole document would drop
    // it silently), so only_element below can refuse it.
    const pugi::xml_parse_result parsed = document->load_buffer(
        bytes.data(), bytes.size(),
        pugi::parse_default | pugi::parse_fragment | pugi::parse_ws_pcdata, pugi::encoding_utf8);
    // The message carries pugixml's description and the byte offset it reports.
    if (!parsed)
        return std::unexpected("malformed property list: " + std::string(parsed.description()) +
                               " at offset " + std::to_string(parsed.offset));
    // Input that has no element at all, such as lone text, fails here before only_element would
    // give its own texts.
    if (!document->document_element())
        return std::unexpected("no property list in the output");
    const auto plist = only_element(*document, "outside the property list");
    if (!plist)
        return std::unexpected(plist.error());
    // A single root of another name, such as <dict>, is refused even when it holds a valid value.
    if (std::string_view(plist->name()) != "plist")
        return std::unexpected("expected <plist>, found <" + std::string(plist->name()) + ">");
    // The XML reader stops at the end of the root element; nothing but white space may follow
    // it.
    const auto end = bytes.rfind("</plist>");
    // rfind finds the last closing tag, and 8 is the length of "</plist>". A self-closing <plist/>
    // has no closing tag and skips this test.
    if (end != std::string_view::npos && !is_blank(bytes.substr(end + 8)))
        return std::unexpected("unexpected text after the property list");
    const auto root = only_element(*plist, "inside <plist>");
    if (!root)
        return std::unexpected(root.error());
    // Only the single value inside <plist> is checked; the <plist> element itself is not passed to
    // check_value, whose kind table does not know it.
    TRY(check_value(*root));

    PlistDocument result;
    // The document stays on the heap behind the pointer, so the node in m_root keeps pointing into
    // it when the PlistDocument is moved.
    result.m_document = std::move(document);
    result.m_root = *root;
    return result;
}

} // namespace pelmor
