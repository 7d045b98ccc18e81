// The list of the key bindings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvik::app {

namespace dialog {
struct KeyboardShortcuts {};
}  // namespace dialog

namespace request {
struct KeyboardShortcuts {};
}  // namespace request

}  // namespace zorvik::app
