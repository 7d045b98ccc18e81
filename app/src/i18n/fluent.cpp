/*
 * Parses translation texts in a subset of the Fluent syntax and formats their messages.
 * Bundle::add_resource runs the Parser, which turns a text into entries made of patterns and
 * expression trees, and stores them in separate tables for messages and terms. Bundle::format
 * finds an entry and walks its pattern, with format_pattern and eval calling each other for nested
 * expressions, and plural_category helps to choose among variants. Parse errors travel as a
 * ParseFailure exception that add_resource turns into a value; formatting errors are collected in
 * a flag in Scope, and format then returns nothing.
 */
#include "i18n/fluent.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#include "zorvik/base/path.hpp"

namespace zorvik::i18n {

namespace {

// These three compare ASCII ranges directly, so the C locale has no influence and bytes of a
// multi-byte UTF-8 character never count as letters.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

}  // namespace

// Checks the parts between "-" or "_": the first must be 2 to 8 letters but not 4, each later one
// 1 to 8 letters or digits. "en-US" and "sr_Latn" pass; "latn" fails on its length and "en-" on
// its empty last part.
bool is_language_identifier(std::string_view tag) {
    if (tag.empty()) return false;
    std::size_t index = 0;
    std::size_t start = 0;
    // The loop runs one step past the last character, so that the final part, which no separator
    // follows, is checked too.
    for (std::size_t i = 0; i <= tag.size(); ++i) {
        if (i < tag.size() && tag[i] != '-' && tag[i] != '_') continue;
        std::string_view sub = tag.substr(start, i - start);
        if (index == 0) {
            if (!(sub.size() >= 2 && sub.size() <= 8 && sub.size() != 4)) return false;
            if (!std::all_of(sub.begin(), sub.end(), is_alpha)) return false;
        } else {
            if (sub.empty() || sub.size() > 8 || !std::all_of(sub.begin(), sub.end(), is_alnum)) return false;
        }
        ++index;
        start = i + 1;
    }
    return true;
}

// Works on the digits as text, because "1" and "1.0" can belong to different categories. Anything
// but an optional minus, digits and an optional fraction gives no category, so "", "1." and "3
// files" all do. The sign is ignored: "-1" counts as "1".
std::optional<std::string_view> plural_category(std::string_view language, std::string_view number) {
    std::string_view s = number;
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    std::size_t dot = s.find('.');
    std::string_view int_part = s.substr(0, dot);
    std::string_view frac_part = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    if (int_part.empty() || !std::all_of(int_part.begin(), int_part.end(), is_digit)) return std::nullopt;
    if (dot != std::string_view::npos &&
        (frac_part.empty() || !std::all_of(frac_part.begin(), frac_part.end(), is_digit))) {
        return std::nullopt;
    }
    while (int_part.size() > 1 && int_part.front() == '0') int_part.remove_prefix(1);
    // True when the number is written without a fraction. "1.0" makes it false although the value
    // is whole.
    const bool v0 = frac_part.empty();
    const bool i_is_one = int_part == "1";
    unsigned i100 = 0;
    // Two last digits are enough for the rules below, so a number of any length is handled without
    // overflow: "1234" gives 34 here and 4 for i10.
    for (char c : int_part.substr(int_part.size() > 2 ? int_part.size() - 2 : 0)) {
        i100 = i100 * 10 + static_cast<unsigned>(c - '0');
    }
    const unsigned i10 = i100 % 10;
    // Only the part before the first separator selects the rules, so "en-US" uses those of "en".
    // The comparison is case-sensitive, and an unlisted language gets "other" for every valid
    // number.
    std::string_view lang = language.substr(0, language.find_first_of("-_"));
    // In whole numbers 1 is "one", 22 is "few", and 0, 5, 12, 21 and 112 are "many"; 12 to 14 are
    // kept out of "few" although they end in 2 to 4. The three tests cover all whole numbers, so
    // "other" is left for fractions such as "1.5".
    if (lang == "pl") {
        if (i_is_one && v0) return "one";
        if (v0 && i10 >= 2 && i10 <= 4 && !(i100 >= 12 && i100 <= 14)) return "few";
        if (v0 && ((!i_is_one && i10 <= 1) || (i10 >= 5) || (i100 >= 12 && i100 <= 14))) return "many";
        return "other";
    }
    if (lang == "en") {
        if (i_is_one && v0) return "one";
        return "other";
    }
    return "other";
}

// ---------------------------------------------------------------------------
// Syntax tree.

struct Expr;

struct Element {
    // Text, or a placeable when `expr` is set. Indent elements exist only
    // while a pattern is parsed.
    std::string text;
    std::shared_ptr<const Expr> expr;
    // Leading spaces of a continuation line, before the common indentation is taken off.
    std::size_t indent = 0;
    // Line ends passed before that line, blank lines included.
    std::size_t newlines = 0;
    bool is_indent = false;
};

// Once finish_pattern has run, no indent elements remain, neighbouring texts are joined and blank
// text at the end is gone. An empty list means that there was no value.
struct Pattern {
    std::vector<Element> elements;
};

// The key is kept as written. `numeric` records that it was parsed as a number, and eval then
// compares it by value and not as text.
struct Variant {
    bool numeric = false;
    std::string key;
    Pattern value;
};

// One node type for all kinds of expression; `kind` decides which fields mean something. Nodes are
// shared as const once parsed.
struct Expr {
    enum class Kind { String, Number, Variable, Message, Term, Select, Placeable };
    Kind kind = Kind::String;
    std::string name;       // variable, message or term name; literal text
    std::string attribute;  // message or term attribute
    std::shared_ptr<const Expr> inner;  // selector or nested placeable
    std::vector<Variant> variants;
    // Index into `variants`. The parser refuses a select without a default, so for a Select it is
    // valid and eval can use it unchecked.
    std::size_t default_variant = 0;
};

// A message may have attributes only, and then `value` is unset. The parser accepts a term only
// with a value.
struct Bundle::Entry {
    std::optional<Pattern> value;
    std::map<std::string, Pattern, std::less<>> attributes;
};

namespace {

// Thrown by Parser::fail and caught in Bundle::add_resource. The line number starts at 1.
struct ParseFailure {
    std::size_t line;
    std::string message;
};

// A recursive-descent parser over one text, meant for a single parse_resource call. Methods read
// at pos_ and move it forward; where they look ahead they save the position and put it back. The
// first error ends the parse, with no attempt to go on at the next entry.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // The id is without the leading "-" of a term; `term` alone tells the two kinds apart.
    struct Parsed {
        bool term;
        std::string id;
        std::shared_ptr<Bundle::Entry> entry;
    };

