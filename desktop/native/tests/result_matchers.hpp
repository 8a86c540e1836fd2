#pragma once

// Matchers for results (std::expected), so that a failed check names the error it met:
//
//   EXPECT_THAT(inspect_image(path), IsOk());
//   EXPECT_THAT(result, FailsWith(CommandError::Kind::InvalidInput, "Invalid input: ..."));
//   EXPECT_THAT(result, FailsWith(CommandError::Kind::Io, HasSubstr("(os error 2)")));
//
// FailsWith compares the error's kind and its whole display text, the text the page receives.

#include "core/command_error.hpp"

#include <cstddef>
#include <gmock/gmock.h>
#include <iterator>
#include <ostream>
#include <string>

namespace pelmor::test_support {

// The kinds' names, in the order of CommandError::Kind.
inline constexpr const char* kKindNames[] = {
    "UnsupportedPlatform",
    "InvalidInput",
    "ImageNotFound",
    "ImageEmpty",
    "CommandFailed",
    "ParseOutput",
    "Network",
    "Verification",
    "FlashCanceled",
    "DownloadCanceled",
    "Io",
};
static_assert(std::size(kKindNames) == static_cast<std::size_t>(CommandError::Kind::Io) + 1);

inline const char* kind_name(CommandError::Kind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

// The text of an error as a failed match reports it.
inline std::string error_description(const CommandError& error) {
    return std::string(kind_name(error.kind())) + " \"" + error.display_text() + "\"";
}
inline std::string error_description(const IoError& error) {
    return "I/O error \"" + error.text() + "\"";
}
inline std::string error_description(const std::string& message) {
    return "\"" + message + "\"";
}

// Matches a result that holds its value (or, for a void result, succeeded).
class IsOkMatcher {
public:
    using is_gtest_matcher = void;

    template <class Result>
    bool MatchAndExplain(const Result& result, std::ostream* out) const {
        if (result.has_value())
            return true;
        if (out)
            *out << "which fails with " << error_description(result.error());
        return false;
    }
    void DescribeTo(std::ostream* out) const { *out << "succeeds"; }
    void DescribeNegationTo(std::ostream* out) const { *out << "fails"; }
};

inline IsOkMatcher IsOk() {
    return {};
}

// Matches a failed result whose CommandError has the kind and a display text that `text` matches.
class FailsWithMatcher {
public:
    using is_gtest_matcher = void;

    FailsWithMatcher(CommandError::Kind kind, ::testing::Matcher<const std::string&> text)
        : m_kind(kind), m_text(std::move(text)) {}

    template <class Result>
    bool MatchAndExplain(const Result& result, std::ostream* out) const {
        if (result.has_value()) {
            if (out)
                *out << "which succeeds";
            return false;
        }
        const CommandError& error = result.error();
        const std::string text = error.display_text();
        if (error.kind() == m_kind && m_text.Matches(text))
            return true;
        if (out)
            *out << "which fails with " << error_description(error);
        return false;
    }
    void DescribeTo(std::ostream* out) const {
        *out << "fails with " << kind_name(m_kind) << " and a text that ";
        m_text.DescribeTo(out);
    }
    void DescribeNegationTo(std::ostream* out) const {
        *out << "does not fail with " << kind_name(m_kind) << " and a text that ";
        m_text.DescribeTo(out);
    }

private:
    CommandError::Kind m_kind;
    ::testing::Matcher<const std::string&> m_text;
};

inline FailsWithMatcher FailsWith(CommandError::Kind kind,
                                  ::testing::Matcher<const std::string&> text) {
    return {kind, std::move(text)};
}

} // namespace pelmor::test_support
