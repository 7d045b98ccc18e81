// Turns Qt's key events into the toolkit-free key presses of the command
// layer: the typed text, the four modifier flags and the logical key.
#pragma once

#include <Qt>

#include <optional>

#include "cmd/key_chord.hpp"

class QKeyEvent;

namespace zorvik::ui {

// Qt's modifier bits in the command layer's terms.
cmd::ModifierMasks qt_modifier_masks();
cmd::Modifiers modifiers_of(Qt::KeyboardModifiers mods);

// The press as the command layer sees it (before key_for_press).
cmd::KeyPress key_press_of(int qt_key, Qt::KeyboardModifiers mods, const QString& text);
cmd::KeyPress key_press_of(const QKeyEvent& event);

// The key of a press, or nothing for keys that have no chord form.
std::optional<cmd::Key> key_of(const QKeyEvent& event);

}  // namespace zorvik::ui