    // Entries, comments and blank lines are told apart by their first character. A line that
    // starts with spaces must be blank, since an indented line that belongs to a pattern has
    // already been consumed by parse_entry.
    std::vector<Parsed> parse_resource() {
        std::vector<Parsed> out;
        while (!eof()) {
            char c = peek();
            if (c == '#') {
                skip_line();
            } else if (c == '\n' || c == '\r' || c == ' ') {
                std::size_t save = pos_;
                skip_inline_blank();
                if (!eof() && !at_line_end()) {
                    pos_ = save;
                    fail("an entry must start at the beginning of a line");
                }
                skip_line_end();
            } else if (is_alpha(c) || c == '-') {
                out.push_back(parse_entry());
            } else {
                fail("expected a message, a term or a comment");
            }
        }
        return out;
    }

private:
    [[noreturn]] void fail(std::string message) {
        std::size_t line = 1 + static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + pos_, '\n'));
        throw ParseFailure{line, std::move(message)};
    }

    bool eof() const { return pos_ >= text_.size(); }
    // Past the end this gives a NUL character, which matches none of the characters the parser
    // looks for, so loops such as the one over spaces stop without an eof() test.
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
    // Both "\n" and "\r\n" end a line. A lone "\r" does not and stays part of the text.
    bool at_line_end() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
    void skip_line_end() {
        if (peek() == '\r') ++pos_;
        if (peek() == '\n') ++pos_;
    }
    void skip_line() {
        while (!eof() && peek() != '\n') ++pos_;
        if (!eof()) ++pos_;
    }
    std::size_t skip_inline_blank() {
        std::size_t n = 0;
        while (peek() == ' ') ++pos_, ++n;
        return n;
    }
    // Spaces and line ends.
    void skip_blank() {
        while (peek() == ' ' || at_line_end()) {
            if (peek() == ' ') ++pos_;
            else skip_line_end();
        }
    }
    void expect(char c, const char* what) {
        if (peek() != c) fail(fmt::format("expected {}", what));
        ++pos_;
    }

    std::string parse_identifier() {
        if (!is_alpha(peek())) fail("expected an identifier");
        std::size_t start = pos_;
        while (is_alnum(peek()) || peek() == '_' || peek() == '-') ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }

    // Reads the key, "=", the value and then any attributes on the following lines. The value may
    // be empty at first, because attributes can follow; the tests at the end decide whether what
    // was found is enough.
    Parsed parse_entry() {
        Parsed parsed;
        parsed.term = peek() == '-';
        if (parsed.term) ++pos_;
        parsed.id = parse_identifier();
        skip_inline_blank();
        expect('=', "\"=\" after the key");
        skip_inline_blank();
        auto entry = std::make_shared<Bundle::Entry>();
        Pattern value = parse_pattern();
        if (!value.elements.empty()) entry->value = std::move(value);
        for (;;) {
            // An attribute is a later line whose first character after the spaces is ".". If there
            // is none, the position returns to the line end, which the check after the loop
            // expects to find.
            std::size_t save = pos_;
            if (!at_line_end()) break;
            skip_blank_lines();
            skip_inline_blank();
            if (peek() != '.') {
                pos_ = save;
                break;
            }
            ++pos_;
            std::string name = parse_identifier();
            skip_inline_blank();
            expect('=', "\"=\" after the attribute");
            skip_inline_blank();
            Pattern attr = parse_pattern();
            if (attr.elements.empty()) fail("an attribute needs a value");
            if (!entry->attributes.emplace(name, std::move(attr)).second) fail("attribute defined twice");
        }
        // Reached with text left over when a stray "}" stopped the pattern, as in "key = a }".
        if (!eof() && !at_line_end()) fail("unexpected text after the entry");
        skip_line_end();
        if (parsed.term && !entry->value) fail("a term needs a value");
        if (!entry->value && entry->attributes.empty()) fail("a message needs a value or an attribute");
        parsed.entry = std::move(entry);
        return parsed;
    }

    // Skips whole lines that hold nothing but spaces; returns how many.
    std::size_t skip_blank_lines() {
        // The caller stands at a line end and that one is counted too, so "a", an empty line and "
        // b" give 2. The spaces before the next text are left unread because parse_pattern
        // measures them as its indent.
        std::size_t lines = 0;
        while (at_line_end()) {
            skip_line_end();
            ++lines;
            std::size_t save = pos_;
            skip_inline_blank();
            if (!at_line_end()) {
                pos_ = save;
                break;
            }
        }
        return lines;
    }

    // Collects text, placeables and indent elements until the end of the text, a "}" or a line end
    // that no continuation line follows. The closing "}" is left for the caller.
    Pattern parse_pattern() {
        Pattern p;
        for (;;) {
            char c = peek();
            if (eof()) break;
            if (c == '{') {
                Element e;
                e.expr = parse_placeable();
                p.elements.push_back(std::move(e));
            } else if (at_line_end()) {
                std::size_t save = pos_;
                std::size_t lines = skip_blank_lines();
                std::size_t indent = skip_inline_blank();
                char next = peek();
                // A continuation line needs at least one leading space and must not begin with a
                // character that opens a variant or an attribute or closes a placeable. The
                // position goes back to the line end, so the caller sees the break itself.
                if (indent == 0 || eof() || next == '[' || next == '*' || next == '.' || next == '}' ||
                    at_line_end()) {
                    pos_ = save;
                    break;
                }
                Element e;
                e.is_indent = true;
                e.indent = indent;
                e.newlines = lines;
                p.elements.push_back(std::move(e));
            } else if (c == '}') {
                break;
            } else {
                std::size_t start = pos_;
                while (!eof() && peek() != '{' && peek() != '}' && !at_line_end()) ++pos_;
                Element e;
                e.text = std::string(text_.substr(start, pos_ - start));
                p.elements.push_back(std::move(e));
            }
        }
        finish_pattern(p);
        return p;
    }

    // Takes the smallest indentation off all continuation lines. For a value that starts on the
    // line after "=" with lines indented by 4 and 6 spaces, the common part is 4, and the text
    // becomes "a", a line end, two spaces and "b".
    static void finish_pattern(Pattern& p) {
        std::size_t common = std::string::npos;
        for (const auto& e : p.elements) {
            if (e.is_indent) common = std::min(common, e.indent);
        }
        std::vector<Element> out;
        out.reserve(p.elements.size());
        for (std::size_t i = 0; i < p.elements.size(); ++i) {
            Element e = std::move(p.elements[i]);
            if (e.is_indent) {
                // A value that begins on the next line gets no leading line end, hence the test
                // for the first element. The others are written as "\n" whatever the source used.
                std::string text = i == 0 ? std::string() : std::string(e.newlines, '\n');
                text.append(e.indent - common, ' ');
                e = Element{};
                e.text = std::move(text);
            }
            if (!e.expr && !out.empty() && !out.back().expr) out.back().text += e.text;
            else out.push_back(std::move(e));
        }
        // Only text is trimmed at the end. Blanks meant to stay can be written as a string literal
        // in a placeable, which is an expression and is not touched. If nothing remains, the
        // element goes too, so parse_entry sees a missing value.
        if (!out.empty() && !out.back().expr) {
            auto& t = out.back().text;
            while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\r')) t.pop_back();
            if (t.empty()) out.pop_back();
        }
        p.elements = std::move(out);
    }

    // Reads from "{" to the matching "}". An expression followed by "->" becomes the selector of a
    // new Select node; otherwise it is returned as it is.
    std::shared_ptr<const Expr> parse_placeable() {
        expect('{', "\"{\"");
        skip_blank();
        std::shared_ptr<Expr> expr;
        if (peek() == '{') {
            expr = std::make_shared<Expr>();
            expr->kind = Expr::Kind::Placeable;
            expr->inner = parse_placeable();
        } else {
            expr = parse_inline_expression();
        }
        skip_blank();
        if (peek() == '-' && peek(1) == '>') {
            // A message, a nested placeable and a term's own value cannot be selectors. An
            // attribute of a term can, as in "-brand.gender ->".
            if (expr->kind == Expr::Kind::Message || expr->kind == Expr::Kind::Placeable ||
                (expr->kind == Expr::Kind::Term && expr->attribute.empty())) {
                fail("this expression cannot select a variant");
            }
            pos_ += 2;
            auto select = std::make_shared<Expr>();
            select->kind = Expr::Kind::Select;
            select->inner = expr;
            bool have_default = false;
            for (;;) {
                skip_blank();
                bool is_default = false;
                if (peek() == '*') {
                    is_default = true;
                    ++pos_;
                }
                if (peek() != '[') {
                    if (is_default) fail("expected \"[\" after \"*\"");
                    break;
                }
                ++pos_;
                skip_blank();
                Variant v;
                if (is_digit(peek()) || peek() == '-') {
                    v.numeric = true;
                    v.key = parse_number();
                } else {
                    v.key = parse_identifier();
                }
                skip_blank();
                expect(']', "\"]\"");
                skip_inline_blank();
                // Ends before the next variant only if that starts on a new line. A "[" further
                // along the same line is ordinary text of this variant.
                v.value = parse_pattern();
                if (is_default) {
                    if (have_default) fail("more than one default variant");
                    have_default = true;
                    // Taken before the push_back below, so the size is the index this variant is
                    // about to get.
                    select->default_variant = select->variants.size();
                }
                select->variants.push_back(std::move(v));
            }
            if (select->variants.empty()) fail("a select expression needs variants");
            if (!have_default) fail("a select expression needs a default variant");
            expr = select;
            skip_blank();
        }
        expect('}', "\"}\"");
        return expr;
    }

    // Returns the number as written and not as a value, so "1.0" keeps the fraction digit that
    // plural_category looks at.
    std::string parse_number() {
        std::size_t start = pos_;
        if (peek() == '-') ++pos_;
        if (!is_digit(peek())) fail("expected a number");
        while (is_digit(peek())) ++pos_;
        if (peek() == '.') {
            ++pos_;
            if (!is_digit(peek())) fail("expected digits after \".\"");
            while (is_digit(peek())) ++pos_;
        }
        return std::string(text_.substr(start, pos_ - start));
    }

    // Reads a literal, a variable or a reference, judged by the first character. A "-" needs a
    // second look: before a digit it starts a number, as in "-5", otherwise a term, as in
    // "-brand".
    std::shared_ptr<Expr> parse_inline_expression() {
        auto e = std::make_shared<Expr>();
        char c = peek();
        if (c == '"') {
            ++pos_;
            e->kind = Expr::Kind::String;
            for (;;) {
                if (eof() || at_line_end()) fail("unterminated string literal");
                char ch = text_[pos_++];
                if (ch == '"') break;
                if (ch != '\\') {
                    e->name += ch;
                    continue;
                }
                char esc = peek();
                ++pos_;
                if (esc == '"' || esc == '\\') {
                    e->name += esc;
                } else if (esc == 'u' || esc == 'U') {
                    std::size_t n = esc == 'u' ? 4 : 6;
                    if (pos_ + n > text_.size()) fail("bad unicode escape");
                    // Builds the code point one hex digit at a time: for "00e9" the "e" gives 14,
                    // and 14 * 16 + 9 is 233.
                    unsigned long cp = 0;
                    for (std::size_t i = 0; i < n; ++i) {
                        char h = text_[pos_ + i];
                        if (!std::isxdigit(static_cast<unsigned char>(h))) fail("bad unicode escape");
                        cp = cp * 16 + static_cast<unsigned long>(std::isdigit(static_cast<unsigned char>(h))
                                                                      ? h - '0'
                                                                      : (std::tolower(h) - 'a' + 10));
                    }
                    pos_ += n;
                    // Surrogates and values above the Unicode range have no valid UTF-8 form, so
                    // the replacement character takes their place.
                    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
                    append_utf8(e->name, static_cast<char32_t>(cp));
                } else {
                    fail("unknown escape sequence");
                }
            }
        } else if (is_digit(c) || (c == '-' && is_digit(peek(1)))) {
            e->kind = Expr::Kind::Number;
            e->name = parse_number();
        } else if (c == '$') {
            ++pos_;
            e->kind = Expr::Kind::Variable;
            e->name = parse_identifier();
        } else if (c == '-' || is_alpha(c)) {
            bool term = c == '-';
            if (term) ++pos_;
            e->kind = term ? Expr::Kind::Term : Expr::Kind::Message;
            e->name = parse_identifier();
            if (peek() == '.') {
                ++pos_;
                e->attribute = parse_identifier();
            }
            // Spaces are skipped for the second test, so "name (" is refused like "name(". When no
            // bracket follows they stay consumed, which changes nothing, as parse_placeable skips
            // blanks next.
            if (peek() == '(' || (skip_inline_blank(), peek() == '(')) fail("function calls and term arguments are not supported");
        } else {
            fail("expected an expression");
        }
        return e;
    }

    static void append_utf8(std::string& out, char32_t c) { out += base::utf8_encode(c); }

    // A view of the caller's text, which must outlive the parser. The parsed entries hold their
    // own copies and do not depend on it.
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Formatting.

