// The list of key shortcuts: five sections of commands with the chords the
// key map binds to them.
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/listing.hpp"
#include "i18n/i18n.hpp"
#include "ui/dialog_view.hpp"
#include "ui/dialogs/dialog_views.hpp"

namespace zorvik::ui {

using cmd::CommandId;

namespace {

// A row has either a command, whose chords are looked up when the dialog is built, or a note label
// to show in their place. A row without a command must set `note_label`, since build then
// translates it unchecked. Label and description are translation keys, not finished text.
struct HelpRow {
    std::optional<CommandId> command;
    const char* note_label = nullptr;
    const char* description;
};
struct HelpSection {
    const char* title;
    std::vector<HelpRow> rows;
};

// The table is made on the first call and kept for the rest of the run, so the returned reference
// stays valid. It holds command ids and translation keys only; chords and wording are resolved at
// each build and follow the key map and language of that moment.
const std::vector<HelpSection>& help_table() {
    static const std::vector<HelpSection> table{
        {"help-section-fkeys",
         {{CommandId::KeyboardShortcuts, nullptr, "help-cmd-help"},
          {CommandId::RenameOnly, nullptr, "help-cmd-rename"},
          {CommandId::List, nullptr, "help-cmd-view"},
          {CommandId::Edit, nullptr, "help-cmd-edit"},
          {CommandId::Copy, nullptr, "help-cmd-copy"},
          {CommandId::RenameOrMove, nullptr, "help-cmd-move"},
          {CommandId::MkDir, nullptr, "help-cmd-mkdir"},
          {CommandId::Delete, nullptr, "help-cmd-delete"},
          {CommandId::DeleteToTrash, nullptr, "help-cmd-delete-permanent"},
          {CommandId::ExitApp, nullptr, "help-cmd-quit"}}},
        {"help-section-nav",
         {{CommandId::CursorUp, nullptr, "help-cmd-cursor-up"},
          {CommandId::CursorDown, nullptr, "help-cmd-cursor-down"},
          {CommandId::PageUp, nullptr, "help-cmd-cursor-pageup"},
          {CommandId::PageDown, nullptr, "help-cmd-cursor-pagedown"},
          {CommandId::GoToFirstFile, nullptr, "help-cmd-cursor-home"},
          {CommandId::GoToLastFile, nullptr, "help-cmd-cursor-end"},
          {CommandId::OpenDirectory, nullptr, "help-cmd-enter"},
          {CommandId::GoToParent, nullptr, "help-cmd-parent"},
          {CommandId::GotoPreviousLocalHistory, nullptr, "help-cmd-history-back"},
          {CommandId::GotoNextLocalHistory, nullptr, "help-cmd-history-forward"},
          {CommandId::SwitchPanels, nullptr, "help-cmd-switch-panels"},
          {CommandId::OpenInOtherPanel, nullptr, "help-cmd-open-other"},
          {CommandId::GoToRoot, nullptr, "help-cmd-root"}}},
        {"help-section-tabs",
         {{CommandId::OpenNewTab, nullptr, "help-cmd-new-tab"},
          {CommandId::CloseCurrentTab, nullptr, "help-cmd-close-tab"},
          {CommandId::NextTab, nullptr, "help-cmd-next-tab"},
          {CommandId::PrevTab, nullptr, "help-cmd-prev-tab"}}},
        {"help-section-selection",
         {{CommandId::MarkPlus, nullptr, "help-cmd-mark-toggle"},
          {CommandId::SpreadSelection, nullptr, "help-cmd-mark-plus"},
          {CommandId::ShrinkSelection, nullptr, "help-cmd-mark-minus"},
          {CommandId::MarkInvert, nullptr, "help-cmd-mark-invert"},
          {CommandId::SelectAll, nullptr, "help-cmd-mark-all"},
          {CommandId::ClearAll, nullptr, "help-cmd-unmark-all"},
          {CommandId::CountDirContent, nullptr, "help-cmd-calc-dir-sizes"}}},
        {"help-section-tools",
         {{CommandId::MultiRenameFiles, nullptr, "help-cmd-multirename"},
          {CommandId::PackFiles, nullptr, "help-cmd-pack"},
          {std::nullopt, "help-note-encrypted-label", "help-note-encrypted"},
          {CommandId::SwitchHidden, nullptr, "help-cmd-switch-hidden"},
          {CommandId::FilterSet, nullptr, "help-cmd-filter"},
          {CommandId::SearchFor, nullptr, "help-cmd-search"},
          {CommandId::AddBookmark, nullptr, "help-cmd-bookmark-add"},
          {CommandId::DirectoryHotlist, nullptr, "help-cmd-bookmark-list"},
          {CommandId::Escape, nullptr, "help-cmd-escape"}}},
    };
    return table;
}

}  // namespace

// The modifiers come out in a fixed order, whatever the key: Ctrl, Alt, Shift, Win. Ctrl and Shift
// with the character a give "Ctrl+Shift+A", and function key 5 alone gives "F5".
std::string help_chord_text(const cmd::KeyChord& chord) {
    std::string out;
    if (chord.mods.ctrl) out += "Ctrl+";
    if (chord.mods.alt) out += "Alt+";
    if (chord.mods.shift) out += "Shift+";
    if (chord.mods.logo) out += "Win+";
    const cmd::Key& k = chord.key;
    switch (k.kind) {
        case cmd::KeyKind::Character: {
            char32_t c = k.character;
            // Only the letters a to z are raised, by their distance from a: c is 99, and 99 - 97 +
            // 65 is 67, a capital C. Other characters are shown as they are.
            if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
            out += app::utf8_of(c);
            break;
        }
        case cmd::KeyKind::Function: out += fmt::format("F{}", k.function); break;
        case cmd::KeyKind::Named: {
            // The value of the named key is the index into this array, so the names must stand in
            // the order of that enum. A new key needs its name at the matching place.
            static const char* names[] = {"↑",    "↓",   "←",     "→",   "PgUp",      "PgDn", "Home", "End",
                                          "Enter", "Esc", "Backspace", "Del", "Tab", "Ins",  "Space"};
            const auto i = static_cast<std::size_t>(k.named);
            // A value past the end of the array shows as "?" and does not read beyond it.
            out += i < std::size(names) ? names[i] : "?";
            break;
        }
    }
    return out;
}

// Walks the whole key map, since it is keyed by chord and not by command. A command bound to
// several chords gets them all, and one without a chord gives an empty string.
std::string help_keys_text(const cmd::Keymap& keymap, CommandId command) {
    std::vector<std::pair<std::string, std::string>> chords;
    for (const auto& [chord, c] : keymap.entries())
        if (c.id == command) chords.emplace_back(cmd::format_chord(chord), help_chord_text(chord));
    // The pairs sort by their format_chord text first, so the order on screen does not depend on
    // how the key map stores its entries. The shown text only breaks ties.
    std::sort(chords.begin(), chords.end());
    std::string out;
    for (std::size_t i = 0; i < chords.size(); ++i) {
        // The separator goes before each chord but the first, so two chords read "F5  ·  Ctrl+C"
        // with nothing trailing.
        if (i) out += "  \u00b7  ";
        out += chords[i].second;
    }
    return out;
}

namespace dialogs {

// Nothing shown comes from the dialog's own fields, so the shape never changes.
std::string shape(const app::dialog::KeyboardShortcuts&) { return {}; }

void build(const app::dialog::KeyboardShortcuts&, ViewBuild& b) {
    auto* list = new QWidget;
    auto* ll = new QVBoxLayout(list);
    // The right margin keeps the descriptions clear of the vertical scroll bar.
    ll->setContentsMargins(0, 0, 8, 0);
    ll->setSpacing(10);
    ll->addWidget(text(qs(i18n::tr("help-title")), 16));
    for (const auto& section : help_table()) {
        auto* block = new QWidget;
        auto* bl = new QVBoxLayout(block);
        bl->setContentsMargins(0, 0, 0, 0);
        bl->setSpacing(2);
        bl->addWidget(text(qs(i18n::tr(section.title)), 13));
        for (const auto& r : section.rows) {
            auto* row = new QWidget;
            auto* rl = new QHBoxLayout(row);
            rl->setContentsMargins(0, 0, 0, 0);
            rl->setSpacing(8);
            // The chords are read from the live key map here, so the list shows the user's
            // bindings as they are when the dialog is built.
            const std::string keys = r.command ? help_keys_text(b.app.keymap, *r.command) : i18n::tr(r.note_label);
            // The fixed width, the same for all sections, makes the descriptions start at one
            // column; wrapping is off so that the chords stay on one line.
            auto* k = text(qs(keys), 12, false, false);
            k->setFixedWidth(180);
            rl->addWidget(k);
            rl->addWidget(text(qs(i18n::tr(r.description)), 12), 1);
            bl->addWidget(row);
        }
        ll->addWidget(block);
    }
    // The title is inside the scrolled widget and moves with the rows, while the close button
    // below is outside it and stays in view.
    b.col->addWidget(scroller(list, 420));
    b.col->addWidget(close_row(qs(i18n::tr("help-close")), b.send, app::inner::DialogCancel{}));
}

void update(const app::dialog::KeyboardShortcuts&, ViewParts&) {}

}  // namespace dialogs
}  // namespace zorvik::ui
