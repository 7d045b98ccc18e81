// The dialog that marks or unmarks the entries matching a mask.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvik::app {

namespace dialog {
struct SelectMask { std::string mask; bool select = true; bool case_sensitive = false; };
}  // namespace dialog

namespace request {
struct SelectMask { bool select = true; };
}  // namespace request

}  // namespace zorvik::app