namespace {

// Limits how deep references to messages and terms may nest, so one that refers to itself ends in
// an error and not in endless recursion. 32 nested references still resolve; a reference below
// those fails.
constexpr int kMaxDepth = 32;

// What one level of formatting needs. The tables and the language are references into the Bundle,
// so a Scope lives only during a format call. Once set, `error` is never cleared.
struct Scope {
    const std::string& language;
    const std::unordered_map<std::string, std::shared_ptr<const Bundle::Entry>>& messages;
    const std::unordered_map<std::string, std::shared_ptr<const Bundle::Entry>>& terms;
    const Args* args;  // nullptr inside terms
    bool error = false;
    int depth = 0;
};

void format_pattern(const Pattern& pattern, Scope& scope, std::string& out);

// The text of an expression as a selector or value; nothing on an error.
std::optional<std::string> eval(const Expr& e, Scope& scope);

// Null when the entry lacks the wanted value or attribute. The pointer leads into the entry and is
// good only as long as that exists.
const Pattern* entry_pattern(const Bundle::Entry& entry, const std::string& attribute) {
    if (attribute.empty()) return entry.value ? &*entry.value : nullptr;
    auto it = entry.attributes.find(attribute);
    return it == entry.attributes.end() ? nullptr : &it->second;
}

std::optional<std::string> eval(const Expr& e, Scope& scope) {
    switch (e.kind) {
        case Expr::Kind::String:
        case Expr::Kind::Number:
            return e.name;
        case Expr::Kind::Variable: {
            // Inside a term there are no arguments, so a variable there is an error even if the
            // caller passed one of that name.
            if (scope.args) {
                auto it = scope.args->find(e.name);
                if (it != scope.args->end()) return it->second;
            }
            scope.error = true;
            return std::nullopt;
        }
        case Expr::Kind::Message:
        case Expr::Kind::Term: {
            const auto& table = e.kind == Expr::Kind::Term ? scope.terms : scope.messages;
            auto it = table.find(e.name);
            const Pattern* pattern = it == table.end() ? nullptr : entry_pattern(*it->second, e.attribute);
            if (!pattern || scope.depth >= kMaxDepth) {
                scope.error = true;
                return std::nullopt;
            }
            // A reference gets a scope of its own, one level deeper. Messages see the caller's
            // arguments and terms see none.
            Scope inner{scope.language, scope.messages, scope.terms,
                        e.kind == Expr::Kind::Term ? nullptr : scope.args, false, scope.depth + 1};
            std::string text;
            format_pattern(*pattern, inner, text);
            // The partly filled text is still returned, but the error is passed upwards, so the
            // outermost format call discards the whole result.
            if (inner.error) scope.error = true;
            return text;
        }
        case Expr::Kind::Placeable: {
            return eval(*e.inner, scope);
        }
        case Expr::Kind::Select: {
            // A selector that fails leaves the default variant chosen, yet eval has already set
            // the error flag by then.
            auto selector = eval(*e.inner, scope);
            const Variant* chosen = &e.variants[e.default_variant];
            if (selector) {
                auto category = plural_category(scope.language, *selector);
                // The first match in written order wins, so for "1" a [1] ahead of [one] is taken,
                // and behind it is not. In Polish "22" has the category "few" and picks [few].
                for (const auto& v : e.variants) {
                    bool match = false;
                    if (v.numeric) {
                        try {
                            // Compared by value, so "1.0" matches [1]. Asking for a category first
                            // keeps out selectors such as "3 files", of which std::stod would read
                            // just the leading number. A number too large for a double throws and
                            // counts as no match.
                            match = category && std::stod(v.key) == std::stod(*selector);
                        } catch (const std::exception&) {
                            match = false;
                        }
                    } else {
                        match = v.key == *selector || (category && *category == v.key);
                    }
                    if (match) {
                        chosen = &v;
                        break;
                    }
                }
            }
            std::string text;
            format_pattern(chosen->value, scope, text);
            return text;
        }
    }
    return std::nullopt;
}

// Appends to `out` and goes on after a failed placeable, writing its name in braces instead. Since
// the failure also sets scope.error, that text does not reach callers of Bundle::format.
void format_pattern(const Pattern& pattern, Scope& scope, std::string& out) {
    for (const auto& element : pattern.elements) {
        if (!element.expr) {
            out += element.text;
            continue;
        }
        auto value = eval(*element.expr, scope);
        if (value) {
            out += *value;
        } else if (element.expr->kind == Expr::Kind::Variable) {
            out += "{$" + element.expr->name + "}";
        } else {
            out += "{" + element.expr->name + "}";
        }
    }
}

}  // namespace

