/*
 * Compiles file-name masks and matches names against them. A mask goes through expand_braces,
 * which turns its brace groups into plain items, and parse_plain then makes a token list of each
 * item; a name matches when one of the lists matches all of it. Masks that are a fixed name or a
 * star with a fixed ending get a shape that needs only a string comparison. GlobSet splits a text
 * at ";" and matches when one of its globs does. A malformed mask yields nothing rather than a
 * partial result.
 */
#include "zorvik/base/glob.hpp"

#include "zorvik/base/path.hpp"

namespace zorvik::base {

namespace {

// Decodes one UTF-8 character; a stray byte is taken as itself, the same
// way in masks and names.
char32_t next_char(std::string_view s, std::size_t& i) {
    // `i` must be below s.size() and moves on by at least one byte. A sequence cut off by the end
    // counts as a single byte. For C3 A9 the length is 2, and 0x03 shifted by 6 plus 0x29 gives
    // 0xE9.
    unsigned char b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + len > s.size()) len = 1;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return c;
}

using Token = Glob::Token;

// Neighbouring literals are joined into one token. Glob::compile depends on this to recognise a
// fixed name or ending by the number of tokens.
void push_literal(std::vector<Token>& out, std::string_view bytes) {
    if (!out.empty() && out.back().kind == Token::Literal) {
        out.back().literal.append(bytes);
    } else {
        out.push_back(Token{Token::Literal, std::string(bytes), {}, false});
    }
}

// Parses a class starting after "["; `i` ends after the closing "]".
bool parse_class(std::string_view p, std::size_t& i, Token& tok) {
    tok.kind = Token::Class;
    if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
        tok.negated = true;
        ++i;
    }
    bool first = true;
    while (true) {
        if (i >= p.size()) return false;
        // A "]" in first place is a member, so "[]a]" holds "]" and "a". The class must be closed
        // by a later one, or the mask is refused.
        if (p[i] == ']' && !first) {
            ++i;
            return true;
        }
        first = false;
        if (p[i] == '\\') {
            ++i;
            if (i >= p.size()) return false;
        }
        char32_t lo = next_char(p, i);
        char32_t hi = lo;
        // A "-" right before the closing "]" is an ordinary member: "[a-c]" stores the range a to
        // c, "[a-]" stores "a" and "-" separately.
        if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
            ++i;
            if (p[i] == '\\') {
                ++i;
                if (i >= p.size()) return false;
            }
            hi = next_char(p, i);
            // A reversed range such as "[z-a]" makes the whole mask invalid.
            if (hi < lo) return false;
        }
        tok.ranges.push_back({lo, hi});
    }
}

// Tokens of an item without braces.
bool parse_plain(std::string_view p, std::vector<Token>& out) {
    std::size_t i = 0;
    while (i < p.size()) {
        char c = p[i];
        if (c == '*') {
            // A run of stars means the same as one, and folding it keeps "**.txt" within the
            // two-token test for the Suffix shape.
            if (out.empty() || out.back().kind != Token::Star) out.push_back(Token{Token::Star, {}, {}, false});
            ++i;
        } else if (c == '?') {
            out.push_back(Token{Token::Any, {}, {}, false});
            ++i;
        } else if (c == '[') {
            ++i;
            Token tok{Token::Class, {}, {}, false};
            if (!parse_class(p, i, tok)) return false;
            out.push_back(std::move(tok));
        } else if (c == '\\') {
            // A backslash at the very end has nothing to escape, so the mask is refused.
            if (i + 1 >= p.size()) return false;
            std::size_t start = i + 1;
            std::size_t j = start;
            next_char(p, j);
            push_literal(out, p.substr(start, j - start));
            i = j;
        } else {
            std::size_t start = i;
            next_char(p, i);
            push_literal(out, p.substr(start, i - start));
        }
    }
    return true;
}

bool class_matches(const Token& t, char32_t c) {
    bool in = false;
    for (const auto& r : t.ranges) {
        if (c >= r.lo && c <= r.hi) {
            in = true;
            break;
        }
    }
    // Inverts the result for a negated class: "[!a]" accepts "b" because `in` is false and
    // `negated` true.
    return in != t.negated;
}

// Matches tokens[ti..] against name[ni..]; backtracks only over stars.
bool match_tokens(const std::vector<Token>& toks, std::string_view name) {
    std::size_t ti = 0, ni = 0;
    // Returning to the last star is enough: an earlier star has already taken as little as it
    // could, which leaves the later tokens the most room. For "a*bc" against "abbc", the star
    // first takes nothing and "bc" fails at index 1; it then takes "b", "bc" matches at index 2
    // and the name is used up.
    std::size_t star_ti = std::string_view::npos, star_ni = 0;
    while (true) {
        if (ti < toks.size()) {
            const Token& t = toks[ti];
            switch (t.kind) {
                case Token::Star:
                    // Remembers where to resume, then goes on with the star matching nothing.
                    star_ti = ti++;
                    star_ni = ni;
                    continue;
                case Token::Literal:
                    if (name.size() - ni >= t.literal.size() && name.compare(ni, t.literal.size(), t.literal) == 0) {
                        ni += t.literal.size();
                        ++ti;
                        continue;
                    }
                    break;
                case Token::Any:
                    if (ni < name.size()) {
                        next_char(name, ni);
                        ++ti;
                        continue;
                    }
                    break;
                case Token::Class:
                    if (ni < name.size()) {
                        std::size_t j = ni;
                        char32_t c = next_char(name, j);
                        if (class_matches(t, c)) {
                            ni = j;
                            ++ti;
                            continue;
                        }
                    }
                    break;
            }
        } else if (ni == name.size()) {
            return true;
        }
        // Mismatch: let the last star take one more character.
        if (star_ti == std::string_view::npos || star_ni >= name.size()) return false;
        // Steps by a whole character, so a retry never starts in the middle of a valid UTF-8
        // sequence. Also reached when the tokens are used up but part of the name is left.
        next_char(name, star_ni);
        ni = star_ni;
        ti = star_ti + 1;
    }
}


}  // namespace

