// The synchronize dialog: its state and its sub-messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include "compare/compare_dirs.hpp"
#include "zorvik/vfs/vfs.hpp"
#include "zorvik/widget_ext/row_geometry.hpp"

namespace zorvik::app {

using vfs::VfsPtr;
using widget_ext::ScrollRequest;

namespace dialog {
// The synchronize dialog: the two folders compared and the file systems they
// were shown on (confirming is refused once a panel shows something else),
// their file listings as taken at opening, the rows of the comparison, the
// list's scroll request, the selected row and the comparison mode.
struct Synchronize {
    std::string left_path;
    std::string right_path;
    std::vector<compare::SyncEntry> left;
    std::vector<compare::SyncEntry> right;
    std::vector<compare::CompareRow> rows;
    ScrollRequest scroll_request;
    std::uint64_t scroll_request_id = 0;
    std::uint64_t selection = 0;
    compare::CompareMode mode = compare::CompareMode::NameSizeTime;
    VfsPtr left_vfs;
    VfsPtr right_vfs;
};
}  // namespace dialog

// The sub-messages of the synchronize dialog: the comparison mode (a
// compare::CompareMode value), a click on a row, the two buttons and the
// list's scroll position.
namespace sync_msg {
struct ModeChosen { std::uint8_t mode = 0; };
struct CycleDirection { std::uint64_t index = 0; };
struct Confirm {};
struct Close {};
struct ListScrolled { float offset = 0; float viewport = 0; float row_height = 0; };
}  // namespace sync_msg
using SyncMsg = std::variant<sync_msg::ModeChosen, sync_msg::CycleDirection, sync_msg::Confirm, sync_msg::Close,
                             sync_msg::ListScrolled>;

namespace request {
// The synchronize dialog over the active tabs of both sides.
struct Synchronize {};
}  // namespace request

}  // namespace zorvik::app
