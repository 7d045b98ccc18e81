// The copy and move dialog: the sources and the editable target.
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
// `dest_vfs` and `dest_location`: the other panel's file system and folder
// when the dialog opened, which the proposed target belongs to.
struct CopyMove {
    std::vector<std::string> sources;
    std::string target;
    bool is_move = false;
    ButtonFocus focus = ButtonFocus::Confirm;
    VfsPtr vfs;
    PanelSide side = kLeft;
    VfsPtr dest_vfs;
    std::string dest_location;
};
}  // namespace dialog

namespace request {
struct CopyMove { std::vector<std::string> sources; std::string target; bool is_move = false; };
}  // namespace request

}  // namespace zorvik::app
