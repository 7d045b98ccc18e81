// The search request as the search program reads it: one JSON object (or an
// array of its values in key order) with defaults for missing keys and strict
// refusal of repeated keys, wrong types and trailing text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::search {

enum class SearchMode { Literal, Regex, Hex };

struct ContentQuery {
    std::string query;
    SearchMode mode = SearchMode::Literal;
    bool case_sensitive = false;
    bool whole_word = false;
    bool negative = false;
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
};

// The manifest, or a description of the fault with its line and column.
std::expected<SearchManifest, std::string> parse_manifest(std::string_view text);

}  // namespace zorvik::search
