/*
 * Converts key chords between text, key presses and hash values. Text goes through parse_chord,
 * which strips modifier prefixes and then tries a function key, a key name and a single character
 * in that order; format_chord writes the reverse. Presses go through key_for_press, which yields
 * just the key, with pack_key_modifiers supplying the flags from a toolkit's bits. KeyChord::make
 * folds ASCII capitals, so chords that are to be compared or hashed together should be built
 * through it. Equality and the hash both look at the one key field selected by the kind, and must
 * stay in agreement.
 */
#include "cmd/key_chord.hpp"

#include "zorvik/base/path.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace zorvik::cmd {

namespace {

// Indexed by the numeric value of NamedKey, so the order must follow the enum exactly. Both
// named_key_name and the name search in parse_chord rely on this; swapping two names would
// silently swap the two keys.
constexpr std::array<std::string_view, named_key_count> kKeyNames = {
    "up", "down", "left", "right", "pageup", "pagedown", "home", "end",
    "enter", "escape", "backspace", "delete", "tab", "insert", "space",
};

// Decodes one UTF-8 sequence at the front of `s`; nothing for invalid bytes.
std::optional<char32_t> decode_one(std::string_view s, std::size_t& len) {
    // On failure `len` is left untouched; it is written just before the successful return.
    if (s.empty()) return std::nullopt;
    auto b0 = static_cast<unsigned char>(s[0]);
    char32_t cp;
    std::size_t n;
    // The lead byte gives the sequence length and the top bits of the code point. For the bytes C3
    // A9, C3 & 1F is 3 with n = 2, and the loop below then makes (3 << 6) | 29 hex, which is E9
    // hex.
    if (b0 < 0x80) { cp = b0; n = 1; }
    else if ((b0 & 0xE0) == 0xC0) { cp = b0 & 0x1F; n = 2; }
    else if ((b0 & 0xF0) == 0xE0) { cp = b0 & 0x0F; n = 3; }
    else if ((b0 & 0xF8) == 0xF0) { cp = b0 & 0x07; n = 4; }
    else return std::nullopt;
    // Must come before the loop, which reads bytes 1 to n - 1 without checking the size again.
    if (s.size() < n) return std::nullopt;
    for (std::size_t i = 1; i < n; ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point allowed for a sequence of n bytes, indexed by n. It rejects overlong
    // forms: C0 80 decodes to 0, which is below the 80 hex needed for two bytes. The same test
    // refuses surrogates and values past 10FFFF hex.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    len = n;
    return cp;
}

// The only character of `s`, when `s` is exactly one valid character.
std::optional<char32_t> single_char(std::string_view s) {
    std::size_t len = 0;
    auto c = decode_one(s, len);
    // A leftover byte means more than one character, so "ab" fails because len is 1 and the size
    // is 2.
    if (!c || len != s.size()) return std::nullopt;
    return c;
}



// Covers the ranges 0 to 1F and 7F to 9F hex, so DEL counts as a control character.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string_view named_key_name(NamedKey key) {
    auto i = static_cast<std::size_t>(key);
    return i < kKeyNames.size() ? kKeyNames[i] : std::string_view("?");
}

// Compares the field that belongs to the kind and ignores the two others, whatever they hold.
bool Key::operator==(const Key& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case KeyKind::Character: return character == other.character;
        case KeyKind::Function: return function == other.function;
        case KeyKind::Named: return named == other.named;
    }
    return false;
}

KeyChord KeyChord::make(Key key, Modifiers mods) {
    // Folds A to Z only; other capitals such as É stay as they are. Shift is not added, so
    // "ctrl+A" becomes the same chord as "ctrl+a", not "ctrl+shift+a".
    if (key.kind == KeyKind::Character && key.character >= U'A' && key.character <= U'Z') {
        key.character = key.character - U'A' + U'a';
    }
    return KeyChord{key, mods};
}

std::optional<KeyChord> parse_chord(std::string_view text) {
    std::string_view rest = base::trim_space(text);
    Modifiers mods;
    // Repeats the prefix pass until one strips nothing, which allows prefixes in any order and
    // repeated. For "alt++" the first pass removes "alt+", and the remaining "+" matches no prefix
    // and is read as the key itself.
    for (bool matched = true; matched;) {
        matched = false;
        static constexpr std::pair<std::string_view, bool Modifiers::*> kPrefixes[] = {
            {"ctrl+", &Modifiers::ctrl}, {"alt+", &Modifiers::alt},
            {"shift+", &Modifiers::shift}, {"logo+", &Modifiers::logo},
        };
        for (const auto& [prefix, flag] : kPrefixes) {
            if (rest.starts_with(prefix)) {
                rest.remove_prefix(prefix.size());
                mods.*flag = true;
                matched = true;
            }
        }
    }
    // A lone "f" has size 1 and skips this block, so it ends up as the character f.
    if (rest.size() >= 2 && rest.front() == 'f') {
        std::string_view digits = rest.substr(1);
        // std::from_chars takes no plus sign, so one is dropped here: "f+5" reads as F5.
        if (digits.front() == '+') digits.remove_prefix(1);
        unsigned value = 0;
        if (!digits.empty()) {
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
            // The end check refuses trailing text such as "f5x", and an overflow shows up in ec. A
            // rejected number falls through to the later tests, where "f13" matches nothing and
            // gives no chord.
            if (ec == std::errc() && end == digits.data() + digits.size() && value <= 255 && value >= 1 &&
                value <= 12) {
                return KeyChord::make(Key::from_function(static_cast<std::uint8_t>(value)), mods);
            }
        }
    }
    for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
        if (rest == kKeyNames[i]) return KeyChord::make(Key::from_named(static_cast<NamedKey>(i)), mods);
    }
    // Tried last, after the multi-letter names. Matching is case sensitive up to this point, so
    // "Up" is neither a name nor a single character and fails.
    if (auto c = single_char(rest)) return KeyChord::make(Key::from_char(*c), mods);
    return std::nullopt;
}

