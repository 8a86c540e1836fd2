/*
 * Fetches the version catalogue, turns it into a list of RemoteVersion sorted newest first, and
 * falls back to a local catalogue file in development builds. fetch_versions calls
 * fetch_catalogue, which makes a fresh HttpClient, checks the status, reads the body up to
 * kCatalogueMaxBytes and hands it to decode_catalogue; versions_from_document then filters the
 * entries and sorts them with compare_versions_newest_first, which ranks names by
 * version_sort_key. Only a Network error leads to load_dev_catalogue, which looks for the file
 * next to the working directory, the executable and the source tree. The build stops unless both
 * catalogue macros are defined.
 */
#include "catalogue/version_catalogue.hpp"

#include "core/text.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>

#ifndef PELMOR_CATALOGUE_HOST
#error "PELMOR_CATALOGUE_HOST must name the catalogue server's host"
#endif
#ifndef PELMOR_SOURCE_ROOT
#error "PELMOR_SOURCE_ROOT must name the folder two levels above the native project"
#endif

namespace pelmor {

namespace {

// The first white-space-separated word of an already trimmed text.
std::string_view first_word(std::string_view text) {
    // The loop steps one UTF-8 character at a time, so a multibyte white-space character ends the
    // word just as an ASCII blank does.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_character_length(text.substr(i));
        // A character is white space exactly when trimming leaves nothing of it.
        if (trim_unicode_whitespace(text.substr(i, length)).empty())
            return text.substr(0, i);
        i += length;
    }
    return text;
}

// The power of ten of a well-formed decimal number's leading digit (1.5 gives 0, 0.02 gives -2,
// 3e7 gives 7), saturating far outside the range of a double. Only its sign matters to the caller.
std::int64_t decimal_magnitude(std::string_view text) {
    // Worked example: "0.02" has no exponent, its whole part "0" holds no non-zero digit, and the
    // first significant fraction digit is at index 1, so the result is -1-1 = -2. For "3e7" the
    // result is 1-0-1+7 = 7.
    const std::size_t e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    std::int64_t exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = text.substr(e + 1);
        const bool negative = digits.starts_with('-');
        if (digits.starts_with('-') || digits.starts_with('+'))
            digits.remove_prefix(1);
        for (char c : digits)
            exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
        if (negative)
            exponent = -exponent;
    }
    const std::size_t dot = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, dot);
    const std::size_t first = whole.find_first_not_of('0');
    // The count of whole digits from the first non-zero one, less one: "120" gives 2.
    if (first != std::string_view::npos)
        return static_cast<std::int64_t>(whole.size() - first) - 1 + exponent;
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
    const std::size_t significant = fraction.find_first_not_of('0');
    if (significant == std::string_view::npos)
        return 0; // the number is zero, never out of range
    return -static_cast<std::int64_t>(significant) - 1 + exponent;
}

// A decimal floating-point number that begins with a digit: digits, an optional fraction and an
// optional exponent, nothing else. Too large a number is infinite, too small a one is 0.
std::optional<double> parse_decimal(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        return i - start;
    };
    // The number must begin with a digit, so ".5", "+1" and "-1" are refused here before
    // from_chars sees them.
    if (digits() == 0)
        return std::nullopt;
    // The fraction may be empty: "1." is accepted.
    if (i < text.size() && text[i] == '.') {
        ++i;
        digits();
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (digits() == 0)
            return std::nullopt;
    }
    // Any character left over, such as "2a" or a trailing blank, makes the whole text invalid.
    if (i != text.size())
        return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports out_of_range for both overflow and underflow, so the sign of the
    // magnitude decides: "1e400" gives infinity, "1e-400" gives 0.
    if (error == std::errc::result_out_of_range)
        return decimal_magnitude(text) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// "the document is larger than 2 MiB": a catalogue past kCatalogueMaxBytes.
std::string too_large_text() {
    return "the document is larger than " + std::to_string(kCatalogueMaxBytes / (1024 * 1024)) +
           " MiB";
}

// The whole body of a response, read into memory, up to kCatalogueMaxBytes: a body that states
// a larger length is refused before any of it is read, and one that turns out larger stops being
// read at the first bytes past the limit (the caller's release of the response ends the transfer).
std::expected<std::string, std::string> read_body(HttpResponse& response) {
    // A stated length over the limit is refused before any body byte is read.
    if (const auto length = response.content_length(); length && *length > kCatalogueMaxBytes)
        return std::unexpected(too_large_text());
    std::string body;
    // Bodies are read in 64 KiB pieces.
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        auto read = response.read(buffer);
        if (!read)
            return std::unexpected(read.error().text());
        if (*read == 0)
            return body;
        // Written as a subtraction so the check cannot overflow; body.size() never exceeds the
        // limit, so the difference is never negative.
        if (*read > kCatalogueMaxBytes - body.size())
            return std::unexpected(too_large_text());
        body.append(buffer.data(), *read);
    }
}

