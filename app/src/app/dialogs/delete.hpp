// The delete confirmation: to the trash or for good.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include "app/dialogs/buttons.hpp"
#include "app/panel_tabs.hpp"
#include "zorvik/vfs/vfs.hpp"

namespace zorvik::app {

using vfs::VfsPtr;
using widget_ext::ScrollRequest;

namespace dialog {
// `can_trash`: the file system the paths live on can move them to a trash;
// without it the dialog says the deletion is permanent whatever `permanent` holds.
// `vfs` and `side`: where the paths live, taken when the dialog opened.
struct Delete {
    std::vector<std::string> paths;
    bool permanent = false;
    bool can_trash = true;
    ButtonFocus focus = ButtonFocus::Confirm;
    VfsPtr vfs;
    PanelSide side = kLeft;
};
}  // namespace dialog

namespace request {
struct Delete { std::vector<std::string> paths; bool permanent = false; };
}  // namespace request

}  // namespace zorvik::app
