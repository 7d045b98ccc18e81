// Chord text: parsing, printing, and the key of a press.
#include <gtest/gtest.h>

#include "cmd/command.hpp"
#include "cmd/key_chord.hpp"

namespace zorvik::cmd {
namespace {

// Tables of input and expected result check chord text in both directions, the packing of modifier
// bits, the key chosen for a press, and command names. The chord helper builds the expected values
// through KeyChord::make, which lower-cases A to Z, so they compare equal to parsed ones. Its
// flags go ctrl, alt, shift, logo, while Modifiers starts with shift.
KeyChord chord(Key key, bool ctrl = false, bool alt = false, bool shift = false, bool logo = false) {
    return KeyChord::make(key, Modifiers{.shift = shift, .ctrl = ctrl, .alt = alt, .logo = logo});
}

TEST(CmdChord, ParsesTheGrammar) {
    // An empty optional means the text is refused. Modifiers may come in any order and repeat, but
    // their names and those of keys must be lower case; only a letter key's case is folded.
    // Blanks, Unicode ones included, are dropped at the ends but not around a plus. In "alt++" the
    // second plus is the key, while "ctrl+" has no key left. "f05" and "f+5" both read as 5, and
    // the function number must be 1 to 12.
    const std::vector<std::pair<std::string, std::optional<KeyChord>>> cases = {
        {"ctrl+shift+a", chord(Key::from_char(U'a'), true, false, true)},
        {"shift+ctrl+a", chord(Key::from_char(U'a'), true, false, true)},
        {"ctrl+shift+A", chord(Key::from_char(U'a'), true, false, true)},
        {"ctrl+ctrl+a", chord(Key::from_char(U'a'), true)},
        {"  alt+enter \t", chord(Key::from_named(NamedKey::Enter), false, true)},
        {"\u00a0alt+enter\u3000", chord(Key::from_named(NamedKey::Enter), false, true)},
        {"alt + enter", std::nullopt},
        {"Ctrl+a", std::nullopt},
        {"F5", std::nullopt},
        {"Enter", std::nullopt},
        {"f5", chord(Key::from_function(5))},
        {"f05", chord(Key::from_function(5))},
        {"f+5", chord(Key::from_function(5))},
        {"f12", chord(Key::from_function(12))},
        {"f13", std::nullopt},
        {"f0", std::nullopt},
        {"f256", std::nullopt},
        {"f", chord(Key::from_char(U'f'))},
        {"+", chord(Key::from_char(U'+'))},
        {"alt++", chord(Key::from_char(U'+'), false, true)},
        {"ctrl+", std::nullopt},
        {"", std::nullopt},
        {"ab", std::nullopt},
        {"ą", chord(Key::from_char(U'ą'))},
        {"logo+Ż", chord(Key::from_char(U'Ż'), false, false, false, true)},
        {"ctrl+\\", chord(Key::from_char(U'\\'), true)},
        {"meta+a", std::nullopt},
        {"space", chord(Key::from_named(NamedKey::Space))},
        {"pagedown", chord(Key::from_named(NamedKey::PageDown))},
        {"\xff", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // The quotes make blanks at the ends of a failing text visible.
        EXPECT_EQ(parse_chord(text), expected) << "'" << text << "'";
    }
}

TEST(CmdChord, PrintsAndReadsBack) {
    // Modifiers print in one fixed order, whatever order they were typed in. Shift with 'A' prints
    // as "shift+a" and still reads back equal, because the chord already holds the small letter.
    const std::vector<std::pair<KeyChord, std::string>> cases = {
        {chord(Key::from_char(U'a'), true, true, true, true), "ctrl+alt+shift+logo+a"},
        {chord(Key::from_char(U'A'), false, false, true), "shift+a"},
        {chord(Key::from_function(10)), "f10"},
        {chord(Key::from_named(NamedKey::Backspace), true), "ctrl+backspace"},
        {chord(Key::from_char(U'+'), false, true), "alt++"},
        {chord(Key::from_char(U'ó')), "ó"},
        {chord(Key::from_named(NamedKey::Space), false, false, true), "shift+space"},
    };
    for (const auto& [c, text] : cases) {
        EXPECT_EQ(format_chord(c), text);
        EXPECT_EQ(parse_chord(text), c) << text;
    }
    // Goes through the named keys by number, so the enum's values must run from 0 without gaps for
    // each to be covered.
    for (std::size_t i = 0; i < named_key_count; ++i) {
        KeyChord c = chord(Key::from_named(static_cast<NamedKey>(i)), true);
        EXPECT_EQ(parse_chord(format_chord(c)), c);
    }
    // A number with no named key behind it gives a placeholder name.
    EXPECT_EQ(named_key_name(static_cast<NamedKey>(200)), "?");
}

TEST(CmdChord, PackKeyModifiersKeepsOnlyTheFourFlags) {
    // The masks are given in the order shift, ctrl, alt, logo.
    const ModifierMasks masks{0x02000000u, 0x04000000u, 0x08000000u, 0x10000000u};
    // 0x20000000 is in none of the masks and is dropped, leaving shift alone.
    EXPECT_EQ(pack_key_modifiers(0x02000000u | 0x20000000u, masks), (Modifiers{.shift = true}));
    // 0x1C000000 is 0x04000000, 0x08000000 and 0x10000000 together, so three flags are set.
    EXPECT_EQ(pack_key_modifiers(0x1C000000u, masks), (Modifiers{.ctrl = true, .alt = true, .logo = true}));
    EXPECT_EQ(pack_key_modifiers(0x40000000u, masks), Modifiers{});
}

TEST(CmdChord, KeyOfAPress) {
    auto logical_char = [](std::string text) {
        // Up and 0 only fill the fields that a character key does not use.
        return LogicalKey{LogicalKey::Kind::Character, NamedKey::Up, 0, std::move(text)};
    };
    auto named = [](NamedKey k) { return LogicalKey{LogicalKey::Kind::Named, k, 0, {}}; };
    struct Case {
        KeyPress press;
        std::optional<Key> key;
    };
    const std::vector<Case> cases = {
        // Shifted text arrives as typed; the chord lower-cases A to Z later.
        {{"A", {.shift = true}, logical_char("a")}, Key::from_char(U'A')},
        {{"*", {.shift = true}, logical_char("8")}, Key::from_char(U'*')},
        // With control the logical key decides.
        {{"\x01", {.ctrl = true}, logical_char("a")}, Key::from_char(U'a')},
        {{"\x1b", {}, named(NamedKey::Escape)}, Key::from_named(NamedKey::Escape)},
        {{" ", {}, logical_char(" ")}, Key::from_named(NamedKey::Space)},
        {{"\r", {}, named(NamedKey::Enter)}, Key::from_named(NamedKey::Enter)},
        {{std::nullopt, {}, LogicalKey{LogicalKey::Kind::Function, NamedKey::Up, 7, {}}}, Key::from_function(7)},
        {{std::nullopt, {}, LogicalKey{LogicalKey::Kind::Function, NamedKey::Up, 13, {}}}, std::nullopt},
        {{"", {}, logical_char("")}, std::nullopt},
        {{std::nullopt, {}, LogicalKey{}}, std::nullopt},
        {{"ab", {}, logical_char("ab")}, Key::from_char(U'a')},
        {{"\u0085", {}, logical_char("x")}, Key::from_char(U'x')},
        {{"ż", {.alt = true}, logical_char("z")}, Key::from_char(U'z')},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(key_for_press(tc.press), tc.key) << tc.press.text.value_or("<none>");
    }
}

TEST(CmdCommand, NamesAndParsing) {
    // Pins the number of commands, so adding or removing one means changing this and the bindable
    // count below.
    EXPECT_EQ(all_command_ids().size(), 61u);
    EXPECT_EQ(command_name(CommandId::CursorUp), "cm_CursorUp");
    EXPECT_EQ(command_name(CommandId::ExitApp), "cm_ExitApp");
    // The name comes from the id alone; the character or file a command carries is not part of it.
    EXPECT_EQ(command_name(Command::quick_find_char(U'x')), "cm_QuickFindChar");
    EXPECT_EQ(command_name(Command::go_to_file("a")), "cm_GoToFile");
    std::size_t bindable = 0;
    for (CommandId id : all_command_ids()) {
        auto parsed = parse_command_name(command_name(id));
        if (is_bindable(id)) {
            ++bindable;
            // Asserted, since the next line reads through the optional.
            ASSERT_TRUE(parsed) << command_name(id);
            EXPECT_EQ(parsed->id, id);
        } else {
            // Such an id has a name to print, but the parser refuses it.
            EXPECT_FALSE(parsed) << command_name(id);
        }
    }
    // 61 ids less 59 leaves two that cannot be bound to a key.
    EXPECT_EQ(bindable, 59u);
    // Here the name is not spelled like the id it leads to, so an id cannot be worked out from the
    // text alone.
    EXPECT_EQ(parse_command_name("cm_AddToSelection"), Command(CommandId::MarkPlus));
    EXPECT_EQ(parse_command_name("cm_CalcDirSizes"), Command(CommandId::CountDirContent));
    // Names must match exactly: case counts, and blanks are not trimmed as they are for chords.
    EXPECT_FALSE(parse_command_name("cm_copy"));
    EXPECT_FALSE(parse_command_name(" cm_Copy"));
    EXPECT_FALSE(parse_command_name(""));
    EXPECT_EQ(Command::go_to_file("a"), Command::go_to_file("a"));
    // Equality covers what a command carries as well as its id.
    EXPECT_FALSE(Command::go_to_file("a") == Command::go_to_file("b"));
    EXPECT_FALSE(Command::quick_find_char(U'a') == Command::quick_find_char(U'b'));
}

}  // namespace
}  // namespace zorvik::cmd
