#pragma once

#include "core/try.hpp"

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

namespace pelmor {

// The broad class of an I/O error. The kind never changes the error's text; it tells callers what
// went wrong without parsing the message.
enum class IoErrorKind {
    Other,
    NotFound,
    InvalidData,
    InvalidInput,
    UnexpectedEof,
    Interrupted,
    WriteZero,
    TimedOut,
    ConnectionReset,
    ConnectionAborted,
    BrokenPipe,
};

// An I/O failure: an operating-system error number, an error the program makes with its own
// message, or an error a library reports with a description of its own.
class IoError {
public:
    // The error number of a failed system call (errno).
    static IoError from_os(int code) { return IoError(OsCode{code}); }
    // The current errno of the calling thread.
    static IoError last_os_error();
    static IoError with_message(IoErrorKind kind, std::string message) {
        return IoError(Custom{kind, std::move(message)});
    }
    static IoError from_library(std::string description) {
        return IoError(Library{std::move(description)});
    }

    // The operating-system error number, when this is one.
    std::optional<int> os_code() const;
    // The kind given to an error made with a message. An operating-system error number has its
    // own kind for a broken connection (ECONNRESET, ECONNABORTED, EPIPE), ETIMEDOUT, EINTR and
    // ENOENT, and Other for every other number; a library's error is Other.
    IoErrorKind kind() const;
    // "<strerror_r text> (os error N)", the message, or the library's description.
    std::string text() const;

    bool operator==(const IoError&) const = default;

private:
    struct OsCode {
        int code;
        bool operator==(const OsCode&) const = default;
    };
    struct Custom {
        IoErrorKind kind;
        std::string message;
        bool operator==(const Custom&) const = default;
    };
    struct Library {
        std::string description;
        bool operator==(const Library&) const = default;
    };
    using Repr = std::variant<OsCode, Custom, Library>;
    explicit IoError(Repr repr) : m_repr(std::move(repr)) {}

    Repr m_repr;
};

// The program's one error type. Each kind has a fixed display text, which is exactly what a failed
// command answers to the page; the page matches parts of these texts, so they must not change.
class CommandError {
public:
    enum class Kind {
        UnsupportedPlatform,
        InvalidInput,
        ImageNotFound,
        ImageEmpty,
        CommandFailed,
        ParseOutput,
        Network,
        Verification,
        FlashCanceled,
        DownloadCanceled,
        Io,
    };

    static CommandError unsupported_platform() { return CommandError(Kind::UnsupportedPlatform); }
    static CommandError invalid_input(std::string text) {
        return CommandError(Kind::InvalidInput, std::move(text));
    }
    static CommandError image_not_found(std::string path) {
        return CommandError(Kind::ImageNotFound, std::move(path));
    }
    static CommandError image_empty(std::string path) {
        return CommandError(Kind::ImageEmpty, std::move(path));
    }
    static CommandError command_failed(std::string command, std::string detail) {
        return CommandError(Kind::CommandFailed, std::move(command), std::move(detail));
    }
    static CommandError parse_output(std::string text) {
        return CommandError(Kind::ParseOutput, std::move(text));
    }
    static CommandError network(std::string text) {
        return CommandError(Kind::Network, std::move(text));
    }
    static CommandError verification(std::string text) {
        return CommandError(Kind::Verification, std::move(text));
    }
    static CommandError flash_canceled() { return CommandError(Kind::FlashCanceled); }
    static CommandError download_canceled() { return CommandError(Kind::DownloadCanceled); }
    static CommandError io(IoError error) { return CommandError(std::move(error)); }

    // An I/O error passed up without a message of its own becomes the Io kind unchanged.
    CommandError(IoError error) : m_kind(Kind::Io), m_io(std::move(error)) {}

    Kind kind() const { return m_kind; }
    // The kind's text: the detail of InvalidInput, ParseOutput, Network and Verification, the path
    // of ImageNotFound and ImageEmpty, the command text of CommandFailed; empty for the others.
    const std::string& text() const { return m_text; }
    // The second text of CommandFailed (the tool's detail); empty for the other kinds.
    const std::string& detail() const { return m_detail; }
    // The I/O error of the Io kind.
    const std::optional<IoError>& io_error() const { return m_io; }

    // The display text, for example "Invalid input: image path is required".
    std::string display_text() const;

    bool operator==(const CommandError&) const = default;

private:
    explicit CommandError(Kind kind, std::string text = {}, std::string detail = {})
        : m_kind(kind), m_text(std::move(text)), m_detail(std::move(detail)) {}

    Kind m_kind;
    std::string m_text;
    std::string m_detail;
    std::optional<IoError> m_io;
};

// A value or the I/O error that stopped it: what the platform's system-call wrappers give. TRY
// passes the error on as a CommandError of the Io kind.
template <class T>
using IoResult = std::expected<T, IoError>;

// Writes the display text of an error into a text sink.
void format_command_error(std::ostream& sink, const CommandError& error);

std::ostream& operator<<(std::ostream& stream, const CommandError& error);

// A result or the error that stopped it. Every operation that can fail returns one.
template <class T>
using Result = std::expected<T, CommandError>;

} // namespace pelmor
