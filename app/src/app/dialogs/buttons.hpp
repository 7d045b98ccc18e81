// The focused button of the dialogs that answer with Cancel or a confirmation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvik::app {

namespace dialog {
// The focused button of a Cancel-and-confirm dialog (Wait and Cancel & Quit
// in the quit dialog).
enum class ButtonFocus : std::uint8_t { Cancel = 0, Confirm = 1 };
}  // namespace dialog

}  // namespace zorvik::app
