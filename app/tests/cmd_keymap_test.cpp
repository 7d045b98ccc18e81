// The default key map, user overlays, lookups and the written-back table.
#include <gtest/gtest.h>

#include "cmd/keymap.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/test_support/capture_log.hpp"

namespace zorvik::cmd {
namespace {

// Checks the key map by binding, finding and comparing chords written as text. c parses a chord
// and dereferences the result without looking, so it suits only literals known to parse; at passes
// such a chord to the exact find and may return null. Each test builds its own map from
// default_keybindings(), so changes made by one never reach another. User tables enter through
// apply_user_keybindings, and the last test feeds it the output of keybindings_difference, which
// closes the loop between the map and its written form.
KeyChord c(std::string_view text) { return *parse_chord(text); }

const Command* at(const Keymap& keymap, std::string_view text) { return keymap.find(c(text)); }

TEST(CmdKeymap, EveryDefaultBindingResolves) {
    Keymap keymap = default_keybindings();
    // The map and the table must have the same count, which shows that no two rows name one chord:
    // a repeat would leave the map smaller than the table. A new default binding changes both
    // numbers.
    EXPECT_EQ(keymap.size(), 58u);
    EXPECT_EQ(default_binding_table().size(), 58u);
    for (const auto& [text, id] : default_binding_table()) {
        auto chord = parse_chord(text);
        // Must stop here on a failed parse, because the chord is dereferenced below.
        ASSERT_TRUE(chord) << text;
        const Command* bound = keymap.find(*chord);
        ASSERT_NE(bound, nullptr) << text;
        EXPECT_EQ(bound->id, id) << text;
        // Parsing drops the order of the modifiers, so "shift+ctrl+a" would resolve just as well
        // but come back as "ctrl+shift+a" and fail here.
        EXPECT_EQ(format_chord(*chord), text) << "the table is written in canonical form";
    }
    EXPECT_EQ(at(keymap, "ctrl+a")->id, CommandId::SelectAll);
    EXPECT_EQ(at(keymap, "ctrl+shift+a")->id, CommandId::ClearAll);
    EXPECT_EQ(at(keymap, "ctrl+f5")->id, CommandId::PackFiles);
    EXPECT_EQ(at(keymap, "ctrl+f7")->id, CommandId::SearchFor);
}

TEST(CmdKeymap, ShiftedPunctuationFiresFromTheMainKeyboard) {
    Keymap keymap = default_keybindings();
    struct Case {
        const char* pressed;
        // No value means that lookup must find nothing for the chord.
        std::optional<CommandId> command;
    };
    const std::vector<Case> cases = {
        {"shift+*", CommandId::MarkInvert},
        {"*", CommandId::MarkInvert},
        {"shift++", CommandId::SpreadSelection},
        {"alt+shift++", CommandId::SelectCurrentExtension},
        {"shift+-", CommandId::ShrinkSelection},
        {"ctrl+shift+\\", CommandId::GoToRoot},
        // Letters keep shift meaningful.
        {"shift+h", std::nullopt},
        {"ctrl+shift+h", std::nullopt},
        {"ctrl+shift+a", CommandId::ClearAll},
        // Named keys too.
        {"shift+tab", std::nullopt},
    };
    for (const auto& tc : cases) {
        // lookup, unlike the exact find used by at, tries the chord with shift flipped when
        // punctuation has no binding of its own.
        const Command* got = keymap.lookup(c(tc.pressed));
        if (tc.command) {
            ASSERT_NE(got, nullptr) << tc.pressed;
            EXPECT_EQ(got->id, *tc.command) << tc.pressed;
        } else {
            EXPECT_EQ(got, nullptr) << tc.pressed;
        }
    }
    // An exact binding wins over the flipped one.
    keymap.bind(c("shift+*"), CommandId::About);
    EXPECT_EQ(keymap.lookup(c("shift+*"))->id, CommandId::About);
    // The plain "*" still gives MarkInvert, so the new binding was added beside the default one
    // and did not replace it.
    EXPECT_EQ(keymap.lookup(c("*"))->id, CommandId::MarkInvert);
}

TEST(CmdKeymap, UserBindingsOverlayTheDefaults) {
    Keymap keymap = default_keybindings();
    test_support::CaptureLog capture;
    // Entries are applied in sorted order of their text, not as listed here. An empty command
    // removes the chord, and an entry that cannot be used is logged and skipped without stopping
    // the rest.
    apply_user_keybindings(keymap, {
                                       {"ctrl+a", "cm_Copy"},
                                       {"f8", ""},
                                       {"ctrl+q", "cm_ExitApp"},
                                       {"ctrl+e", "cm_NoSuchThing"},
                                       {"hyper+x", "cm_Copy"},
                                       {"ctrl+xy", "cm_Copy"},
                                       {"ctrl+g", "cm_GoToFile"},
                                       {"ctrl+i", "cm_AddToSelection"},
                                       {"ctrl+shift+z", "cm_About"},
                                       {"shift+ctrl+z", "cm_ExitApp"},
                                   });
    EXPECT_EQ(at(keymap, "ctrl+a")->id, CommandId::Copy);
    EXPECT_EQ(at(keymap, "f8"), nullptr);
    // Removing f8 takes away one chord, not the command's binding on another key.
    EXPECT_EQ(at(keymap, "delete")->id, CommandId::Delete);
    EXPECT_EQ(at(keymap, "ctrl+q")->id, CommandId::ExitApp);
    EXPECT_EQ(at(keymap, "ctrl+e"), nullptr);
    EXPECT_EQ(at(keymap, "ctrl+g"), nullptr);
    // cm_AddToSelection is accepted as another name for MarkPlus, so it gives no warning.
    EXPECT_EQ(at(keymap, "ctrl+i")->id, CommandId::MarkPlus);
    // Both texts name one chord; the later one in sorted order wins.
    EXPECT_EQ(at(keymap, "ctrl+shift+z")->id, CommandId::ExitApp);

    std::vector<std::pair<std::string, std::string>> warnings;
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.target, "zorvik::cmd::keymap");
        EXPECT_EQ(r.level, log::Level::Warn);
        // The field that identifies the entry depends on the message: a bad chord is reported by
        // its text, an unknown command by its name.
        warnings.emplace_back(r.message, r.field(r.message == "ignoring unparseable keybinding" ? "chord" : "command"));
    }
    // The order follows the sorted chords: ctrl+e, ctrl+g, ctrl+xy, hyper+x. Comparing the full
    // list also proves that the empty command and the doubled chord are silent.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"ignoring keybinding for unknown command", "cm_NoSuchThing"},
        {"ignoring keybinding for unknown command", "cm_GoToFile"},
        {"ignoring unparseable keybinding", "ctrl+xy"},
        {"ignoring unparseable keybinding", "hyper+x"},
    };
    EXPECT_EQ(warnings, expected);
}

