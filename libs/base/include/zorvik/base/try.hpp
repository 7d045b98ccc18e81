// Error propagation for std::expected: ZORVIK_TRY(expr) evaluates expr and,
// when it holds an error, returns that error from the enclosing function
// (which returns some std::expected whose error type takes it). A value
// expr holds is dropped.
#pragma once

#include <expected>
#include <utility>

#define ZORVIK_TRY(...)                                                       \
    do {                                                                      \
        if (auto zorvik_try_result_ = (__VA_ARGS__); !zorvik_try_result_) {   \
            return std::unexpected(std::move(zorvik_try_result_).error());    \
        }                                                                     \
    } while (false)
