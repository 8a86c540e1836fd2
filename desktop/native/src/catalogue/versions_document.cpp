#include "catalogue/versions_document.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <yaml.h>

namespace pelmor {

namespace {

constexpr std::string_view kRootKey = "pelmor";
constexpr std::string_view kUntaggedEntry =
    "data did not match any variant of untagged enum VersionEntry";
constexpr std::string_view kStringTag = "tag:yaml.org,2002:str";

// One node of the document as libyaml's events describe it. Aliases share the node they name,
// so a document with anchors is a graph; nothing here walks it deeper than the catalogue's three
// levels, so a cycle does no harm. What an alias lets the reader visit again is counted against
// the document's size (Work below).
struct Node {
    enum class Kind { Scalar, Sequence, Mapping } kind = Kind::Scalar;
    std::string value; // a scalar's text as written (escapes applied)
    bool plain = false;
    std::string tag;      // the resolved explicit tag, empty when none was written
    std::size_t line = 0; // where the node starts, from 0
    std::size_t column = 0;
    // A sequence's items, or a mapping's keys and values alternating.
    std::vector<const Node*> items;
};

struct Document {
    std::vector<std::unique_ptr<Node>> nodes;
    const Node* root = nullptr; // none for a stream without a document
};

std::string place(std::size_t line, std::size_t column) {
    return " at line " + std::to_string(line + 1) + " column " + std::to_string(column + 1);
}

std::string parser_failure(const yaml_parser_t& parser) {
    if (parser.error == YAML_MEMORY_ERROR)
        return "out of memory while reading YAML";
    std::string message = parser.problem != nullptr ? parser.problem : "invalid YAML";
    if (parser.error == YAML_READER_ERROR) {
        message += " at position " + std::to_string(parser.problem_offset);
        return message;
    }
    message += place(parser.problem_mark.line, parser.problem_mark.column);
    if (parser.context != nullptr)
        message += std::string(", ") + parser.context +
                   place(parser.context_mark.line, parser.context_mark.column);
    return message;
}

// Owns a libyaml parser.
class Parser {
public:
    explicit Parser(std::string_view text) {
        m_ready = yaml_parser_initialize(&m_parser) != 0;
        if (m_ready)
            yaml_parser_set_input_string(
                &m_parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~Parser() {
        if (m_ready)
            yaml_parser_delete(&m_parser);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    bool ready() const { return m_ready; }
    yaml_parser_t& get() { return m_parser; }

private:
    yaml_parser_t m_parser{};
    bool m_ready = false;
};

// Owns one event.
struct Event {
    yaml_event_t event{};
    bool held = false;
    ~Event() {
        if (held)
            yaml_event_delete(&event);
    }
};

std::string text_of(const yaml_char_t* text) {
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// Builds the document's nodes from the parser's events without recursion: open collections wait
// on a stack. Fails with the parser's message, or when the text holds a second document.
std::expected<Document, std::string> compose(std::string_view text) {
    Parser parser(text);
    if (!parser.ready())
        return std::unexpected("out of memory while reading YAML");
    Document document;
    std::map<std::string, const Node*> anchors;
    std::vector<Node*> open;
    int documents = 0;
    for (;;) {
        Event event;
        if (yaml_parser_parse(&parser.get(), &event.event) == 0)
            return std::unexpected(parser_failure(parser.get()));
        event.held = true;
        const yaml_event_t& e = event.event;
        const Node* added = nullptr;
        switch (e.type) {
        case YAML_STREAM_END_EVENT:
            return document;
        case YAML_DOCUMENT_START_EVENT:
            if (++documents > 1)
                return std::unexpected(
                    "deserializing from YAML containing more than one document is not supported");
            anchors.clear();
            continue;
        case YAML_ALIAS_EVENT: {
            const auto found = anchors.find(text_of(e.data.alias.anchor));
            if (found == anchors.end())
                return std::unexpected("unknown anchor" +
                                       place(e.start_mark.line, e.start_mark.column));
            added = found->second;
            break;
        }
        case YAML_SCALAR_EVENT:
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
            auto node = std::make_unique<Node>();
            node->line = e.start_mark.line;
            node->column = e.start_mark.column;
            const yaml_char_t* anchor = nullptr;
            if (e.type == YAML_SCALAR_EVENT) {
                node->value.assign(reinterpret_cast<const char*>(e.data.scalar.value),
                                   e.data.scalar.length);
                node->plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                node->tag = text_of(e.data.scalar.tag);
                anchor = e.data.scalar.anchor;
            } else if (e.type == YAML_SEQUENCE_START_EVENT) {
                node->kind = Node::Kind::Sequence;
                anchor = e.data.sequence_start.anchor;
            } else {
                node->kind = Node::Kind::Mapping;
                anchor = e.data.mapping_start.anchor;
            }
            added = node.get();
            if (anchor != nullptr)
                anchors[text_of(anchor)] = added;
            document.nodes.push_back(std::move(node));
            break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
            open.pop_back();
            continue;
        default:
            continue;
        }
        // The depth limit also bounds libyaml's scanner, whose work per token grows with the flow
        // nesting: the document fails at the first collection too deep.
        if ((e.type == YAML_SEQUENCE_START_EVENT || e.type == YAML_MAPPING_START_EVENT) &&
            open.size() >= kVersionsMaxDepth)
            return std::unexpected("collections nested deeper than " +
                                   std::to_string(kVersionsMaxDepth) + " levels" +
                                   place(e.start_mark.line, e.start_mark.column));
        if (open.empty())
            document.root = added;
        else
            open.back()->items.push_back(added);
        if (e.type == YAML_SEQUENCE_START_EVENT || e.type == YAML_MAPPING_START_EVENT)
            open.push_back(document.nodes.back().get());
    }
}

// What a scalar is, by YAML 1.2's core schema for plain scalars; quoted scalars are texts.
enum class ScalarType { Null, Bool, Int, Float, Text };

bool all_of(std::string_view text, std::string_view allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

bool is_core_int(std::string_view s) {
    if (s.starts_with("0o"))
        return all_of(s.substr(2), "01234567");
    if (s.starts_with("0x"))
        return all_of(s.substr(2), "0123456789abcdefABCDEF");
    if (!s.empty() && (s.front() == '-' || s.front() == '+'))
        s.remove_prefix(1);
    return all_of(s, "0123456789");
}

bool is_core_float(std::string_view s) {
    if (s == ".nan" || s == ".NaN" || s == ".NAN")
        return true;
    if (!s.empty() && (s.front() == '-' || s.front() == '+'))
        s.remove_prefix(1);
    if (s == ".inf" || s == ".Inf" || s == ".INF")
        return true;
    // (\.[0-9]+ | [0-9]+(\.[0-9]*)?) ([eE][-+]?[0-9]+)?
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        return i - start;
    };
    const std::size_t whole = digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (digits() == 0 && whole == 0)
            return false;
    } else if (whole == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+'))
            ++i;
        if (digits() == 0)
            return false;
    }
    return i == s.size();
}

bool is_true_word(std::string_view s) {
    return s == "true" || s == "True" || s == "TRUE";
}

bool is_false_word(std::string_view s) {
    return s == "false" || s == "False" || s == "FALSE";
}

ScalarType scalar_type(const Node& node) {
    if (node.tag == kStringTag || node.tag == "!" || (node.tag.empty() && !node.plain))
        return ScalarType::Text;
    if (node.tag == "tag:yaml.org,2002:null")
        return ScalarType::Null;
    if (node.tag == "tag:yaml.org,2002:bool")
        return ScalarType::Bool;
    if (node.tag == "tag:yaml.org,2002:int")
        return ScalarType::Int;
    if (node.tag == "tag:yaml.org,2002:float")
        return ScalarType::Float;
    const std::string_view s = node.value;
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL")
        return ScalarType::Null;
    if (is_true_word(s) || is_false_word(s))
        return ScalarType::Bool;
    if (is_core_int(s))
        return ScalarType::Int;
    if (is_core_float(s))
        return ScalarType::Float;
    return ScalarType::Text;
}

bool is_scalar(const Node& node) {
    return node.kind == Node::Kind::Scalar;
}

bool is_text(const Node& node) {
    return is_scalar(node) && scalar_type(node) == ScalarType::Text;
}

// How a decoder message names what it found, as in "invalid type: sequence, expected a map".
std::string describe_found(const Node& node) {
    if (node.kind == Node::Kind::Sequence)
        return "sequence";
    if (node.kind == Node::Kind::Mapping)
        return "map";
    switch (scalar_type(node)) {
    case ScalarType::Null:
        return "unit value";
    case ScalarType::Bool:
        return "boolean `" + node.value + "`";
    case ScalarType::Int:
        return "integer `" + node.value + "`";
    case ScalarType::Float:
        return "floating point `" + node.value + "`";
    case ScalarType::Text:
        break;
    }
    return "string \"" + node.value + "\"";
}

std::string failure(std::string_view message, const Node& node) {
    return std::string(message) + place(node.line, node.column);
}

// The work the reader may do on a document: every node it visits costs 1 and every byte of a
// scalar it looks at or copies costs 1, against an allowance of a few times the document's size.
// Without aliases the reader visits each node once, far within it; aliases that name one big
// node from many places run out of it instead of costing time or memory quadratic in the size.
class Work {
public:
    explicit Work(std::size_t text_size) : m_left(4 * text_size + 65536) {}

    // Charges a visit of `node`; once the allowance is spent, fails naming `place` (the node
    // whose reading ran out of it).
    std::optional<std::string> visit(const Node& node, const Node& place) {
        const std::size_t cost = 1 + (node.kind == Node::Kind::Scalar ? node.value.size() : 0);
        if (cost > m_left)
            return failure("aliases repeat more of the document than it holds", place);
        m_left -= cost;
        return std::nullopt;
    }
    std::optional<std::string> visit(const Node& node) { return visit(node, node); }

private:
    std::size_t m_left;
};

std::string invalid_type(const Node& node, std::string_view expected) {
    return failure("invalid type: " + describe_found(node) + ", expected " + std::string(expected),
                   node);
}

// One entry of the version map: a text (the URL), or a mapping with a text `url` and an
// optional boolean `requiresAuth`, each at most once, other keys skipped.
// The value of a boolean scalar: typed as one (plain, or tagged !!bool) and written as a core
// schema boolean. A tag does not make *yes* or *1* a boolean.
std::optional<bool> bool_value(const Node& node) {
    if (!is_scalar(node) || scalar_type(node) != ScalarType::Bool)
        return std::nullopt;
    if (is_true_word(node.value))
        return true;
    if (is_false_word(node.value))
        return false;
    return std::nullopt;
}

std::expected<VersionEntry, std::string> read_version_entry(const Node& node, Work& work) {
    if (auto spent = work.visit(node))
        return std::unexpected(std::move(*spent));
    if (is_text(node))
        return PlainVersionEntry{node.value};
    if (node.kind != Node::Kind::Mapping)
        return std::unexpected(failure(kUntaggedEntry, node));
    std::optional<std::string> url;
    std::optional<bool> requires_auth;
    for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
        const Node& field = *node.items[i];
        const Node& value = *node.items[i + 1];
        for (const Node* visited : {&field, &value}) {
            if (auto spent = work.visit(*visited, node))
                return std::unexpected(std::move(*spent));
        }
        if (!is_scalar(field))
            continue;
        if (field.value == "url") {
            if (url || !is_text(value))
                return std::unexpected(failure(kUntaggedEntry, node));
            url = value.value;
        } else if (field.value == "requiresAuth") {
            const std::optional<bool> flag = bool_value(value);
            if (requires_auth || !flag)
                return std::unexpected(failure(kUntaggedEntry, node));
            requires_auth = flag;
        }
    }
    if (!url)
        return std::unexpected(failure(kUntaggedEntry, node));
    return DetailedVersionEntry{std::move(*url), requires_auth.value_or(false)};
}

std::expected<VersionsDocument, std::string> read_document(const Node* root, Work& work) {
    if (root == nullptr || (is_scalar(*root) && scalar_type(*root) == ScalarType::Null))
        return std::unexpected("missing field `pelmor`");
    if (root->kind != Node::Kind::Mapping)
        return std::unexpected(invalid_type(*root, "struct VersionsDocument"));

    const Node* map = nullptr;
    for (std::size_t i = 0; i + 1 < root->items.size(); i += 2) {
        const Node& key = *root->items[i];
        if (auto spent = work.visit(key))
            return std::unexpected(std::move(*spent));
        if (!is_scalar(key) || key.value != kRootKey)
            continue;
        if (map != nullptr)
            return std::unexpected(failure("duplicate field `pelmor`", key));
        map = root->items[i + 1];
    }
    if (map == nullptr)
        return std::unexpected(failure("missing field `pelmor`", *root));

    VersionsDocument document;
    // A value left empty stands for an empty map; a written null ("~") does not.
    if (is_scalar(*map) && map->plain && map->tag.empty() && map->value.empty())
        return document;
    if (map->kind != Node::Kind::Mapping)
        return std::unexpected(invalid_type(*map, "a map"));
    for (std::size_t i = 0; i + 1 < map->items.size(); i += 2) {
        const Node& key = *map->items[i];
        if (auto spent = work.visit(key))
            return std::unexpected(std::move(*spent));
        if (!is_scalar(key))
            return std::unexpected(invalid_type(key, "a string"));
        auto entry = read_version_entry(*map->items[i + 1], work);
        if (!entry)
            return std::unexpected(std::move(entry).error());
        document.versions.insert_or_assign(key.value, std::move(*entry));
    }
    return document;
}

} // namespace

std::expected<VersionsDocument, std::string> read_versions_document(std::string_view text) {
    auto document = compose(text);
    if (!document)
        return std::unexpected(std::move(document).error());
    Work work(text.size());
    return read_document(document->root, work);
}

} // namespace pelmor