TEST(CmdKeymap, ChordForCommand) {
    Keymap keymap = default_keybindings();
    // A command without a chord gives an empty optional, so callers must test it before use; the
    // commands below have default chords.
    EXPECT_FALSE(smallest_chord_for_command(keymap, CommandId::About));
    EXPECT_EQ(format_chord(*smallest_chord_for_command(keymap, CommandId::RereadSource)), "ctrl+r");
    EXPECT_EQ(format_chord(*smallest_chord_for_command(keymap, CommandId::OpenInOtherPanel)), "alt+shift+left");
    EXPECT_EQ(format_chord(*smallest_chord_for_command(keymap, CommandId::MarkPlus)), "insert");
    EXPECT_EQ(format_chord(*smallest_chord_for_command(keymap, CommandId::ExitApp)), "f10");
}

TEST(CmdKeymap, DifferenceTableReproducesTheMap) {
    Keymap defaults = default_keybindings();
    Keymap current = defaults;
    EXPECT_TRUE(keybindings_difference(current, defaults).empty());
    current.bind(c("f8"), CommandId::Copy);
    // A removed default has to appear in the table as an empty command, since leaving it out would
    // mean that the default still holds.
    current.unbind(c("escape"));
    current.bind(c("ctrl+alt+x"), CommandId::About);
    auto table = keybindings_difference(current, defaults);
    const std::map<std::string, std::string> expected = {
        {"ctrl+alt+x", "cm_About"}, {"escape", ""}, {"f8", "cm_Copy"}};
    EXPECT_EQ(table, expected);
    Keymap rebuilt = default_keybindings();
    apply_user_keybindings(rebuilt, table);
    // Applying the differences to fresh defaults must restore the rebound, the removed and the
    // added chord alike.
    EXPECT_EQ(rebuilt, current);
}

}  // namespace
}  // namespace zorvik::cmd
