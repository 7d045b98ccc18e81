// File-name globs: "*", "?", classes in brackets (negated by "!" or "^"),
// alternatives in braces and backslash escapes, matched against a whole name
// with letters in the same case only. A mask text is a list of globs
// separated by ";".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::search {

class Glob {
public:
    // Nothing when the glob does not parse (unclosed class or braces,
    // nested braces, a dangling backslash, a reversed range).
    static std::optional<Glob> compile(std::string_view text);
    bool matches(std::string_view name) const;

    struct Range {
        char32_t lo, hi;
    };
    struct Token {
        enum Kind { Literal, Any, Star, Class } kind;
        std::string literal;        // Literal: UTF-8 bytes
        std::vector<Range> ranges;  // Class
        bool negated = false;       // Class
    };

private:
    // One token list per alternative of the braces.
    std::vector<std::vector<Token>> alternatives_;
    // Fast forms of a single alternative.
    enum class Shape { General, Exact, Suffix } shape_ = Shape::General;
    std::string fixed_;
};

class GlobSet {
public:
    bool matches(std::string_view name) const;
    std::vector<Glob> globs;
};

// The glob set of a mask or exclusion text: split at ";", items trimmed of
// Unicode white space, empty items dropped. Nothing when no item remains
// or an item does not parse.
std::optional<GlobSet> compile_mask(std::string_view text);

bool mask_matches(const GlobSet& set, std::string_view name);

}  // namespace zorvik::search
