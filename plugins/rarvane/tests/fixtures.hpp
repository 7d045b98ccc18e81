// What the RAR plugin's tests share: the built plugin program, the real
// archives under tests/data, and the listing cap that lists a folder whole.
#pragma once

#include <cstdint>
#include <string>

#include "zorvik/test_support/test_support.hpp"

namespace zorvik::rarvane::testing {

inline constexpr std::uint64_t kNoCap = ~std::uint64_t{0};

inline std::string rarvane_path() { return test_support::program_path("plugins/rarvane"); }

// A real archive of tests/data.
inline std::string fixture(const std::string& name) {
    return test_support::source_dir() + "/plugins/rarvane/tests/data/" + name;
}

}  // namespace zorvik::rarvane::testing
