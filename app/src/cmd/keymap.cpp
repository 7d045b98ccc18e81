/*
 * Holds the chord-to-command bindings and moves them to and from the user's table.
 * default_keybindings builds the starting map, apply_user_keybindings lays the user's entries over
 * it, and keybindings_difference computes such a table back from two maps. Key presses are
 * resolved by lookup, which adds a shift-tolerant second try to the exact find. Iteration order of
 * the underlying hash map is unspecified, so functions that walk it produce results that do not
 * depend on that order.
 */
#include "cmd/keymap.hpp"

#include "zorvik/base/log.hpp"

namespace zorvik::cmd {

namespace {

constexpr std::string_view log_target = "zorvik::cmd::keymap";

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

}  // namespace

// The pointer refers into the map itself. It stays valid while other chords are added, but not
// after this chord is unbound.
const Command* Keymap::find(const KeyChord& chord) const {
    auto it = map_.find(chord);
    return it == map_.end() ? nullptr : &it->second;
}

const Command* Keymap::lookup(const KeyChord& chord) const {
    // The exact match goes first, so a user can bind a character with and without shift to
    // different commands.
    if (const Command* exact = find(chord)) return exact;
    // Letters are left out because shift tells their bindings apart: ctrl+a selects all while
    // ctrl+shift+a clears. For "*" typed with shift held, the exact search for "shift+*" fails by
    // default and the flipped chord "*" finds MarkInvert.
    if (chord.key.kind == KeyKind::Character && !is_ascii_letter(chord.key.character)) {
        KeyChord flipped = chord;
        flipped.mods.shift = !flipped.mods.shift;
        return find(flipped);
    }
    return nullptr;
}

const std::vector<std::pair<std::string_view, CommandId>>& default_binding_table() {
    using C = CommandId;
    // Each text must satisfy parse_chord, since default_keybindings aborts the program on one that
    // does not. If a chord were listed twice, the later row would win, as bind replaces.
    static const std::vector<std::pair<std::string_view, CommandId>> table = {
        {"up", C::CursorUp},
        {"down", C::CursorDown},
        {"pageup", C::PageUp},
        {"pagedown", C::PageDown},
        {"home", C::GoToFirstFile},
        {"end", C::GoToLastFile},
        {"enter", C::OpenDirectory},
        {"backspace", C::GoToParent},
        {"ctrl+\\", C::GoToRoot},
        {"alt+left", C::GotoPreviousLocalHistory},
        {"alt+right", C::GotoNextLocalHistory},
        {"tab", C::SwitchPanels},
        {"ctrl+h", C::SwitchHidden},
        {"ctrl+r", C::RereadSource},
        {"logo+r", C::RereadSource},
        {"ctrl+left", C::OpenInOtherPanel},
        {"ctrl+right", C::OpenInOtherPanel},
        {"alt+shift+left", C::OpenInOtherPanel},
        {"alt+shift+right", C::OpenInOtherPanel},
        {"ctrl+t", C::OpenNewTab},
        {"ctrl+w", C::CloseCurrentTab},
        {"ctrl+tab", C::NextTab},
        {"ctrl+shift+tab", C::PrevTab},
        {"ctrl+f12", C::FilterSet},
        {"space", C::MarkPlus},
        {"insert", C::MarkPlus},
        {"*", C::MarkInvert},
        {"ctrl+a", C::SelectAll},
        {"ctrl+shift+a", C::ClearAll},
        {"+", C::SpreadSelection},
        {"-", C::ShrinkSelection},
        {"alt++", C::SelectCurrentExtension},
        {"alt+-", C::UnselectCurrentExtension},
        {"alt+shift+enter", C::CountDirContent},
        {"ctrl+c", C::CopyFullNamesToClip},
        {"logo+c", C::CopyFullNamesToClip},
        {"ctrl+v", C::PasteFromClipboard},
        {"logo+v", C::PasteFromClipboard},
        {"alt+enter", C::FileProperties},
        {"f2", C::RenameOnly},
        {"ctrl+m", C::MultiRenameFiles},
        {"f5", C::Copy},
        {"f6", C::RenameOrMove},
        {"f7", C::MkDir},
        {"f8", C::Delete},
        {"delete", C::Delete},
        {"shift+f8", C::DeleteToTrash},
        {"shift+delete", C::DeleteToTrash},
        {"f3", C::List},
        {"f4", C::Edit},
        {"ctrl+d", C::AddBookmark},
        {"ctrl+b", C::DirectoryHotlist},
        {"f1", C::KeyboardShortcuts},
        {"f10", C::ExitApp},
        {"logo+q", C::ExitApp},
        {"escape", C::Escape},
        {"ctrl+f5", C::PackFiles},
        {"ctrl+f7", C::SearchFor},
    };
    return table;
}

Keymap default_keybindings() {
    Keymap keymap;
    for (const auto& [chord, command] : default_binding_table()) keymap.bind(parse_default_chord(chord), command);
    return keymap;
}

void apply_user_keybindings(Keymap& keymap, const std::map<std::string, std::string>& table) {
    // Different texts can name the same chord, and then the one sorting later wins. With both
    // "ctrl+shift+a" and "shift+ctrl+a" present, the second decides.
    for (const auto& [chord_text, command_text] : table) {
        auto chord = parse_chord(chord_text);
        // A bad entry is skipped on its own; the remaining entries still apply, and a default
        // binding it meant to change stays.
        if (!chord) {
            log::warn(log_target, "ignoring unparseable keybinding", {{"chord", chord_text}});
            continue;
        }
        // Tested before the name is parsed, because an empty command is a request to unbind rather
        // than an unknown name.
        if (command_text.empty()) {
            keymap.unbind(*chord);
            continue;
        }
        auto command = parse_command_name(command_text);
        if (!command) {
            log::warn(log_target, "ignoring keybinding for unknown command", {{"command", command_text}});
            continue;
        }
        keymap.bind(*chord, std::move(*command));
    }
}

std::optional<KeyChord> smallest_chord_for_command(const Keymap& keymap, const Command& command) {
    std::optional<KeyChord> best;
    std::string best_text;
    for (const auto& [chord, bound] : keymap.entries()) {
        if (!(bound == command)) continue;
        std::string text = format_chord(chord);
        // Comparing the texts makes the choice independent of hash order. ExitApp, bound to "f10"
        // and "logo+q", gives "f10". The test on best is needed because no text sorts below the
        // initial empty best_text.
        if (!best || text < best_text) {
            best = chord;
            best_text = std::move(text);
        }
    }
    return best;
}

std::map<std::string, std::string> keybindings_difference(const Keymap& current, const Keymap& defaults) {
    std::map<std::string, std::string> table;
    // This pass finds removed and changed defaults. Chords that exist only in `current` cannot
    // show up here, so the second pass adds them; a chord present in both maps is handled just
    // here.
    for (const auto& [chord, command] : defaults.entries()) {
        const Command* now = current.find(chord);
        // An empty command is the form that apply_user_keybindings reads as an unbind.
        if (!now) table[format_chord(chord)] = "";
        else if (!(*now == command)) table[format_chord(chord)] = std::string(command_name(*now));
    }
    for (const auto& [chord, command] : current.entries()) {
        if (!defaults.find(chord)) table[format_chord(chord)] = std::string(command_name(command));
    }
    return table;
}

}  // namespace zorvik::cmd
