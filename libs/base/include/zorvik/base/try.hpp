// Error propagation for std::expected: ZORVIK_TRY(expr) evaluates expr and,
// when it holds an error, returns that error from the enclosing function
// (which returns some std::expected whose error type takes it). A value
// expr holds is dropped. ZORVIK_TRY_ASSIGN(lhs, expr) does the same and
// otherwise moves the value into `lhs`, a declaration (`auto x`, `auto& x`
// is not allowed: the value is a temporary's) or an assignable name. It is a
// statement of its own, not an expression, and at most one per line.
#pragma once

#include <expected>
#include <utility>

#define ZORVIK_TRY(...)                                                       \
    do {                                                                      \
        if (auto zorvik_try_result_ = (__VA_ARGS__); !zorvik_try_result_) {   \
            return std::unexpected(std::move(zorvik_try_result_).error());    \
        }                                                                     \
    } while (false)

#define ZORVIK_TRY_CONCAT_INNER_(a, b) a##b
#define ZORVIK_TRY_CONCAT_(a, b) ZORVIK_TRY_CONCAT_INNER_(a, b)
#define ZORVIK_TRY_ASSIGN_IMPL_(tmp, lhs, ...)                      \
    auto tmp = (__VA_ARGS__);                                        \
    if (!tmp) return std::unexpected(std::move(tmp).error());        \
    lhs = std::move(*tmp)
#define ZORVIK_TRY_ASSIGN(lhs, ...) \
    ZORVIK_TRY_ASSIGN_IMPL_(ZORVIK_TRY_CONCAT_(zorvik_try_value_, __LINE__), lhs, __VA_ARGS__)
