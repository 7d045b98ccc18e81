// The nested records of the user configuration: pack dialog choices, external
// editors, button-bar buttons, bookmarks, saved network shares, the colour
// scheme of the custom theme and the cached update offer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/self_update/offer.hpp"

namespace zorvik::config {

// What the pack dialog remembers from its last confirmation.
struct PackPrefs {
    std::string last_packer;
    std::string compression;
    std::string chunk_size;
    bool operator==(const PackPrefs&) const = default;
};

// One external-editor rule: a MIME pattern and the command line.
struct EditorEntry {
    std::string mime;
    std::string command;
    bool operator==(const EditorEntry&) const = default;
};

// One user button of the button bar.
struct ButtonDef {
    std::string label;
    std::string command;
    bool operator==(const ButtonDef&) const = default;
};

// One bookmarked location.
struct Bookmark {
    std::string label;
    std::string path;
    std::string group;
    bool operator==(const Bookmark&) const = default;
};

// One saved network connection; secrets live in the keyring, never here.
struct NetworkShare {
    std::string label;
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::map<std::string, std::string> fields;
    bool operator==(const NetworkShare&) const = default;
};

// The six colour texts of the custom theme.
struct ColorScheme {
    std::string background;
    std::string text;
    std::string primary;
    std::string success;
    std::string warning;
    std::string danger;
    bool operator==(const ColorScheme&) const = default;
};

// The newer release found by the last update check, as the check gave it.
using CachedUpdate = self_update::Offer;

ColorScheme default_color_scheme();

// The pack dialog's volume-size text in bytes: a whole number with an optional
// K, M or G (either case); 0 (a single volume) for a blank or unreadable text
// or an overflowing product; at most 4294967295.
std::uint64_t volume_size_from_text(std::string_view text);

// Whether an editor rule's MIME pattern covers the detected MIME type:
// "*" and "*/*" match everything, "type/*" every subtype (case-sensitive),
// anything else the type itself ignoring ASCII case.
bool editor_mime_matches(std::string_view pattern, std::string_view mime);

// The first editor rule that covers `mime`, or nothing.
const EditorEntry* find_editor_entry(const std::vector<EditorEntry>& editors, std::string_view mime);

}  // namespace zorvik::config
