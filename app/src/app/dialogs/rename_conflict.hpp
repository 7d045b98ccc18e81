// The question before a rename replaces an existing entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include "app/dialogs/buttons.hpp"

namespace zorvik::app {

namespace dialog {
struct RenameConflict { std::string source; std::string target; ButtonFocus focus = ButtonFocus::Confirm; };
}  // namespace dialog

}  // namespace zorvik::app
