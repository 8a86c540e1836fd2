#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <utility>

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
        if (!must_result_.has_value()) [[unlikely]] {                                              \
            std::fprintf(stderr, "%s:%d: MUST(%s) failed\n", __FILE__, __LINE__, #expression);     \
            std::abort();                                                                          \
        }                                                                                          \
        std::move(must_result_).value();                                                           \
    })