// At most kCatalogueMaxBytes of a local file; nothing when it cannot be read or is larger.
std::optional<std::string> read_local_catalogue(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    // One byte more than the limit tells a file at the limit from a larger one.
    std::string text(kCatalogueMaxBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Only bad() counts as failure: a file shorter than the buffer ends with eof and fail set, and
    // gcount still gives the bytes read.
    if (file.bad())
        return std::nullopt;
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > kCatalogueMaxBytes)
        return std::nullopt;
    return text;
}

// A document that cannot be read becomes a parse_output error with the reader's message after
// "invalid versions.yaml: ".
Result<std::vector<RemoteVersion>> decode_catalogue(std::string_view text) {
    auto document = read_versions_document(text);
    if (!document)
        return std::unexpected(
            CommandError::parse_output("invalid versions.yaml: " + document.error()));
    return versions_from_document(*document);
}

// One fetch: the request, its status, the body and its decoding.
Result<std::vector<RemoteVersion>> fetch_catalogue(const std::string& url,
                                                   const HttpClientOptions& options) {
    // A new client for each fetch, so no earlier response is left to release.
    auto client = HttpClient::create(options);
    if (!client)
        return std::unexpected(CommandError::network(client.error().description));
    // The catalogue is requested with no Authorization and no further headers.
    auto response = client->get(HttpRequest{url, std::nullopt, {}});
    if (!response)
        return std::unexpected(CommandError::network(response.error().description));
    const int status = response->status();
    // Only a 2xx status counts; any other, such as 404, becomes a Network error reading "failed to
    // fetch versions: HTTP 404 Not Found".
    if (status < 200 || status > 299)
        return std::unexpected(
            CommandError::network("failed to fetch versions: HTTP " + http_status_text(status)));
    // Body failures, read errors included, are parse_output errors, so fetch_versions does not
    // fall back to a local file for them.
    auto body = read_body(*response);
    if (!body)
        return std::unexpected(
            CommandError::parse_output("invalid versions.yaml: " + body.error()));
    return decode_catalogue(*body);
}

// Symbolic links are followed; an error while checking counts as not a file.
bool is_regular_file_followed(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

} // namespace

std::string catalogue_url() {
    return std::string("https://") + PELMOR_CATALOGUE_HOST + "/download/versions.yaml";
}

bool is_http_url(std::string_view text) {
    return text.starts_with("https://") || text.starts_with("http://");
}

// Only DetailedVersionEntry carries requiresAuth; other entries are taken as not needing it.
// Entries whose trimmed URL is empty or not http or https are skipped silently, and an error
// follows only when none remain.
Result<std::vector<RemoteVersion>> versions_from_document(const VersionsDocument& document) {
    std::vector<RemoteVersion> versions;
    for (const auto& [name, entry] : document.versions) {
        const bool requires_auth = std::visit(
            [](const auto& e) {
                if constexpr (std::is_same_v<std::decay_t<decltype(e)>, DetailedVersionEntry>)
                    return e.requiresAuth;
                else
                    return false;
            },
            entry);
        const std::string_view url = trim_unicode_whitespace(
            std::visit([](const auto& e) -> const std::string& { return e.url; }, entry));
        if (url.empty() || !is_http_url(url))
            continue;
        versions.push_back(RemoteVersion{name, std::string(url), requires_auth});
    }
    if (versions.empty())
        return std::unexpected(
            CommandError::parse_output("versions.yaml does not contain valid pelmor versions"));
    // A stable sort keeps the document's order among names that compare as equivalent.
    std::stable_sort(versions.begin(), versions.end(),
                     [](const RemoteVersion& a, const RemoteVersion& b) {
                         return compare_versions_newest_first(a.versionName, b.versionName) < 0;
                     });
    return versions;
}

// Worked example: "v1.2.3-rc2" loses its "v", splits into core "1.2.3" and suffix "rc2", gives
// 1*1e6 + 2*1e3 + 3 = 1002003, and the suffix's number 2 takes away 1/3, giving about 1002002.667.
// A suffix therefore always sorts a name below the same version without one.
std::optional<double> version_sort_key(std::string_view name) {
    std::string_view word = first_word(trim_unicode_whitespace(name));
    if (word.empty())
        return std::nullopt;
    if (word.starts_with('v'))
        word.remove_prefix(1);
    std::string_view core = word;
    std::optional<std::string_view> suffix;
    if (const std::size_t dash = word.find('-'); dash != std::string_view::npos) {
        core = word.substr(0, dash);
        suffix = word.substr(dash + 1);
    }
    std::uint64_t parts[3] = {};
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return std::nullopt; // fewer or more than three parts
        auto part = parse_decimal_u64(core.substr(0, dot));
        if (!part)
            return std::nullopt;
        parts[i] = *part;
        core = i < 2 ? core.substr(dot + 1) : std::string_view();
    }
    double key = static_cast<double>(parts[0]) * 1'000'000.0 +
                 (static_cast<double>(parts[1]) * 1'000.0 + static_cast<double>(parts[2]));
    if (suffix) {
        const std::size_t digit = suffix->find_first_of("0123456789");
        if (digit == std::string_view::npos)
            return std::nullopt;
        // The suffix is read from its first digit to its end, and that rest must be a whole
        // decimal number: "rc2a" is refused, "beta.1" is read as 1.
        auto x = parse_decimal(suffix->substr(digit));
        if (!x)
            return std::nullopt;
        key -= 1.0 / (*x + 1.0);
    }
    return key;
}

