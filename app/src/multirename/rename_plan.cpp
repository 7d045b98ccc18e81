/*
 * Works out the new name of each entry in a list from two masks, an optional search and replace,
 * and a change of letter case, and marks the names that cannot stand; it renames nothing itself.
 * The masks are split into parts once and then only read, while each worker thread keeps its own
 * search expression and buffers and fills its own range of rows. For one entry the extension mask
 * is expanded first, then the name mask; the two are joined, and the search and the case change
 * run on the joined name. Once the workers have been joined, a single pass over the rows finds
 * duplicates.
 */
#include "multirename/rename_plan.hpp"

#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <charconv>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <functional>
#include <thread>

#include "zorvik/base/path.hpp"
#include "zorvik/base/process.hpp"

namespace zorvik::multirename {

namespace {

// The name-token expression, compiled once for the life of the process.
const re2::RE2& name_token_re() {
    // `[N2:5]` captures "2" and "5", and `[N:]` captures two empty texts. `[N3]` has no colon, so
    // it fits neither form and stays literal text. `\p{Nd}` also takes digits outside ASCII; such
    // a token is still a range, with `read_bound` turning that bound into 0.
    static const re2::RE2 re(R"(\[N(\p{Nd}*):(\p{Nd}*)\]|\[N\])");
    return re;
}

// A bound of a range token: ASCII decimal digits only; anything else, or a
// number too large, counts as 0.
std::uint64_t read_bound(std::string_view s) {
    std::uint64_t v = 0;
    for (char c : s)
        if (c < '0' || c > '9') return 0;
    // An empty bound fails here too and gives 0; `compile_mask` records separately whether a bound
    // was written.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    return v;
}

// A mask split once at its name tokens.
struct MaskPart {
    enum class Kind : std::uint8_t { Text, Stem, Range } kind = Kind::Text;
    std::string text;
    // Needed beside the numbers because a missing end differs from a written 0: `[N2:]` runs to
    // the end of the stem, `[N2:0]` gives nothing.
    bool has_start = false, has_end = false;
    std::uint64_t start = 0, end = 0;
};

// Splits a mask into literal text, whole-stem and range parts. The parts own their text, so they
// may outlive `mask`. Tokens such as `[E]` or `[C]` stay inside the literal text and are left to
// `expand_compiled`.
std::vector<MaskPart> compile_mask(std::string_view mask) {
    std::vector<MaskPart> parts;
    re2::StringPiece input(mask.data(), mask.size());
    re2::StringPiece m[3];
    std::size_t pos = 0;
    // A match is at least three bytes long, so `pos` moves forward on every turn and the loop
    // ends.
    while (pos <= mask.size() &&
           name_token_re().Match(input, pos, mask.size(), re2::RE2::UNANCHORED, m, 3)) {
        const std::size_t at = static_cast<std::size_t>(m[0].data() - mask.data());
        if (at > pos) parts.push_back({MaskPart::Kind::Text, std::string(mask.substr(pos, at - pos))});
        MaskPart p;
        // The length tells the two alternatives apart: the shortest range token, `[N:]`, already
        // has four bytes.
        if (m[0].size() == 3) {  // "[N]"
            p.kind = MaskPart::Kind::Stem;
        } else {
            p.kind = MaskPart::Kind::Range;
            p.has_start = !m[1].empty();
            p.has_end = !m[2].empty();
            p.start = read_bound(std::string_view(m[1].data(), m[1].size()));
            p.end = read_bound(std::string_view(m[2].data(), m[2].size()));
        }
        parts.push_back(std::move(p));
        pos = at + m[0].size();
    }
    if (pos < mask.size()) parts.push_back({MaskPart::Kind::Text, std::string(mask.substr(pos))});
    return parts;
}

// Byte offsets of the code points of a text, with its size last.
void code_point_offsets(std::string_view s, std::vector<std::size_t>& at) {
    at.clear();
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(s.size());
    while (i < n) {
        at.push_back(static_cast<std::size_t>(i));
        // The macro needs a place for the decoded character, but only the movement of `i` matters
        // here. Malformed bytes still advance it, so the offsets keep rising.
        UChar32 c;
        // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's macro steps `i` inside its own conditions
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, n, c);
        (void)c;
    }
    // The closing entry lets a range end at the end of the text and makes the character count
    // `at.size() - 1`: "aé" gives 0, 1, 3, and an empty text gives just 0.
    at.push_back(s.size());
}

// Replaces every `token` in `text`, building into `scratch` and swapping, so
// the buffers of one thread are reused from name to name.
void replace_all(std::string& text, std::string_view token, std::string_view by, std::string& scratch) {
    std::size_t at = text.find(token);
    if (at == std::string::npos) return;
    // `by` must not point into `scratch`, which is emptied here before `by` is read.
    scratch.clear();
    std::size_t from = 0;
    while (at != std::string::npos) {
        scratch.append(text, from, at - from);
        scratch.append(by);
        // The search goes on in the old text behind the token, so tokens inside the inserted text
        // are not replaced by this call.
        from = at + token.size();
        at = text.find(token, from);
    }
    scratch.append(text, from, std::string::npos);
    text.swap(scratch);
}

// Writes the counter padded with zeros to `digits` characters, the minus sign included: 5 at width
// 3 gives "005" and -7 gives "-07". A width of 0 counts as 1, and a number longer than the width
// is written in full.
void counter_text(std::int64_t counter, std::uint64_t digits, std::string& out) {
    const std::size_t width = static_cast<std::size_t>(std::clamp<std::uint64_t>(digits, 1, kMaxCounterDigits));
    const bool negative = counter < 0;
    // Negating in unsigned arithmetic keeps the smallest 64-bit value defined, as its magnitude
    // does not fit the signed type.
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(counter) : static_cast<std::uint64_t>(counter);
    // The largest 64-bit magnitude has 20 digits, so the conversion cannot run out of room.
    char number[24];
    const auto [end, ec] = std::to_chars(number, number + sizeof number, magnitude);
    (void)ec;
    const auto len = static_cast<std::size_t>(end - number);
    const std::size_t have = len + (negative ? 1 : 0);
    out.clear();
    if (negative) out.push_back('-');
    if (have < width) out.append(width - have, '0');
    out.append(number, len);
}

// In the order of the eight date tokens at the end of `kPlainTokens`; `date_text` uses one index
// for both, so the two lists must change together.
constexpr const char* kDateFormats[] = {"%Y%m%d", "%Y", "%y", "%m", "%d", "%H", "%M", "%S"};

// The time as a UTC calendar date, none without one or outside the calendar.
// The time as a UTC calendar date, none without one or when its year does
// not fit the calendar record. Worked out here rather than by gmtime_r,
// which takes the process's time-zone lock on every call.
std::optional<std::tm> utc_calendar(std::optional<FileTime> t) {
    if (!t) return std::nullopt;
    std::int64_t days = t->secs / 86400, rem = t->secs % 86400;
    // Division rounds towards zero, so times before 1970 need a step back: -1 second gives day 0
    // and remainder -1, corrected to day -1 and 86399, which is 23:59:59 on 31 December 1969.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Days since 1970-01-01 to a proleptic Gregorian date (eras of 400 years).
    days += 719468;
    // Years are counted from 1 March here, which puts the leap day last. Day 0 is 719468 after the
    // shift: era 4, day 135080 of the era, year 369 of the era, day 306 of that year, month index
    // 10, and so 1 January 1970.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    if (year - 1900 < std::numeric_limits<int>::min() || year - 1900 > std::numeric_limits<int>::max())
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = static_cast<int>(month - 1);
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = static_cast<int>(rem / 3600);
    tm.tm_min = static_cast<int>(rem / 60 % 60);
    tm.tm_sec = static_cast<int>(rem % 60);
    return tm;
}

// The text of date token `token`; `buf` holds at least 64 bytes.
std::string_view date_text(const std::optional<std::tm>& tm, std::size_t token, char* buf) {
    // Without a date the token is replaced by nothing rather than left in the name.
    if (!tm) return {};
    const int year = tm->tm_year + 1900;
    if (year >= 1000 && year <= 9999) {
        // The common years by hand, as strftime writes them.
        auto two = [](char* at, int v) {
            at[0] = static_cast<char>('0' + v / 10 % 10);
            at[1] = static_cast<char>('0' + v % 10);
        };
        switch (token) {
            case 0:
                // 5 March 2024 is put together as "20", "24", "03", "05".
                two(buf, year / 100);
                two(buf + 2, year % 100);
                two(buf + 4, tm->tm_mon + 1);
                two(buf + 6, tm->tm_mday);
                return {buf, 8};
            case 1:
                two(buf, year / 100);
                two(buf + 2, year % 100);
                return {buf, 4};
            case 2: two(buf, year % 100); return {buf, 2};
            case 3: two(buf, tm->tm_mon + 1); return {buf, 2};
            case 4: two(buf, tm->tm_mday); return {buf, 2};
            case 5: two(buf, tm->tm_hour); return {buf, 2};
            case 6: two(buf, tm->tm_min); return {buf, 2};
            case 7: two(buf, tm->tm_sec); return {buf, 2};
            default: break;
        }
    }
    // The result points into `buf`, so it has to be used before the next call writes there.
    const std::size_t n = std::strftime(buf, 64, kDateFormats[token], &*tm);
    return {buf, n};
}

// The tokens the expander replaces in order: extension, folder, counter and
// the eight date tokens.
constexpr std::string_view kPlainTokens[] = {"[E]",  "[P]",  "[C]",  "[YMD]", "[YYYY]", "[YY]",
                                             "[MM]", "[DD]", "[HH]", "[mm]",  "[SS]"};

// Bit k set when kPlainTokens[k] occurs in the text: one pass over its "[".
unsigned present_tokens(std::string_view text) {
    unsigned found = 0;
    for (std::size_t at = text.find('['); at != std::string_view::npos; at = text.find('[', at + 1)) {
        const std::string_view rest = text.substr(at);
        // The shortest token has three bytes, so no later "[" can start one either.
        if (rest.size() < 3) break;
        // Only the tokens whose second character this is can start here.
        unsigned first = 0, last = 0;
        // The half-open ranges index `kPlainTokens`, whose order they depend on; a token added or
        // moved there must be matched here, or it goes unseen and is never replaced.
        switch (rest[1]) {
            case 'E': first = 0, last = 1; break;
            case 'P': first = 1, last = 2; break;
            case 'C': first = 2, last = 3; break;
            case 'Y': first = 3, last = 6; break;
            default: first = 6, last = std::size(kPlainTokens); break;
        }
        for (unsigned k = first; k < last; ++k)
            if (rest.starts_with(kPlainTokens[k])) found |= 1u << k;
    }
    return found;
}

// The buffers one thread of the plan reuses from name to name.
struct Scratch {
    // `text` receives the expanded mask and `other` is the spare buffer for token replacement and
    // case conversion. `replaced` first holds the extension and later the result of the search, so
    // `expand_compiled` must leave it alone.
    std::string text, other, counter, replaced;
    std::vector<std::size_t> offsets;
    std::vector<re2::StringPiece> groups;
};

// Expands one compiled mask into `s.text`.
void expand_compiled(const std::vector<MaskPart>& mask, std::string_view stem, std::string_view extension,
                     std::string_view folder, std::int64_t counter, std::uint64_t digits,
                     std::optional<FileTime> modified, Scratch& s) {
    std::string& text = s.text;
    text.clear();
    bool have_offsets = false;
    for (const auto& p : mask) {
        switch (p.kind) {
            case MaskPart::Kind::Text: text += p.text; break;
            case MaskPart::Kind::Stem: text += stem; break;
            case MaskPart::Kind::Range: {
                // The stem's offsets are worked out at most once per expansion, and not at all for
                // masks without a range.
                if (!have_offsets) {
                    code_point_offsets(stem, s.offsets);
                    have_offsets = true;
                }
                const auto& offsets = s.offsets;
                const std::uint64_t len = offsets.size() - 1;
                // Bounds count characters from 1 with the end included: `[N2:4]` on "abcdef"
                // becomes offsets 1 to 4 and gives "bcd". A start of 0 counts as 1, and one past
                // the end gives an empty text.
                const std::uint64_t start = p.has_start ? std::min(p.start == 0 ? 0 : p.start - 1, len) : 0;
                // Raising the end to the start keeps the length from wrapping below zero: `[N4:2]`
                // gives start 3 and end 3, hence nothing.
                const std::uint64_t end = p.has_end ? std::max(std::min(p.end, len), start) : len;
                text.append(stem.substr(offsets[start], offsets[end] - offsets[start]));
                break;
            }
        }
    }
    // The plain tokens are replaced one after the other, each in what the
    // ones before it left; the text is looked over again only after it
    // changed.
    unsigned present = present_tokens(text);
    if (!present) return;
    // The stem is already in the text at this point, so a file whose own name contains `[C]` has
    // that replaced as well. The replacements passed in must not live in `s.other`, the scratch
    // buffer used here.
    auto step = [&](unsigned token, std::string_view by) {
        if (!(present & 1u << token)) return;
        replace_all(text, kPlainTokens[token], by, s.other);
        present = present_tokens(text);
    };
    step(0, extension);
    step(1, folder);
    if (present & 1u << 2) {
        counter_text(counter, digits, s.counter);
        step(2, s.counter);
    }
    // The outer level says whether the date has been worked out yet, the inner one whether there
    // is a date, so a missing time is not tried again for each token.
    std::optional<std::optional<std::tm>> calendar;
    char buf[64];
    for (unsigned i = 0; i < 8; ++i) {
        if (!(present & 1u << (3 + i))) continue;
        if (!calendar) calendar = utc_calendar(modified);
        step(3 + i, date_text(*calendar, i, buf));
    }
}

// The replacement text of the search, split once into literal text and
// capture-group references.
struct Replacement {
    struct Part {
        std::string text;
        int group = -1;  // -1: literal text; -2: a group that does not exist
    };
    std::vector<Part> parts;
};

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Finds the group for a reference: all digits mean a number, with 0 as the whole match, and
// anything else is looked up as a group name. A number too large for the expression, or for an
// `int`, gives -2 like an unknown name.
int group_of(std::string_view name, const re2::RE2& re) {
    bool digits = !name.empty();
    for (char c : name) digits = digits && c >= '0' && c <= '9';
    if (digits) {
        int n = 0;
        auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
        if (ec != std::errc() || p != name.data() + name.size() || n > re.NumberOfCapturingGroups()) return -2;
        return n;
    }
    const auto& named = re.NamedCapturingGroups();
    auto it = named.find(std::string(name));
    return it == named.end() ? -2 : it->second;
}

// Splits the replacement so that matches need no parsing: "v$1-$$" becomes the text "v", group 1
// and the text "-$". Group numbers are resolved against `re`, so the result belongs with an
// expression of the same pattern.
Replacement compile_replacement(std::string_view r, const re2::RE2& re) {
    Replacement out;
    auto literal = [&](std::string_view s) {
        // Neighbouring literal pieces are merged into one part, as the loop below hands over plain
        // text byte by byte.
        if (out.parts.empty() || out.parts.back().group != -1) out.parts.push_back({{}, -1});
        out.parts.back().text.append(s);
    };
    if (r.find('$') == std::string_view::npos) {
        literal(r);
        return out;
    }
    std::size_t i = 0;
    while (i < r.size()) {
        if (r[i] != '$') {
            literal(r.substr(i, 1));
            ++i;
            continue;
        }
        if (i + 1 < r.size() && r[i + 1] == '$') {
            literal("$");
            i += 2;
            continue;
        }
        // An empty `${}` or a brace that is never closed is no reference; the dollar sign stays as
        // text and reading goes on at the brace.
        if (i + 1 < r.size() && r[i + 1] == '{') {
            const std::size_t close = r.find('}', i + 2);
            if (close != std::string_view::npos && close > i + 2) {
                out.parts.push_back({{}, group_of(r.substr(i + 2, close - i - 2), re)});
                i = close + 1;
                continue;
            }
            literal("$");
            ++i;
            continue;
        }
        // The longest run of name characters is taken: "$1abc" asks for a group called "1abc",
        // while "${1}abc" is group 1 followed by "abc".
        std::size_t j = i + 1;
        while (j < r.size() && is_name_char(r[j])) ++j;
        if (j == i + 1) {
            literal("$");
            ++i;
            continue;
        }
        out.parts.push_back({{}, group_of(r.substr(i + 1, j - i - 1), re)});
        i = j;
    }
    return out;
}

// Takes the length from the first byte, so `at` must be inside the text and at the start of a
// character. The result is at least 1 and never reaches past the end, which keeps the callers'
// loops moving.
std::size_t utf8_char_length(std::string_view s, std::size_t at) {
    const auto c = static_cast<unsigned char>(s[at]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return std::min(n, s.size() - at);
}

// The text with every match replaced, in `out`; false (and `out` untouched
// in meaning) when nothing matched.
bool replace_matches(const std::string& text, const re2::RE2& re, const Replacement& rep,
                     std::vector<re2::StringPiece>& m, std::string& out) {
    const int groups = re.NumberOfCapturingGroups() + 1;
    m.resize(static_cast<std::size_t>(groups));
    re2::StringPiece input(text);
    // Emptied even when nothing matches, so `out` must not be `text`, and the caller may take it
    // only after a true result.
    out.clear();
    std::size_t pos = 0;
    bool matched = false;
    // The full text is passed with an offset instead of a shortened text, so `^` holds only at its
    // real start. `pos` may equal the size, because an expression can match empty at the very end.
    while (pos <= text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, m.data(), groups)) {
        matched = true;
        const std::size_t at = static_cast<std::size_t>(m[0].data() - text.data());
        const std::size_t end = at + m[0].size();
        out.append(text, pos, at - pos);
        // A group that took no part in the match has a null pointer and adds nothing, and neither
        // does a reference to a group that does not exist.
        for (const auto& p : rep.parts) {
            if (p.group == -1) out += p.text;
            else if (p.group >= 0 && m[static_cast<std::size_t>(p.group)].data())
                out.append(m[static_cast<std::size_t>(p.group)].data(), m[static_cast<std::size_t>(p.group)].size());
        }
        if (end == at) {
            // An empty match: the next character is kept and the search goes on after it.
            if (at >= text.size()) {
                // Going one past the end also skips the copying of the tail below. Replacing `x*`
                // in "ab" by "-" gives "-a-b-", with the last "-" coming from this case.
                pos = text.size() + 1;
                break;
            }
            const std::size_t n = utf8_char_length(text, at);
            out.append(text, at, n);
            pos = at + n;
        } else {
            pos = end;
        }
    }
    if (!matched) return false;
    if (pos < text.size()) out.append(text, pos, std::string::npos);
    return true;
}

std::string to_utf8(const icu::UnicodeString& u) {
    std::string s;
    u.toUTF8String(s);
    return s;
}

// The root locale keeps the result independent of the user's language. It can be longer than the
// input, as "ß" becomes "SS", so title case builds its result in another buffer.
std::string upper_one(std::string_view ch) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(ch.data(), static_cast<std::int32_t>(ch.size())));
    return to_utf8(u.toUpper(icu::Locale::getRoot()));
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Plain range checks, unlike the C library's functions, do not depend on the process's locale.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Converts `name` in place, through `scratch`.
void convert_case(std::string& name, CaseMode mode, std::string& scratch) {
    if (mode == CaseMode::None || name.empty()) return;
    // ASCII letters keep their length, so the name can be changed in place without a round trip
    // through UTF-16.
    if ((mode == CaseMode::Upper || mode == CaseMode::Lower) && is_ascii(name)) {
        for (char& c : name) c = mode == CaseMode::Upper ? ascii_upper(c) : ascii_lower(c);
        return;
    }
    if (mode == CaseMode::Upper || mode == CaseMode::Lower) {
        // The name is converted as a whole because some mappings depend on the neighbours, such as
        // the Greek sigma at the end of a word.
        icu::UnicodeString u =
            icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
        name = to_utf8(mode == CaseMode::Upper ? u.toUpper(icu::Locale::getRoot()) : u.toLower(icu::Locale::getRoot()));
        return;
    }
    if (is_ascii(name)) {
        // The first character is raised, and with `TitleAll` also each one after a space, "-" or
        // "_"; the rest keep their case. "my-file.txt" becomes "My-File.txt" with `TitleAll`,
        // since a dot starts no new word, and "My-file.txt" otherwise.
        bool up = true;
        for (char& c : name) {
            if (up) c = ascii_upper(c);
            up = mode == CaseMode::TitleAll && (c == ' ' || c == '-' || c == '_');
        }
        return;
    }
    std::string& out = scratch;
    out.clear();
    // The same rule as above, taken by whole characters.
    bool next_upper = true;
    std::size_t i = 0;
    while (i < name.size()) {
        const std::size_t n = utf8_char_length(name, i);
        const std::string_view ch(name.data() + i, n);
        if (!next_upper) out.append(ch);
        else if (n == 1) out += ascii_upper(ch[0]);
        else out += upper_one(ch);
        next_upper = mode == CaseMode::TitleAll && (ch == " " || ch == "-" || ch == "_");
        i += n;
    }
    name.swap(out);
}

