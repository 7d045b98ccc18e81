// The notice shown when the selection to pack holds symbolic links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include "app/dialogs/buttons.hpp"

namespace zorvik::app {

namespace dialog {
// The notice shown when the selection to pack holds symbolic links.
struct PackSymlinks {
    std::vector<std::string> paths;
    std::uint64_t link_count = 0;
    ButtonFocus focus = ButtonFocus::Confirm;
};
}  // namespace dialog

}  // namespace zorvik::app
