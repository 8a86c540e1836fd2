/*
 * Checks the program's error values from the outside. Each CommandError and IoError constructor is
 * compared against the exact text users see, and display_text and format_command_error must give
 * the same text. IoError's kind is checked for OS numbers, for errors the program builds itself
 * and for library texts. A small chain of Result-returning helpers shows that TRY returns the
 * first failure unchanged. Death tests pin the message that VERIFY and MUST print when a check
 * fails.
 */
#include "core/command_error.hpp"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

namespace pelmor {
namespace {

TEST(CommandError, DisplayTexts) {
    struct Case {
        CommandError error;
        std::string text;
    };
    // Empty details are kept as they are: the prefix still ends with its colon and space, as the
    // invalid_input("") and command_failed("sync", "") rows show.
    const Case cases[] = {
        {CommandError::unsupported_platform(),
         "Unsupported platform. Flashing is currently implemented for macOS and Windows in this "
         "build."},
        {CommandError::invalid_input("image path is required"),
         "Invalid input: image path is required"},
        {CommandError::invalid_input("Image integrity check failed: x"),
         "Invalid input: Image integrity check failed: x"},
        {CommandError::invalid_input(""), "Invalid input: "},
        {CommandError::image_not_found("/a/b.img"), "Image file not found: /a/b.img"},
        {CommandError::image_empty("/a/b.img"), "Image file is empty: /a/b.img"},
        {CommandError::command_failed("diskutil info -plist /dev/disk9", "Could not find disk"),
         "Failed to run `diskutil info -plist /dev/disk9`: Could not find disk"},
        {CommandError::command_failed("sync", ""), "Failed to run `sync`: "},
        {CommandError::parse_output("bad plist"), "Could not parse system output: bad plist"},
        {CommandError::network("timed out"), "Network error: timed out"},
        {CommandError::verification("mismatch at byte 7"),
         "Verification failed: mismatch at byte 7"},
        {CommandError::flash_canceled(), "Flashing canceled by user."},
        {CommandError::download_canceled(), "Download canceled by user."},
        {IoError::with_message(IoErrorKind::UnexpectedEof, "unexpected end of file"),
         "I/O error: unexpected end of file"},
        {IoError::from_library("i/o error: broken"), "I/O error: i/o error: broken"},
    };
    // SCOPED_TRACE labels any failure with the expected text, so a failing row in the loop can be
    // told apart from the others.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.display_text(), c.text);
        // format_command_error writes into a stream. Both renderings are compared with the same
        // expected text, so a change to one without the other fails here.
        std::ostringstream sink;
        format_command_error(sink, c.error);
        EXPECT_EQ(sink.str(), c.text);
    }
}

TEST(CommandError, OsErrorTextUsesSystemDescriptionAndNumber) {
    const CommandError error = IoError::from_os(2);
    EXPECT_EQ(error.kind(), CommandError::Kind::Io);
    EXPECT_EQ(error.io_error()->os_code(), 2);
    // The description comes from strerror, so the expectation follows the platform's own wording;
    // only the prefix and the trailing number are fixed.
    EXPECT_EQ(error.display_text(),
              std::string("I/O error: ") + std::strerror(2) + " (os error 2)");
    // A number with no fixed description still ends in the same suffix, so only the end of the
    // text is compared.
    EXPECT_EQ(IoError::from_os(740).text().ends_with(" (os error 740)"), true);
}

// One mapping from an error to its kind: an error number maps to the class that callers retry on
// or report, the program's own errors keep the kind they were made with.
TEST(IoError, KindOfEveryForm) {
    struct Case {
        IoError error;
        IoErrorKind kind;
    };
    // Only the listed error numbers get a kind of their own. EACCES and any other number fall to
    // Other. Errors built with a kind keep it, and library texts are always Other, even when the
    // text names a specific failure.
    const Case cases[] = {
        {IoError::from_os(ECONNRESET), IoErrorKind::ConnectionReset},
        {IoError::from_os(ECONNABORTED), IoErrorKind::ConnectionAborted},
        {IoError::from_os(EPIPE), IoErrorKind::BrokenPipe},
        {IoError::from_os(ETIMEDOUT), IoErrorKind::TimedOut},
        {IoError::from_os(EINTR), IoErrorKind::Interrupted},
        {IoError::from_os(ENOENT), IoErrorKind::NotFound},
        {IoError::from_os(EACCES), IoErrorKind::Other},
        {IoError::from_os(740), IoErrorKind::Other},
        {IoError::with_message(IoErrorKind::WriteZero, "failed to write whole buffer"),
         IoErrorKind::WriteZero},
        {IoError::with_message(IoErrorKind::Other, "(os error 32)"), IoErrorKind::Other},
        {IoError::from_library("connection reset"), IoErrorKind::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.text());
        EXPECT_EQ(c.error.kind(), c.kind);
    }
}

Result<int> half(int value) {
    if (value % 2 != 0)
        return std::unexpected(CommandError::invalid_input("odd"));
    return value / 2;
}

Result<void> check_positive(int value) {
    if (value <= 0)
        return std::unexpected(CommandError::invalid_input("not positive"));
    return {};
}

// Trace: 8 passes the check, half gives 4, and half again gives 2. For 6, half gives 3, so the
// second half fails with odd. For -4, TRY stops at check_positive before half is ever called.
Result<int> quarter_of_positive(int value) {
    TRY(check_positive(value));
    int h = TRY(half(value));
    return TRY(half(h));
}

TEST(CommandError, TryPropagatesTheFirstError) {
    EXPECT_EQ(quarter_of_positive(8), 2);
    EXPECT_EQ(quarter_of_positive(6).error().display_text(), "Invalid input: odd");
    EXPECT_EQ(quarter_of_positive(-4).error().display_text(), "Invalid input: not positive");
}

TEST(CommandErrorDeathTest, VerifyAndMustNameTheFailedCheckAndItsPlace) {
    const int answers = 2;
    // The death message must hold the source file name, a line number and the checked expression
    // as written. The dot and the parentheses are escaped because the pattern is a regular
    // expression.
    EXPECT_DEATH(VERIFY(answers == 1),
                 "command_error_test\\.cpp:[0-9]+: VERIFY\\(answers == 1\\) failed");
    EXPECT_DEATH(MUST(half(3)), "command_error_test\\.cpp:[0-9]+: MUST\\(half\\(3\\)\\) failed");
    // A VERIFY whose condition holds must return normally, so the test process goes on past it.
    VERIFY(answers == 2);
}

} // namespace
} // namespace pelmor