// Reads a number of the dialog, with 1 for anything unreadable: "", "2x", "++5" and values out of
// range. One leading "+" is removed by hand because `from_chars` does not accept it.
std::int64_t parse_signed(std::string_view s) {
    s = base::trim_space(s);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s[0] == '+') return 1;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return 1;
    return v;
}

// As `parse_signed`, but a minus sign also gives 1. A written 0 is kept, and `counter_text` treats
// it as width 1.
std::uint64_t parse_unsigned(std::string_view s) {
    s = base::trim_space(s);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s[0] == '-' || s[0] == '+') return 1;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return 1;
    return v;
}

}  // namespace

// Names that cannot belong to a single entry of a folder: empty, the two reserved dot names, or
// containing a path separator or a zero byte.
bool is_unusable_name(std::string_view name) {
    return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
           name.find('\0') != std::string_view::npos;
}

// Expands one mask for one file with fresh buffers; the search, the case change and the joining
// with the extension happen only in `compute_rename_plan`.
std::string expand_rename_mask(std::string_view mask, std::string_view stem, std::string_view extension,
                               std::string_view folder, std::int64_t counter, std::uint64_t digits,
                               std::optional<FileTime> modified) {
    Scratch s;
    expand_compiled(compile_mask(mask), stem, extension, folder, counter, digits, modified, s);
    return std::move(s.text);
}

