// What the main program and the search program say to each other: the search
// request (a JSON manifest the host writes and the program reads strictly)
// and the program's answer, one JSON event per line of its standard output
// (written compactly by the program, read leniently by the host).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorvik::search_protocol {

// --- the request ---------------------------------------------------------------

enum class SearchMode { Literal, Regex, Hex };

// "literal", "regex" or "hex".
std::string_view mode_name(SearchMode mode);

struct ContentQuery {
    std::string query;
    SearchMode mode = SearchMode::Literal;
    bool case_sensitive = false;
    bool whole_word = false;
    bool negative = false;
    bool operator==(const ContentQuery&) const = default;
};

struct SearchManifest {
    std::uint32_t v = 1;
    std::string root;
    std::string mask;
    std::string exclude;
    bool follow_symlinks = false;
    std::optional<ContentQuery> content;
    std::vector<std::string> skip_paths;
    std::optional<std::string> log_path;
    bool operator==(const SearchManifest&) const = default;
};

// The manifest object as the host writes it: every key, in the program's order.
nlohmann::ordered_json manifest_json(const SearchManifest& manifest);

// The manifest as the program reads it: one JSON object (or an array of its
// values in key order) with defaults for missing keys and strict refusal of
// repeated keys, wrong types and trailing text. On failure, a description of
// the fault with its line and column.
std::expected<SearchManifest, std::string> parse_manifest(std::string_view text);

// --- the answer ----------------------------------------------------------------

enum class SearchErrorKind { InvalidMask, InvalidContentQuery };

struct HitEvent {
    std::string path;
    bool operator==(const HitEvent&) const = default;
};
// The candidate the program is about to test.
struct CheckpointEvent {
    std::string path;
    bool operator==(const CheckpointEvent&) const = default;
};
// The content test of this file ended in a panic.
struct FailedEvent {
    std::string path;
    bool operator==(const FailedEvent&) const = default;
};
// The search cannot start. Both members are written; a reader may find either missing.
struct ErrorEvent {
    std::optional<SearchErrorKind> kind;
    std::optional<std::string> msg;
    bool operator==(const ErrorEvent&) const = default;
};
struct DoneEvent {
    bool operator==(const DoneEvent&) const = default;
};

using SearchEvent = std::variant<HitEvent, CheckpointEvent, FailedEvent, ErrorEvent, DoneEvent>;

// Appends the event's line, {"v":1,"<kind>":{...}} and a line feed.
void append_event_line(std::string& out, const SearchEvent& event);

// Appends `text` as a JSON string with the escapes of the event lines.
void append_json_string(std::string& out, std::string_view text);

// Reads one line (without its line feed) as the host does: the first of the
// keys "hit", "failed", "checkpoint", "done" and "error" that the object
// holds decides, and members that are not read are ignored. Nothing for a
// line to skip: not JSON, not an object, no known key, or a hit, failure or
// checkpoint without a text path.
std::optional<SearchEvent> parse_event_line(std::string_view line);

}  // namespace zorvik::search_protocol
