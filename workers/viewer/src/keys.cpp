/*
 * Turns a key press into at most one viewer message and supplies the section titles for the help.
 * Small stateless handlers each test one shortcut, and the table pairs them with their help text;
 * key_event_message walks it from the top. The handlers see only the key press, not what the
 * window is showing, so the same press gives the same message in text, hex and image mode.
 */
#include "keys.hpp"

#include <algorithm>

namespace zorvik::viewer {

namespace {

// Compares the produced character, so letters are passed in both cases: Shift or Caps Lock turns
// "g" into "G". An empty `b` means there is no second spelling, and a named key never matches.
bool is_char(const KeyPress& k, std::string_view a, std::string_view b = {}) {
    return k.named == NamedKey::None && (k.text == a || (!b.empty() && k.text == b));
}

std::optional<ViewerMessage> focus_find_key(const KeyPress& k) {
    if (is_char(k, "f", "F") && k.command()) return vmsg::FocusFind{};
    return std::nullopt;
}
// Shift alone separates this from prev_match_key, so no press answers both and their order in the
// table does not matter.
std::optional<ViewerMessage> next_match_key(const KeyPress& k) {
    if (k.shift) return std::nullopt;
    if ((is_char(k, "g", "G") && k.command()) || k.named == NamedKey::F3) return vmsg::NextMatch{};
    return std::nullopt;
}
std::optional<ViewerMessage> prev_match_key(const KeyPress& k) {
    if (!k.shift) return std::nullopt;
    if ((is_char(k, "g", "G") && k.command()) || k.named == NamedKey::F3) return vmsg::PrevMatch{};
    return std::nullopt;
}
std::optional<ViewerMessage> goto_line_key(const KeyPress& k) {
    if (is_char(k, "l", "L") && k.command()) return vmsg::OpenGoto{};
    return std::nullopt;
}
// A plus counts with or without modifiers, while "=" needs Ctrl or Logo.
std::optional<ViewerMessage> zoom_in_key(const KeyPress& k) {
    if (is_char(k, "+") || (is_char(k, "=") && k.command())) return vmsg::Zoom{1.0f};
    return std::nullopt;
}
std::optional<ViewerMessage> zoom_out_key(const KeyPress& k) {
    if (is_char(k, "-")) return vmsg::Zoom{-1.0f};
    return std::nullopt;
}
std::optional<ViewerMessage> reset_zoom_key(const KeyPress& k) {
    if (is_char(k, "0") && k.command()) return vmsg::ResetZoom{};
    return std::nullopt;
}
std::optional<ViewerMessage> frame_step_key(const KeyPress& k) {
    if (k.named == NamedKey::ArrowLeft) return vmsg::StepFrame{-1};
    if (k.named == NamedKey::ArrowRight) return vmsg::StepFrame{1};
    return std::nullopt;
}
std::optional<ViewerMessage> help_key(const KeyPress& k) {
    if (k.named == NamedKey::F1) return vmsg::ToggleHelp{};
    return std::nullopt;
}
std::optional<ViewerMessage> escape_key(const KeyPress& k) {
    if (k.named == NamedKey::Escape) return vmsg::Escape{};
    return std::nullopt;
}

}  // namespace

// A null handler marks a row that is help text only, so key_event_message finds nothing for Ctrl+C
// here. The array size is part of the declaration in the header and changes together with the
// rows.
const std::array<HelpRow, 21> help_table = {{
    {"Navigation", "↑ / ↓", "Scroll one line", nullptr},
    {"Navigation", "PgUp / PgDn", "Scroll one page", nullptr},
    {"Navigation", "Home / End", "Jump to top / bottom", nullptr},
    {"Navigation", "Scroll wheel", "Scroll", nullptr},
    {"Navigation", "Drag scrollbar", "Scroll to position", nullptr},
    {"Search", "Ctrl/Cmd+F", "Focus the find bar", focus_find_key},
    {"Search", "F3  ·  Ctrl/Cmd+G", "Next match", next_match_key},
    {"Search", "Shift+F3  ·  Ctrl/Cmd+Shift+G", "Previous match", prev_match_key},
    {"Text mode", "Ctrl/Cmd+L", "Go to line…", goto_line_key},
    {"Text mode", "Click + drag", "Select text", nullptr},
    {"Text mode", "Ctrl/Cmd+C", "Copy selection (or visible viewport)", nullptr},
    {"Hex mode", "Click + drag", "Select byte range (hex or ASCII column)", nullptr},
    {"Hex mode", "Ctrl/Cmd+C", "Copy selected bytes (or visible rows)", nullptr},
    {"Hex mode", "Find bar", "Hex byte query — e.g.  4f 4b", nullptr},
    {"Image mode", "Ctrl/Cmd + = / +", "Zoom in", zoom_in_key},
    {"Image mode", "Ctrl/Cmd + −", "Zoom out", zoom_out_key},
    {"Image mode", "Ctrl/Cmd + 0", "Reset zoom", reset_zoom_key},
    {"Image mode", "Middle-mouse drag", "Pan", nullptr},
    {"Image mode", "← / →", "Previous / next frame (animated)", frame_step_key},
    {"Window", "F1", "Toggle this help", help_key},
    {"Window", "Esc", "Close help / find bar / quit", escape_key},
}};

// With the find bar focused, "+" is typed rather than zooming, while Ctrl+F, F3 and Escape still
// reach the table. Left and Right belong to the input even with Ctrl held.
bool text_input_uses(const KeyPress& k) {
    if (k.named == NamedKey::ArrowLeft || k.named == NamedKey::ArrowRight) return true;
    return k.named == NamedKey::None && !k.text.empty() && !k.command();
}

std::optional<ViewerMessage> key_event_message(const KeyPress& key) {
    for (const auto& row : help_table) {
        if (!row.handler) continue;
        if (auto m = row.handler(key)) return m;
    }
    return std::nullopt;
}

// Keeps a section once however many rows carry it, so the table gives six names. The views point
// at string literals and stay valid for the whole run.
std::vector<std::string_view> help_sections() {
    std::vector<std::string_view> out;
    for (const auto& row : help_table)
        if (std::find(out.begin(), out.end(), row.section) == out.end()) out.push_back(row.section);
    return out;
}

}  // namespace zorvik::viewer
