// versions.yaml (its nesting and alias limits included, see the deep and aliased seeds), the
// Content-Range check and the URL redaction on arbitrary text.
#include "catalogue/download_job.hpp"
#include "catalogue/http_client.hpp"
#include "catalogue/version_catalogue.hpp"
#include "catalogue/versions_document.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto document = pelmor::read_versions_document(text))
        (void)pelmor::versions_from_document(*document);
    // The same bytes as a Content-Range, for an offset and length taken from its size.
    (void)pelmor::check_content_range(text, size % 7, std::nullopt);
    (void)pelmor::check_content_range(
        text, 100, size % 3 == 0 ? std::optional<std::uint64_t>(100) : std::nullopt);
    (void)pelmor::version_sort_key(text);
    // Redaction leaves no control character in a text.
    const std::string shown = pelmor::redact_url(text);
    for (const char c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            __builtin_trap();
    }
    return 0;
}
