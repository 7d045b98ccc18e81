// The question before quitting while a job runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include "app/dialogs/buttons.hpp"
#include "ops/transfer_queue.hpp"

namespace zorvik::app {

namespace dialog {
struct Quit { ops::JobLabel operation; ButtonFocus focus = ButtonFocus::Cancel; };
}  // namespace dialog

}  // namespace zorvik::app