KeyChord parse_default_chord(std::string_view text) {
    auto chord = parse_chord(text);
    if (!chord) {
        std::fputs("default chord must parse\n", stderr);
        std::abort();
    }
    return *chord;
}

std::string format_chord(const KeyChord& chord) {
    std::string out;
    // The fixed modifier order gives a chord one spelling: "shift+ctrl+a" parses and comes back as
    // "ctrl+shift+a".
    if (chord.mods.ctrl) out += "ctrl+";
    if (chord.mods.alt) out += "alt+";
    if (chord.mods.shift) out += "shift+";
    if (chord.mods.logo) out += "logo+";
    switch (chord.key.kind) {
        case KeyKind::Character: out += utf8_encode(chord.key.character); break;
        case KeyKind::Function: out += "f" + std::to_string(chord.key.function); break;
        case KeyKind::Named: out += named_key_name(chord.key.named); break;
    }
    return out;
}

Modifiers pack_key_modifiers(std::uint32_t bits, const ModifierMasks& masks) {
    // A mask may span several bits, for instance a left and a right key; one set bit is enough to
    // raise the flag.
    return Modifiers{
        .shift = (bits & masks.shift) != 0,
        .ctrl = (bits & masks.control) != 0,
        .alt = (bits & masks.alt) != 0,
        .logo = (bits & masks.logo) != 0,
    };
}

std::optional<Key> key_for_press(const KeyPress& press) {
    // Shift is deliberately absent from this test, as it is part of how the character was typed.
    // Shift and 8 on a layout that types "*" give the key "*". Control characters and the space
    // are refused here and go on to the logical key.
    if (press.text && !press.mods.ctrl && !press.mods.alt && !press.mods.logo) {
        if (auto c = single_char(*press.text); c && !is_control(*c) && *c != U' ') return Key::from_char(*c);
    }
    const LogicalKey& key = press.logical;
    switch (key.kind) {
        case LogicalKey::Kind::Named:
            if (key.named == NamedKey::Space) return std::nullopt;
            return Key::from_named(key.named);
        case LogicalKey::Kind::Function:
            if (key.function >= 1 && key.function <= 12) return Key::from_function(key.function);
            return std::nullopt;
        case LogicalKey::Kind::Character: {
            // This is where the space bar becomes NamedKey::Space; a logical key of kind Named
            // with that value gives nothing.
            if (key.text == " ") return Key::from_named(NamedKey::Space);
            std::size_t len = 0;
            // Takes the first character of the key's text and, unlike single_char, accepts text
            // that continues after it.
            if (auto c = decode_one(key.text, len)) return Key::from_char(*c);
            return std::nullopt;
        }
        case LogicalKey::Kind::Other: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace zorvik::cmd

std::size_t std::hash<zorvik::cmd::KeyChord>::operator()(const zorvik::cmd::KeyChord& chord) const noexcept {
    using zorvik::cmd::KeyKind;
    // Packs the chord into separate bit ranges: the key value in the low 32 bits, the modifiers in
    // bits 32 to 35 and the kind from bit 40. Shift+f5 is thus (1 << 40) | (1 << 32) | 5. A new
    // modifier needs a free bit of its own.
    std::uint64_t v = static_cast<std::uint64_t>(chord.key.kind) << 40;
    switch (chord.key.kind) {
        case KeyKind::Character: v |= chord.key.character; break;
        case KeyKind::Function: v |= chord.key.function; break;
        case KeyKind::Named: v |= static_cast<std::uint64_t>(chord.key.named); break;
    }
    v |= static_cast<std::uint64_t>(chord.mods.shift) << 32 | static_cast<std::uint64_t>(chord.mods.ctrl) << 33 |
         static_cast<std::uint64_t>(chord.mods.alt) << 34 | static_cast<std::uint64_t>(chord.mods.logo) << 35;
    return std::hash<std::uint64_t>{}(v);
}