namespace {

// Expands the brace groups of `text` into plain items; false for a glob
// whose braces or classes do not close, or whose braces nest.
bool expand_braces(std::string_view text, std::vector<std::string>& out) {
    std::size_t open = std::string_view::npos, close = std::string_view::npos;
    // Finds the first group only; later groups stay in the tail for the recursive call. Escapes
    // and classes are stepped over, so braces inside them are ordinary characters.
    for (std::size_t i = 0; i < text.size() && close == std::string_view::npos; ++i) {
        char c = text[i];
        if (c == '\\') {
            ++i;
            continue;
        }
        if (c == '[') {
            // Skip the class; "]" right after "[", "[!" or "[^" belongs to it.
            std::size_t j = i + 1;
            if (j < text.size() && (text[j] == '!' || text[j] == '^')) ++j;
            if (j < text.size() && text[j] == ']') ++j;
            while (j < text.size() && text[j] != ']') {
                if (text[j] == '\\') ++j;
                ++j;
            }
            if (j >= text.size()) return false;
            i = j;
            continue;
        }
        if (c == '{') {
            if (open != std::string_view::npos) return false;  // nested group
            open = i;
        } else if (c == '}') {
            if (open == std::string_view::npos) return false;
            close = i;
        }
    }
    if (open != std::string_view::npos && close == std::string_view::npos) return false;
    if (open == std::string_view::npos) {
        // No group is left, so the text is a finished item, with its backslashes kept for
        // parse_plain.
        out.emplace_back(text);
        return true;
    }
    std::string_view head = text.substr(0, open), body = text.substr(open + 1, close - open - 1),
                     tail = text.substr(close + 1);
    std::size_t start = 0;
    // Runs one step past the end so that the last alternative is added too. An empty alternative
    // counts: "a{,b}" gives "a" and "ab".
    for (std::size_t i = 0; i <= body.size(); ++i) {
        if (i < body.size() && body[i] == '\\') {
            ++i;
            continue;
        }
        if (i >= body.size() || body[i] == ',') {
            std::string item = std::string(head) + std::string(body.substr(start, i - start)) + std::string(tail);
            // Each call removes one group, which ends the recursion: "{a,b}{c,d}" becomes "a{c,d}"
            // and "b{c,d}", then "ac", "ad", "bc", "bd". The limit matters because groups
            // multiply; thirteen pairs would make 8192 items, and such a mask is refused.
            if (out.size() > 4096 || !expand_braces(item, out)) return false;
            start = i + 1;
        }
    }
    return true;
}

}  // namespace

std::optional<Glob> Glob::compile(std::string_view text) {
    Glob g;
    g.text_ = std::string(text);
    std::vector<std::string> items;
    if (!expand_braces(text, items)) return std::nullopt;
    for (const auto& item : items) {
        std::vector<Token> toks;
        if (!parse_plain(item, toks)) return std::nullopt;
        g.alternatives_.push_back(std::move(toks));
    }
    // The shortcuts hold for a single alternative only: "readme" becomes Exact and "*.txt" becomes
    // Suffix with ".txt". Other masks are matched token by token.
    if (g.alternatives_.size() == 1) {
        const auto& t = g.alternatives_[0];
        if (t.empty()) {
            g.shape_ = Shape::Exact;
        } else if (t.size() == 1 && t[0].kind == Token::Literal) {
            g.shape_ = Shape::Exact;
            g.fixed_ = t[0].literal;
        } else if (t.size() == 2 && t[0].kind == Token::Star && t[1].kind == Token::Literal) {
            g.shape_ = Shape::Suffix;
            g.fixed_ = t[1].literal;
        }
    }
    return g;
}

bool Glob::matches(std::string_view name) const {
    switch (shape_) {
        case Shape::Exact: return name == fixed_;
        case Shape::Suffix:
            // The length test comes first because the subtraction would wrap around for a name
            // shorter than the ending.
            return name.size() >= fixed_.size() && name.compare(name.size() - fixed_.size(), fixed_.size(), fixed_) == 0;
        case Shape::General: break;
    }
    for (const auto& alt : alternatives_) {
        if (match_tokens(alt, name)) return true;
    }
    return false;
}

bool GlobSet::matches(std::string_view name) const {
    for (const auto& g : globs_) {
        if (g.matches(name)) return true;
    }
    return false;
}

std::optional<GlobSet> GlobSet::compile(std::string_view text) {
    GlobSet set;
    std::size_t start = 0;
    // For "*.c; *.h" the first item ends at 3 and the second starts at 4, loses its space and ends
    // at 8; start becomes 9 and the loop ends. The split comes before glob parsing, so a ";"
    // inside a class separates items as well.
    while (start <= text.size()) {
        std::size_t semi = text.find(';', start);
        if (semi == std::string_view::npos) semi = text.size();
        std::string_view item = trim_space(text.substr(start, semi - start));
        if (!item.empty()) {
            auto g = Glob::compile(item);
            // One bad item refuses the whole set, while empty items, as in "*.c;;*.h", are
            // skipped.
            if (!g) return std::nullopt;
            set.globs_.push_back(std::move(*g));
        }
        start = semi + 1;
    }
    // A text with nothing but separators and white space gives no set, so a compiled set holds at
    // least one glob.
    if (set.globs_.empty()) return std::nullopt;
    return set;
}


}  // namespace zorvik::base
