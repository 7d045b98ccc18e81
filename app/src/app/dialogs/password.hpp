// The password prompt of an encrypted archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include <string_view>
#include "app/panel_tabs.hpp"
#include "zorvik/vfs/vfs.hpp"

namespace zorvik::app {

using vfs::VfsPtr;
using widget_ext::ScrollRequest;

namespace dialog {
// The password prompt of an encrypted archive. `path`: the archive the
// unlock is for; `location`: the same, as shown; `error`: the last refusal;
// `vfs`: the archive's file system to unlock; `side`: the side that asked.
struct Password {
    std::string path;
    std::string location;
    std::string password;
    std::optional<std::string> error;
    VfsPtr vfs;
    PanelSide side = kLeft;
    bool show = false;
    bool busy = false;
};
}  // namespace dialog

// The sub-messages of the archive password dialog.
namespace password {
struct TextEdited { std::string text; };
struct ShowToggled { bool on = false; };
struct Submit {};
struct Cancel {};
}  // namespace password
using PasswordMsg = std::variant<password::TextEdited, password::ShowToggled, password::Submit, password::Cancel>;

// The password dialog's line after a refused password (a fixed text).
inline constexpr std::string_view kWrongPasswordText = "Wrong password — try again.";

}  // namespace zorvik::app
