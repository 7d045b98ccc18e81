// The viewer's keyboard map and its F1 help, one static table: key presses
// are matched against the handlers in table order and the first answer
// wins, so the help lists exactly the keys that work.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "viewer.hpp"

namespace zorvik::viewer {

enum class NamedKey : std::uint8_t { None, F1, F3, Escape, ArrowLeft, ArrowRight, ArrowUp, ArrowDown, Other };

struct KeyPress {
    std::string text;  // the character the layout produces ("G" with Shift); empty for named keys
    NamedKey named = NamedKey::None;
    bool shift = false, ctrl = false, alt = false, logo = false;
    bool command() const { return ctrl || logo; }
};

using KeyHandler = std::optional<ViewerMessage> (*)(const KeyPress&);

struct HelpRow {
    std::string_view section;
    std::string_view keys;
    std::string_view action;
    KeyHandler handler;
};

extern const std::array<HelpRow, 21> help_table;

// Whether a focused text input uses the key itself (the caret keys, and
// characters typed without Ctrl or Logo): such a key goes to the input and
// the table is not asked.
bool text_input_uses(const KeyPress& key);

// The first handler of the table that answers the key press.
std::optional<ViewerMessage> key_event_message(const KeyPress& key);

// The section names of the table in the order of their first appearance.
std::vector<std::string_view> help_sections();

}  // namespace zorvik::viewer
