#include "shell/shell_config.hpp"

#include <cctype>
#include <charconv>

namespace pelmor {

namespace {

std::optional<unsigned> parse_number(std::string_view text) {
    // Leading zeros are refused, so "07" fails while "0" passes; from_chars then rejects signs,
    // other characters and values too large for unsigned.
    if (text.empty() || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

std::string SemanticVersion::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string ParsedUrl::origin() const {
    std::string out = scheme + "://" + host;
    // Port 0 means no port was given, so it is left out of the origin.
    if (port != 0)
        out += ":" + std::to_string(port);
    return out;
}

std::string ParsedUrl::text() const {
    return origin() + (path.empty() ? "/" : path);
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    const std::size_t first = text.find('.');
    const std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    const auto major = parse_number(text.substr(0, first));
    const auto minor = parse_number(text.substr(first + 1, second - first - 1));
    const auto patch = parse_number(text.substr(second + 1));
    if (!major || !minor || !patch)
        return std::nullopt;
    return SemanticVersion{*major, *minor, *patch};
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
    const std::size_t separator = text.find("://");
    if (separator == 0 || separator == std::string_view::npos)
        return std::nullopt;
    ParsedUrl url;
    url.scheme = std::string(text.substr(0, separator));
    for (const char c : url.scheme) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
            return std::nullopt;
    }
    std::string_view rest = text.substr(separator + 3);
    const std::size_t path_start = rest.find('/');
    std::string_view authority = rest.substr(0, path_start);
    if (path_start != std::string_view::npos)
        url.path = std::string(rest.substr(path_start));
    // The last colon splits off the port: "example.com:8443" gives the host "example.com" and port
    // 8443, while port 0 or a port above 65535 makes the whole URL fail.
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        const auto port = parse_number(authority.substr(colon + 1));
        if (!port || *port == 0 || *port > 65535)
            return std::nullopt;
        url.port = *port;
        authority = authority.substr(0, colon);
    }
    if (authority.empty())
        return std::nullopt;
    url.host = std::string(authority);
    return url;
}

} // namespace pelmor
