/*
 * Classifies and renders I/O failures and turns the program's error kinds into their display text.
 * An IoError holds exactly one of three alternatives in a variant. kind() maps operating-system
 * numbers through a six-entry table, and text() renders whichever alternative is active.
 * format_command_error is the single formatter behind both display_text and operator<<, so a
 * string and a stream always carry the same wording.
 */
#include "core/command_error.hpp"

#include <cerrno>
#include <cstring>
#include <sstream>

namespace pelmor {

IoError IoError::last_os_error() {
    // errno is read at this call, so it must come right after the failing system call, before
    // anything else can overwrite the thread's errno.
    return from_os(errno);
}

std::optional<int> IoError::os_code() const {
    if (auto* os = std::get_if<OsCode>(&m_repr))
        return os->code;
    return std::nullopt;
}

namespace {

// The error numbers that have a kind of their own; every other number is Other.
struct OsErrorKind {
    int code;
    IoErrorKind kind;
};
constexpr OsErrorKind kOsErrorKinds[] = {
    {ECONNRESET, IoErrorKind::ConnectionReset}, {ECONNABORTED, IoErrorKind::ConnectionAborted},
    {EPIPE, IoErrorKind::BrokenPipe},           {ETIMEDOUT, IoErrorKind::TimedOut},
    {EINTR, IoErrorKind::Interrupted},          {ENOENT, IoErrorKind::NotFound},
};

} // namespace

IoErrorKind IoError::kind() const {
    if (auto* custom = std::get_if<Custom>(&m_repr))
        return custom->kind;
    if (auto* os = std::get_if<OsCode>(&m_repr)) {
        // A linear scan: a number absent from the table, such as EACCES, falls through to Other.
        for (const auto& [code, kind] : kOsErrorKinds) {
            if (code == os->code)
                return kind;
        }
    }
    return IoErrorKind::Other;
}

namespace {

// strerror_r exists in two forms; the overloads pick whichever this C library provides.
[[maybe_unused]] const char* strerror_result(int result, const char* buffer) {
    // The XSI form returns 0 and fills the buffer. Any other result leaves the buffer unspecified,
    // so a fixed text is used instead.
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* strerror_result(const char* result, const char*) {
    // The GNU form returns the text itself, which need not be in the buffer.
    return result;
}

std::string describe_os_error(int code) {
    char buffer[256] = {};
    const char* text = strerror_result(strerror_r(code, buffer, sizeof buffer), buffer);
    // The number is always appended, so code 13 ends in " (os error 13)" whatever text the C
    // library gives.
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

} // namespace

std::string IoError::text() const {
    return std::visit(
        [](const auto& repr) -> std::string {
            using T = std::decay_t<decltype(repr)>;
            if constexpr (std::is_same_v<T, OsCode>)
                return describe_os_error(repr.code);
            else if constexpr (std::is_same_v<T, Custom>)
                return repr.message;
            else
                return repr.description;
        },
        m_repr);
}

void format_command_error(std::ostream& sink, const CommandError& error) {
    using Kind = CommandError::Kind;
    switch (error.kind()) {
    case Kind::UnsupportedPlatform:
        sink << "Unsupported platform. Flashing is currently implemented for macOS and Windows in "
                "this build.";
        return;
    case Kind::InvalidInput:
        sink << "Invalid input: " << error.text();
        return;
    case Kind::ImageNotFound:
        sink << "Image file not found: " << error.text();
        return;
    case Kind::ImageEmpty:
        sink << "Image file is empty: " << error.text();
        return;
    case Kind::CommandFailed:
        sink << "Failed to run `" << error.text() << "`: " << error.detail();
        return;
    case Kind::ParseOutput:
        sink << "Could not parse system output: " << error.text();
        return;
    case Kind::Network:
        sink << "Network error: " << error.text();
        return;
    case Kind::Verification:
        sink << "Verification failed: " << error.text();
        return;
    case Kind::FlashCanceled:
        sink << "Flashing canceled by user.";
        return;
    case Kind::DownloadCanceled:
        sink << "Download canceled by user.";
        return;
    case Kind::Io:
        // Only the IoError constructor makes the Io kind, and it always fills m_io, so this
        // dereference needs no check.
        sink << "I/O error: " << error.io_error()->text();
        return;
    }
}

std::string CommandError::display_text() const {
    std::ostringstream text;
    format_command_error(text, *this);
    // Moving out of the stream hands over its buffer instead of copying it.
    return std::move(text).str();
}

std::ostream& operator<<(std::ostream& stream, const CommandError& error) {
    format_command_error(stream, error);
    return stream;
}

} // namespace pelmor
