// The dialog that sets the panel's name filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvik::app {

namespace dialog {
struct Filter { std::string mask; };
}  // namespace dialog

namespace request {
struct Filter {};
}  // namespace request

}  // namespace zorvik::app
