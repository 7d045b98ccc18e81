// Key chords: a key (a character, a function key or a named key) with the
// shift, ctrl, alt and logo flags, their text form ("ctrl+shift+a") and the
// toolkit-independent part of turning a key press into a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zorvik/base/path.hpp"

namespace zorvik::cmd {

// The named keys in their fixed order.
enum class NamedKey : std::uint8_t {
    Up, Down, Left, Right, PageUp, PageDown, Home, End, Enter, Escape, Backspace, Delete, Tab, Insert, Space,
};
inline constexpr std::size_t named_key_count = 15;

// "up", "down", ..., "space"; "?" for a value outside the table.
std::string_view named_key_name(NamedKey key);

enum class KeyKind : std::uint8_t { Character, Function, Named };

struct Key {
    KeyKind kind = KeyKind::Character;
    char32_t character = 0;     // Character
    std::uint8_t function = 0;  // Function: 1 to 12
    NamedKey named = NamedKey::Up;

    static Key from_char(char32_t c) { return Key{KeyKind::Character, c, 0, NamedKey::Up}; }
    static Key from_function(std::uint8_t n) { return Key{KeyKind::Function, 0, n, NamedKey::Up}; }
    static Key from_named(NamedKey k) { return Key{KeyKind::Named, 0, 0, k}; }

    bool operator==(const Key& other) const;
};

struct Modifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool logo = false;
    bool operator==(const Modifiers&) const = default;
};

struct KeyChord {
    Key key;
    Modifiers mods;

    // Builds a chord; an ASCII letter A to Z is stored as its lower case.
    static KeyChord make(Key key, Modifiers mods);

    bool operator==(const KeyChord&) const = default;
};

// The chord grammar: outer white space trimmed, then the prefixes "ctrl+",
// "alt+", "shift+", "logo+" in any order and number, then "f1" to "f12", a
// key name or exactly one character.
std::optional<KeyChord> parse_chord(std::string_view text);

// parse_chord for the built-in table; a failure stops the program.
KeyChord parse_default_chord(std::string_view text);

// "ctrl+", "alt+", "shift+", "logo+" as set, then the key.
std::string format_chord(const KeyChord& chord);

// Bit values of a toolkit's keyboard modifier state.
struct ModifierMasks {
    std::uint32_t shift;
    std::uint32_t control;
    std::uint32_t alt;
    std::uint32_t logo;
};

// The four chord flags from a toolkit's modifier bits; other bits are ignored.
Modifiers pack_key_modifiers(std::uint32_t bits, const ModifierMasks& masks);

// What a toolkit says about a pressed key, in its own terms.
struct LogicalKey {
    enum class Kind : std::uint8_t { Named, Function, Character, Other };
    Kind kind = Kind::Other;
    NamedKey named = NamedKey::Up;  // Named (Space is not a logical named key)
    std::uint8_t function = 0;      // Function: 1 to 12 are used
    std::string text;               // Character: the key's text
};

struct KeyPress {
    std::optional<std::string> text;  // the text the press produced, if any
    Modifiers mods;
    LogicalKey logical;
};

// The key of a press: the typed character when it is one printable
// character and no ctrl, alt or logo is held; else the logical key.
// Nothing for keys that have no chord form.
std::optional<Key> key_for_press(const KeyPress& press);

// UTF-8 of one character.
using base::utf8_encode;

}  // namespace zorvik::cmd

template <>
struct std::hash<zorvik::cmd::KeyChord> {
    std::size_t operator()(const zorvik::cmd::KeyChord& chord) const noexcept;
};
