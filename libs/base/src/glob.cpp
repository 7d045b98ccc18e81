#include "zorvik/base/glob.hpp"

#include "zorvik/base/path.hpp"

namespace zorvik::base {

namespace {

constexpr std::size_t kMaxAlternatives = 1024;

bool is_space(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Expands the first level of braces; escapes stay in place for the tokenizer.
bool expand_braces(const std::vector<char32_t>& in, std::vector<std::vector<char32_t>>& out) {
    // Find the first unescaped "{" outside a class.
    std::size_t open = in.size();
    bool in_class = false;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        if (c == '\\') {
            ++i;
            continue;
        }
        if (in_class) {
            if (c == ']') in_class = false;
            continue;
        }
        if (c == '[') {
            in_class = true;
            // A "]" right after "[" (or "[!") is part of the class.
            if (i + 1 < in.size() && (in[i + 1] == '!' || in[i + 1] == '^')) ++i;
            if (i + 1 < in.size() && in[i + 1] == ']') ++i;
            continue;
        }
        if (c == '{') {
            open = i;
            break;
        }
        if (c == '}') return false;  // a close without an open
    }
    if (open == in.size()) {
        if (out.size() >= kMaxAlternatives) return false;
        out.push_back(in);
        return true;
    }
    // Split the group at its top-level commas.
    std::vector<std::vector<char32_t>> parts(1);
    int depth = 0;
    std::size_t close = in.size();
    for (std::size_t i = open + 1; i < in.size(); ++i) {
        char32_t c = in[i];
        if (c == '\\' && i + 1 < in.size()) {
            parts.back().push_back(c);
            parts.back().push_back(in[++i]);
            continue;
        }
        if (c == '{') ++depth;
        if (c == '}') {
            if (depth == 0) {
                close = i;
                break;
            }
            --depth;
        }
        if (c == ',' && depth == 0) {
            parts.emplace_back();
            continue;
        }
        parts.back().push_back(c);
    }
    if (close == in.size()) return false;  // unclosed brace
    for (auto& p : parts) {
        std::vector<char32_t> next(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(open));
        next.insert(next.end(), p.begin(), p.end());
        next.insert(next.end(), in.begin() + static_cast<std::ptrdiff_t>(close) + 1, in.end());
        if (!expand_braces(next, out)) return false;
    }
    return true;
}

bool tokenize(const std::vector<char32_t>& p, std::vector<Glob::Token>& out) {
    using K = Glob::Token::Kind;
    for (std::size_t i = 0; i < p.size(); ++i) {
        char32_t c = p[i];
        if (c == '\\') {
            if (i + 1 >= p.size()) return false;
            out.push_back({K::Literal, p[++i], false, {}});
        } else if (c == '*') {
            if (out.empty() || out.back().kind != K::AnyRun) out.push_back({K::AnyRun, 0, false, {}});
        } else if (c == '?') {
            out.push_back({K::AnyOne, 0, false, {}});
        } else if (c == '[') {
            Glob::Token t{K::Class, 0, false, {}};
            std::size_t j = i + 1;
            if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
                t.negated = true;
                ++j;
            }
            bool first = true;
            bool closed = false;
            for (; j < p.size(); ++j) {
                char32_t a = p[j];
                if (a == ']' && !first) {
                    closed = true;
                    break;
                }
                first = false;
                if (a == '\\') {
                    if (j + 1 >= p.size()) return false;
                    a = p[++j];
                }
                char32_t b = a;
                if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
                    b = p[j + 2];
                    j += 2;
                    if (b == '\\') {
                        if (j + 1 >= p.size()) return false;
                        b = p[++j];
                    }
                    if (b < a) return false;
                }
                t.ranges.emplace_back(a, b);
            }
            if (!closed) return false;
            out.push_back(std::move(t));
            i = j;
        } else {
            out.push_back({K::Literal, c, false, {}});
        }
    }
    return true;
}

bool token_matches(const Glob::Token& t, char32_t c) {
    using K = Glob::Token::Kind;
    switch (t.kind) {
        case K::Literal: return t.ch == c;
        case K::AnyOne: return true;
        case K::Class: {
            bool in = false;
            for (auto [a, b] : t.ranges)
                if (c >= a && c <= b) {
                    in = true;
                    break;
                }
            return in != t.negated;
        }
        case K::AnyRun: return true;
    }
    return false;
}

// Classic iterative matching with one backtrack point per star.
bool match_tokens(const std::vector<Glob::Token>& tokens, const std::vector<char32_t>& s) {
    std::size_t t = 0, i = 0;
    std::size_t star = std::string::npos, star_i = 0;
    while (i < s.size()) {
        if (t < tokens.size() && tokens[t].kind == Glob::Token::Kind::AnyRun) {
            star = t++;
            star_i = i;
        } else if (t < tokens.size() && token_matches(tokens[t], s[i])) {
            ++t;
            ++i;
        } else if (star != std::string::npos) {
            t = star + 1;
            i = ++star_i;
        } else {
            return false;
        }
    }
    while (t < tokens.size() && tokens[t].kind == Glob::Token::Kind::AnyRun) ++t;
    return t == tokens.size();
}

}  // namespace

std::vector<char32_t> decode_utf8_lossless(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > text.size() || !is_valid_utf8(text.substr(i, n))) {
            out.push_back(0xDC00 + c);
            ++i;
            continue;
        }
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

std::optional<Glob> Glob::compile(std::string_view mask) {
    Glob g;
    g.text_ = std::string(mask);
    std::vector<std::vector<char32_t>> expanded;
    if (!expand_braces(decode_utf8_lossless(mask), expanded)) return std::nullopt;
    for (auto& alt : expanded) {
        std::vector<Token> tokens;
        if (!tokenize(alt, tokens)) return std::nullopt;
        g.alternatives_.push_back(std::move(tokens));
    }
    return g;
}

bool Glob::matches(std::string_view name) const {
    auto s = decode_utf8_lossless(name);
    for (const auto& alt : alternatives_)
        if (match_tokens(alt, s)) return true;
    return false;
}

std::optional<GlobSet> GlobSet::compile(std::string_view list) {
    GlobSet set;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t semi = list.find(';', start);
        std::string_view piece = list.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
        auto cps = decode_utf8_lossless(piece);
        std::size_t a = 0, b = cps.size();
        while (a < b && is_space(cps[a])) ++a;
        while (b > a && is_space(cps[b - 1])) --b;
        if (a < b) {
            // Trim by bytes: count the bytes of the blanks removed.
            std::size_t lead = 0, trail = 0;
            auto bytes_of = [](char32_t c) -> std::size_t {
                return c < 0x80 ? 1 : c < 0x800 ? 2 : (c >= 0xDC80 && c <= 0xDCFF) ? 1 : c < 0x10000 ? 3 : 4;
            };
            for (std::size_t k = 0; k < a; ++k) lead += bytes_of(cps[k]);
            for (std::size_t k = b; k < cps.size(); ++k) trail += bytes_of(cps[k]);
            auto g = Glob::compile(piece.substr(lead, piece.size() - lead - trail));
            if (!g) return std::nullopt;
            set.globs_.push_back(std::move(*g));
        }
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    if (set.globs_.empty()) return std::nullopt;
    return set;
}

bool GlobSet::matches(std::string_view name) const {
    for (const auto& g : globs_)
        if (g.matches(name)) return true;
    return false;
}

}  // namespace zorvik::base