// The result is less when a belongs before b. Names with a sort key come before any without one;
// names without keys are ordered by their lowercased bytes, greater first.
std::weak_ordering compare_versions_newest_first(std::string_view a, std::string_view b) {
    const std::optional<double> key_a = version_sort_key(a);
    const std::optional<double> key_b = version_sort_key(b);
    if (key_a && key_b) {
        if (*key_a > *key_b)
            return std::weak_ordering::less;
        if (*key_a < *key_b)
            return std::weak_ordering::greater;
        return std::weak_ordering::equivalent;
    }
    if (key_a)
        return std::weak_ordering::less;
    if (key_b)
        return std::weak_ordering::greater;
    const std::string lower_a = ascii_lowercase(a);
    const std::string lower_b = ascii_lowercase(b);
    // Byte order, greater first: std::string compares its chars as unsigned bytes.
    const int order = lower_a.compare(lower_b);
    if (order > 0)
        return std::weak_ordering::less;
    if (order < 0)
        return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

// The executable and working directory are each left unset when they cannot be found; the build
// root always comes from PELMOR_SOURCE_ROOT.
DevCatalogueLocations dev_catalogue_locations() {
    DevCatalogueLocations locations;
    if (auto executable = executable_path())
        locations.executable = std::move(*executable);
    std::error_code error;
    std::filesystem::path current = std::filesystem::current_path(error);
    if (!error)
        locations.current_directory = std::move(current);
    locations.build_root = PELMOR_SOURCE_ROOT;
    return locations;
}

std::optional<std::vector<RemoteVersion>>
load_dev_catalogue(const DevCatalogueLocations& locations) {
    // Only an executable path with a component equal to DEV_BUILD_MARKER enables the local
    // fallback.
    if (!locations.executable)
        return std::nullopt;
    const auto& components = *locations.executable;
    if (std::none_of(components.begin(), components.end(),
                     [](const std::filesystem::path& part) { return part == DEV_BUILD_MARKER; }))
        return std::nullopt;

    // Candidates are tried in this order: working directory, executable's folder, build root.
    std::vector<std::filesystem::path> candidates;
    if (locations.current_directory)
        candidates.push_back(*locations.current_directory / VERSIONS_FILE_NAME);
    if (locations.executable->has_parent_path())
        candidates.push_back(locations.executable->parent_path() / VERSIONS_FILE_NAME);
    candidates.push_back(locations.build_root / VERSIONS_FILE_NAME);

    for (const auto& candidate : candidates) {
        if (!is_regular_file_followed(candidate))
            continue;
        // Only the first file found is tried.
        const std::optional<std::string> text = read_local_catalogue(candidate);
        if (!text)
            return std::nullopt;
        auto versions = decode_catalogue(*text);
        if (!versions)
            return std::nullopt;
        return std::move(*versions);
    }
    return std::nullopt;
}

// The settings always carry dev locations, so the marker check in load_dev_catalogue is what
// decides whether a fallback can happen.
CatalogueSettings default_catalogue_settings() {
    HttpClientOptions client;
    client.timeout = CATALOGUE_TIMEOUT;
    return CatalogueSettings{catalogue_url(), std::move(client), dev_catalogue_locations()};
}

// The fallback is tried only for Network errors (client setup, request failure, non-2xx status).
// If no local catalogue loads, the original network error is returned.
Result<std::vector<RemoteVersion>> fetch_versions(const CatalogueSettings& settings) {
    auto versions = fetch_catalogue(settings.url, settings.client);
    if (!versions && versions.error().kind() == CommandError::Kind::Network &&
        settings.dev_locations) {
        if (auto local = load_dev_catalogue(*settings.dev_locations))
            return std::move(*local);
    }
    return versions;
}

// Uses the default settings, including the catalogue URL, CATALOGUE_TIMEOUT and the dev locations.
Result<std::vector<RemoteVersion>> fetch_versions() {
    return fetch_versions(default_catalogue_settings());
}

} // namespace pelmor
