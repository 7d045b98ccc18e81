// The about dialog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvik::app {

namespace dialog {
struct About {};
}  // namespace dialog

namespace request {
struct About {};
}  // namespace request

}  // namespace zorvik::app
