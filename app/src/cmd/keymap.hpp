// The key map: chords to commands, built from the default bindings and
// overlaid by the user's `keybindings` table.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cmd/command.hpp"
#include "cmd/key_chord.hpp"

namespace zorvik::cmd {

class Keymap {
public:
    using Map = std::unordered_map<KeyChord, Command>;

    // Binds the chord, replacing what it was bound to.
    void bind(const KeyChord& chord, Command command) { map_.insert_or_assign(chord, std::move(command)); }
    void unbind(const KeyChord& chord) { map_.erase(chord); }

    // The command bound to exactly this chord.
    const Command* find(const KeyChord& chord) const;

    // The command for a key press. A chord on a character that is not an
    // ASCII letter also matches with shift flipped: such characters are often
    // typed with shift ("*", "+"), and the typed character already says so.
    const Command* lookup(const KeyChord& chord) const;

    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    const Map& entries() const { return map_; }

    bool operator==(const Keymap& other) const { return map_ == other.map_; }

private:
    Map map_;
};

// The built-in bindings, in table order (chord text, command).
const std::vector<std::pair<std::string_view, CommandId>>& default_binding_table();

// A new map holding the 58 default bindings.
Keymap default_keybindings();

// Applies the configuration's table in its sorted order: an unparsable chord
// or an unknown command is logged and skipped; an empty command removes the
// chord's binding.
void apply_user_keybindings(Keymap& keymap, const std::map<std::string, std::string>& table);

// The chord of the command whose text is smallest in byte order, or nothing.
std::optional<KeyChord> smallest_chord_for_command(const Keymap& keymap, const Command& command);

// The `keybindings` table that turns the defaults into `current`: changed
// default chords to their new command, removed default chords to "", and
// added chords to their command.
std::map<std::string, std::string> keybindings_difference(const Keymap& current, const Keymap& defaults);

}  // namespace zorvik::cmd
