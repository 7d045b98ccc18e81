// Glob-style name masks: "*" (any run of characters, "/" included), "?"
// (one character), "[...]" classes with ranges, negated by "!" or "^",
// "{a,b}" alternatives and "\" to take the next character literally. A
// mask matches a whole name; characters are Unicode scalars of UTF-8 text.
// Letter case counts: callers that want case-insensitive matching fold the
// mask and the names before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::base {

class Glob {
public:
    // Nothing when the mask does not parse (an unclosed class or brace, a
    // trailing backslash, an empty class, or too many alternatives).
    static std::optional<Glob> compile(std::string_view mask);

    bool matches(std::string_view name) const;
    const std::string& text() const { return text_; }

    struct Token {
        enum class Kind : std::uint8_t { Literal, AnyOne, AnyRun, Class } kind;
        char32_t ch = 0;
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };

private:
    std::string text_;
    // One token list per alternative after the braces are expanded.
    std::vector<std::vector<Token>> alternatives_;
};

// A list of masks separated by ";", each trimmed; empty pieces are skipped.
// Nothing when a piece does not parse or no piece is left.
class GlobSet {
public:
    static std::optional<GlobSet> compile(std::string_view list);
    bool matches(std::string_view name) const;
    std::size_t size() const { return globs_.size(); }

private:
    std::vector<Glob> globs_;
};

// Decodes UTF-8 into scalars; a byte that starts no valid sequence becomes
// U+DC00 plus the byte, so that any byte string has a decoding.
std::vector<char32_t> decode_utf8_lossless(std::string_view text);

}  // namespace zorvik::base