Bundle::Bundle() = default;
Bundle::Bundle(Bundle&&) noexcept = default;
Bundle& Bundle::operator=(Bundle&&) noexcept = default;
Bundle::~Bundle() = default;

// Gives nothing for a malformed tag. Whether there are plural rules for the language is not
// checked; plural_category falls back to "other".
std::optional<Bundle> Bundle::create(std::string_view language) {
    if (!is_language_identifier(language)) return std::nullopt;
    Bundle bundle;
    bundle.language_ = std::string(language);
    return bundle;
}

// Adds all entries of the text or none. Parsing and the duplicate check both finish before the
// tables are touched, so after an error the bundle is as it was.
std::expected<void, Bundle::Error> Bundle::add_resource(std::string_view text) {
    std::vector<Parser::Parsed> parsed;
    try {
        parsed = Parser(text).parse_resource();
    } catch (const ParseFailure& failure) {
        return std::unexpected(Error{AddError::Syntax, fmt::format("line {}: {}", failure.line, failure.message)});
    }
    // These sets hold views into the ids in `parsed`, so they may be searched only until the last
    // loop moves those ids into the tables.
    std::unordered_set<std::string_view> seen_messages, seen_terms;
    seen_messages.reserve(parsed.size());
    for (const auto& p : parsed) {
        const auto& table = p.term ? terms_ : messages_;
        // An id must be new both to the bundle and within this text. Messages and terms are
        // checked apart, so "brand" and "-brand" can exist side by side.
        if (table.count(p.id) || !(p.term ? seen_terms : seen_messages).insert(p.id).second)
            return std::unexpected(Error{AddError::DuplicateKey, (p.term ? "-" : "") + p.id});
    }
    messages_.reserve(messages_.size() + seen_messages.size());
    for (auto& p : parsed) (p.term ? terms_ : messages_).emplace(std::move(p.id), std::move(p.entry));
    return {};
}

