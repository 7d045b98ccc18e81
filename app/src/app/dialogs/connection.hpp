// The connection editor, the saved connections and their sub-messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include "config/config.hpp"
#include "connection/saved_connections.hpp"

namespace zorvik::app {

namespace dialog {
// The connection editor: the offered plugins, the chosen one's fields and
// their values, the connection name and the save switch.
using ConnectionEditor = connection::ConnectionForm;
// The saved connections and the bookmarks, copies taken when the list opened.
struct NetworkShares {
    std::vector<config::NetworkShare> rows;
    std::size_t selected = 0;
};
}  // namespace dialog

// The sub-messages of the connection editor and the saved-connections list.
namespace connections {
struct PluginChosen { std::size_t index = 0; };
struct FieldEdited { std::size_t index = 0; std::string text; };
struct NameEdited { std::string text; };
struct SaveToggled { bool on = false; };
struct OpenShare { std::size_t index = 0; };
struct EditShare { std::size_t index = 0; };
struct DeleteShare { std::size_t index = 0; };
struct Connect {};
struct Close {};
}  // namespace connections
using ConnectionMsg =
    std::variant<connections::PluginChosen, connections::FieldEdited, connections::NameEdited,
                 connections::SaveToggled, connections::OpenShare, connections::EditShare, connections::DeleteShare,
                 connections::Connect, connections::Close>;

namespace request {
struct NewConnection {};
struct NetworkShares {};
}  // namespace request

}  // namespace zorvik::app
