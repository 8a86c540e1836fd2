#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <source_location>
#include <string_view>
#include <utility>

namespace pelmor {

// Ends the process where it cannot go on (a fault of the program, or start-up that failed):
// prints "<file>:<line>: <message>" of the place that calls it to standard error and aborts.
[[noreturn]] inline void
program_fault(std::string_view message,
              std::source_location where = std::source_location::current()) {
    std::fprintf(stderr, "%s:%u: %.*s\n", where.file_name(), static_cast<unsigned>(where.line()),
                 static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

} // namespace pelmor

// Evaluates an expression giving a std::expected; on failure returns its error from the enclosing
// function (converted to that function's error type), otherwise yields the value. Works for
// std::expected<void, E> too. It yields a value, never a reference: do not TRY an expression
// whose value you mean to keep referring to inside the expected it came from.
#define TRY(expression)                                                                            \
    ({                                                                                             \
        auto&& try_result_ = (expression);                                                         \
        if (!try_result_.has_value()) [[unlikely]]                                                 \
            return std::unexpected(std::move(try_result_).error());                                \
        std::move(try_result_).value();                                                            \
    })

// Evaluates an expression giving a std::expected that cannot fail here, and yields its value. A
// failure is a fault of the program: the process ends with a message naming the expression. For
// what cannot fail by construction only, never for outside input.
#define MUST(expression)                                                                           \
    ({                                                                                             \
        auto&& must_result_ = (expression);                                                        \
        if (!must_result_.has_value()) [[unlikely]]                                                \
            ::pelmor::program_fault("MUST(" #expression ") failed");                               \
        std::move(must_result_).value();                                                           \
    })

// Checks a condition that holds unless the program is wrong, in every build (unlike assert, which
// release builds leave out). When it does not hold, the process ends with "VERIFY(<condition>)
// failed" and the place. For what cannot happen by construction only, never for outside input.
#define VERIFY(condition)                                                                          \
    do {                                                                                           \
        if (!(condition)) [[unlikely]]                                                             \
            ::pelmor::program_fault("VERIFY(" #condition ") failed");                              \
    } while (false)