// Looks at messages only. One that has nothing but attributes counts, although formatting its bare
// key gives nothing.
bool Bundle::has_message(std::string_view key) const { return messages_.count(std::string(key)) != 0; }

std::vector<std::string> Bundle::message_keys() const {
    std::vector<std::string> keys;
    keys.reserve(messages_.size());
    for (const auto& [key, entry] : messages_) keys.push_back(key);
    // The table is unordered, so sorting is what gives the same list on each call and platform.
    std::sort(keys.begin(), keys.end());
    return keys;
}

// A key such as "menu.open" means the attribute "open" of the message "menu"; identifiers cannot
// contain a dot, so the first one separates them. Terms cannot be asked for directly. An unknown
// key, a missing value or an error during formatting gives no value.
std::optional<std::string> Bundle::format(std::string_view key, const Args& args) const {
    std::string id(key);
    std::string attribute;
    if (auto dot = id.find('.'); dot != std::string::npos) {
        attribute = id.substr(dot + 1);
        id.resize(dot);
    }
    auto it = messages_.find(id);
    if (it == messages_.end()) return std::nullopt;
    const Pattern* pattern = entry_pattern(*it->second, attribute);
    if (!pattern) return std::nullopt;
    Scope scope{language_, messages_, terms_, &args, false, 0};
    std::string out;
    format_pattern(*pattern, scope, out);
    // One failed placeable rejects the whole text, so a caller never gets a half-filled message.
    if (scope.error) return std::nullopt;
    return out;
}

}  // namespace zorvik::i18n
