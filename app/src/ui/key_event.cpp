/*
 * Translates a Qt key event into a command-layer key press and, through cmd::key_for_press, into a
 * key. The event overload unpacks key code, modifiers and text for the main overload, which can
 * therefore work without a QKeyEvent. Modifiers travel separately from the logical key, so the
 * switch only decides which key it was.
 */
#include "ui/key_event.hpp"

#include <QKeyEvent>

namespace zorvik::ui {

cmd::ModifierMasks qt_modifier_masks() {
    return {static_cast<std::uint32_t>(Qt::ShiftModifier), static_cast<std::uint32_t>(Qt::ControlModifier),
            static_cast<std::uint32_t>(Qt::AltModifier), static_cast<std::uint32_t>(Qt::MetaModifier)};
}

// The masks tell the command layer which bits of Qt's value are which modifier, so it needs no Qt
// types itself.
cmd::Modifiers modifiers_of(Qt::KeyboardModifiers mods) {
    return cmd::pack_key_modifiers(static_cast<std::uint32_t>(mods.toInt()), qt_modifier_masks());
}

cmd::KeyPress key_press_of(int qt_key, Qt::KeyboardModifiers mods, const QString& text) {
    using cmd::LogicalKey;
    using cmd::NamedKey;
    cmd::KeyPress press;
    press.mods = modifiers_of(mods);
    if (!text.isEmpty()) press.text = text.toStdString();

    LogicalKey logical;
    auto named = [&](NamedKey k) {
        logical.kind = LogicalKey::Kind::Named;
        logical.named = k;
    };
    switch (qt_key) {
        case Qt::Key_Return:
        case Qt::Key_Enter: named(NamedKey::Enter); break;
        case Qt::Key_Tab:
        // Qt reports Shift+Tab as Key_Backtab. It becomes a plain Tab here, and the Shift remains
        // visible in press.mods.
        case Qt::Key_Backtab: named(NamedKey::Tab); break;
        case Qt::Key_Down: named(NamedKey::Down); break;
        case Qt::Key_Left: named(NamedKey::Left); break;
        case Qt::Key_Right: named(NamedKey::Right); break;
        case Qt::Key_Up: named(NamedKey::Up); break;
        case Qt::Key_End: named(NamedKey::End); break;
        case Qt::Key_Home: named(NamedKey::Home); break;
        case Qt::Key_PageDown: named(NamedKey::PageDown); break;
        case Qt::Key_PageUp: named(NamedKey::PageUp); break;
        case Qt::Key_Backspace: named(NamedKey::Backspace); break;
        case Qt::Key_Delete: named(NamedKey::Delete); break;
        case Qt::Key_Insert: named(NamedKey::Insert); break;
        case Qt::Key_Escape: named(NamedKey::Escape); break;
        default:
            if (qt_key >= Qt::Key_F1 && qt_key <= Qt::Key_F12) {
                logical.kind = LogicalKey::Kind::Function;
                // Function keys are numbered from 1: Key_F5 is four above Key_F1 and gives 5.
                logical.function = static_cast<std::uint8_t>(qt_key - Qt::Key_F1 + 1);
            } else if (qt_key == Qt::Key_Space) {
                logical.kind = LogicalKey::Kind::Character;
                logical.text = " ";
            } else if (qt_key >= Qt::Key_Space && qt_key <= Qt::Key_AsciiTilde) {
                // A character key: with ctrl or alt held Qt's text is a control
                // code or empty, so the key code stands for the character.
                logical.kind = LogicalKey::Kind::Character;
                char c = static_cast<char>(qt_key);
                // Qt's letter key codes are the upper-case ones whatever the Shift state, so A
                // without Shift, 0x41, becomes 'a' and with Shift stays 'A'.
                if (c >= 'A' && c <= 'Z' && !(mods & Qt::ShiftModifier)) c = static_cast<char>(c - 'A' + 'a');
                logical.text = std::string(1, c);
            } else if (qt_key > 0xFF && qt_key < Qt::Key_Escape && !text.isEmpty()) {
                // Letters beyond Latin-1, such as Cyrillic ones, have their Unicode value as key
                // code, below Qt's special keys that start at Key_Escape. The typed text is taken
                // as it is, with its case.
                logical.kind = LogicalKey::Kind::Character;
                logical.text = text.toStdString();
            } else if (qt_key >= 0xA0 && qt_key <= 0xFF) {
                logical.kind = LogicalKey::Kind::Character;
                // Latin-1 letters are lowered even with Shift held, unlike the ASCII ones above:
                // 0xC4 always gives "ä".
                logical.text = QString(QChar(qt_key)).toLower().toStdString();
            } else {
                // Unmatched keys keep their modifiers and text, but name no particular key.
                logical.kind = LogicalKey::Kind::Other;
            }
            break;
    }
    press.logical = std::move(logical);
    return press;
}

cmd::KeyPress key_press_of(const QKeyEvent& event) {
    return key_press_of(event.key(), event.modifiers(), event.text());
}

std::optional<cmd::Key> key_of(const QKeyEvent& event) { return cmd::key_for_press(key_press_of(event)); }

}  // namespace zorvik::ui
