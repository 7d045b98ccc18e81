// Glob-style name masks: "*" (any run of characters, "/" included), "?"
// (one character), "[...]" classes with ranges, negated by "!" or "^",
// "{a,b}" alternatives (not nested) and "\" to take the next character
// literally. A mask matches a whole name; characters are those of UTF-8
// text. Letter case counts: callers that want case-insensitive matching fold
// the mask and the names first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::base {

class Glob {
public:
    // Nothing when the mask does not parse: an unclosed class or brace,
    // nested braces, a dangling backslash, a reversed range.
    static std::optional<Glob> compile(std::string_view text);
    bool matches(std::string_view name) const;
    const std::string& text() const { return text_; }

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
    std::string text_;
    // One token list per alternative of the braces.
    std::vector<std::vector<Token>> alternatives_;
    // Fast forms of a single alternative.
    enum class Shape { General, Exact, Suffix } shape_ = Shape::General;
    std::string fixed_;
};

// A list of masks separated by ";", each trimmed of Unicode white space;
// empty pieces are skipped. Nothing when a piece does not parse or no piece
// is left.
class GlobSet {
public:
    static std::optional<GlobSet> compile(std::string_view list);
    bool matches(std::string_view name) const;
    std::size_t size() const { return globs_.size(); }

private:
    std::vector<Glob> globs_;
};

}  // namespace zorvik::base