MultiRenamePattern multirename_spec_from_dialog(std::string_view name_mask, std::string_view ext_mask,
                                                std::string_view start, std::string_view step,
                                                std::string_view digits, std::string_view search,
                                                std::string_view replace, CaseMode case_mode) {
    MultiRenamePattern p;
    p.name_mask = std::string(name_mask);
    p.ext_mask = std::string(ext_mask);
    p.counter_start = parse_signed(start);
    p.counter_step = parse_signed(step);
    p.counter_digits = parse_unsigned(digits);
    p.search = std::string(search);
    p.replace = std::string(replace);
    p.case_mode = case_mode;
    return p;
}

// Row i of the result belongs to entry i. Conflicts are judged within this list only; names
// already in the folder are not looked up.
std::vector<RenameRow> compute_rename_plan(const std::vector<RenameEntry>& entries,
                                           const MultiRenamePattern& pattern, std::string_view folder) {
    const auto name_mask = compile_mask(pattern.name_mask);
    const auto ext_mask = compile_mask(pattern.ext_mask);
    re2::RE2::Options options;
    options.set_log_errors(false);
    // Tried once here so that all workers agree. An expression that does not compile counts as no
    // search, and masks and case still apply. An empty one is left out because it would match at
    // every position.
    const bool searching = !pattern.search.empty() && re2::RE2(pattern.search, options).ok();
    // Sized in advance, so that the threads write to separate elements without a lock and nothing
    // is moved under them.
    std::vector<RenameRow> rows(entries.size());

    // Rows [from, to): each worker has its own expression (no shared match
    // cache to fight over) and its own buffers.
    auto plan_range = [&](std::size_t from, std::size_t to) {
        std::unique_ptr<re2::RE2> re;
        Replacement rep;
        if (searching) {
            re = std::make_unique<re2::RE2>(pattern.search, options);
            rep = compile_replacement(pattern.replace, *re);
        }
        Scratch s;
        for (std::size_t i = from; i < to; ++i) {
            const std::string& name = entries[i].name;
            const std::size_t dot = name.rfind('.');
            std::string_view stem = name, ext;
            // A dot in first place starts no extension: ".bashrc" is all stem, while "a.tar.gz"
            // splits into "a.tar" and "gz".
            if (dot != std::string::npos && dot != 0) {
                stem = std::string_view(name).substr(0, dot);
                ext = std::string_view(name).substr(dot + 1);
            }
            // `i` is the position in the whole list, so the numbers do not depend on the split
            // into threads: start 10 and step 5 give 20 for the third entry. Unsigned arithmetic
            // wraps where signed overflow would be undefined.
            const auto counter = static_cast<std::int64_t>(
                static_cast<std::uint64_t>(pattern.counter_start) +
                static_cast<std::uint64_t>(pattern.counter_step) * static_cast<std::uint64_t>(i));
            expand_compiled(ext_mask, stem, ext, folder, counter, pattern.counter_digits, entries[i].modified, s);
            // Both expansions write to `s.text`, so the extension has to be moved away before the
            // second one clears it.
            std::swap(s.text, s.replaced);  // the extension waits in `replaced`
            expand_compiled(name_mask, stem, ext, folder, counter, pattern.counter_digits, entries[i].modified, s);
            if (!s.replaced.empty()) {
                s.text += '.';
                s.text += s.replaced;
            }
            // The search sees the name with its extension. `s.replaced` is free again here, as the
            // extension has already been copied.
            if (re && replace_matches(s.text, *re, rep, s.groups, s.replaced)) s.text.swap(s.replaced);
            convert_case(s.text, pattern.case_mode, s.other);
            RenameRow& row = rows[i];
            row.old_name = name;
            // Copied rather than moved, so the buffer keeps its capacity for the next name.
            row.new_name.assign(s.text);
        }
    };
    // Spread over a few threads when the list is long enough to pay for them.
    constexpr std::size_t kPerThread = 4096;
    const std::size_t hw = base::usable_processors();
    // One thread per started 4096 entries, up to 8 and the usable processors: 4096 entries stay on
    // the calling thread and 4097 may use two. An empty list gives 0 and takes the simple path.
    const std::size_t threads = std::min<std::size_t>({hw, 8, (entries.size() + kPerThread - 1) / kPerThread});
    if (threads <= 1) {
        plan_range(0, entries.size());
    } else {
        std::vector<std::thread> workers;
        // Rounded up so that no entry is left over: 10000 entries on 3 threads give 3334, 3334 and
        // 3332. The calling thread takes the first range itself.
        const std::size_t per = (entries.size() + threads - 1) / threads;
        for (std::size_t t = 1; t < threads; ++t)
            workers.emplace_back(plan_range, std::min(entries.size(), t * per),
                                 std::min(entries.size(), (t + 1) * per));
        plan_range(0, std::min(entries.size(), per));
        // The workers refer to locals of this function and fill `rows`, so they must be finished
        // before the rows are read.
        for (auto& w : workers) w.join();
    }
    // Duplicates through one open-addressing table of (hash, first row):
    // a second row with the same name marks both.
    std::size_t size = 16;
    while (size < rows.size() * 2) size <<= 1;
    std::vector<std::uint64_t> hashes(rows.size());
    std::vector<std::uint32_t> table(size, 0);  // row index + 1; 0 empty
    const std::hash<std::string_view> hasher;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& r = rows[i];
        // Set before the duplicate check, which can only add a conflict. Marks go to this row or
        // an earlier one, so this assignment never wipes one out.
        r.conflict = is_unusable_name(r.new_name);
        const std::uint64_t h = hashes[i] = hasher(r.new_name);
        for (std::size_t slot = h & (size - 1);; slot = (slot + 1) & (size - 1)) {
            if (!table[slot]) {
                table[slot] = static_cast<std::uint32_t>(i + 1);
                break;
            }
            const std::size_t j = table[slot] - 1;
            // The stored hash spares most text comparisons. Only the first row of a name sits in
            // the table: with three equal names, the second and third each find the first, so all
            // three are marked.
            if (hashes[j] == h && rows[j].new_name == r.new_name) {
                r.conflict = true;
                rows[j].conflict = true;
                break;
            }
        }
    }
    return rows;
}

}  // namespace zorvik::multirename
