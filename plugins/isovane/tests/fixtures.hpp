// What the ISO plugin's tests share: the built plugin program and the
// listing cap that lists a folder whole.
#pragma once

#include <cstdint>
#include <string>

#include "zorvik/test_support/test_support.hpp"

namespace zorvik::isovane::testing {

inline constexpr std::uint64_t kNoCap = ~std::uint64_t{0};

inline std::string isovane_path() { return test_support::program_path("plugins/isovane"); }

}  // namespace zorvik::isovane::testing
