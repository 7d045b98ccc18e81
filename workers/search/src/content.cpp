#include "content.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "panic.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/text_scan/text_scan.hpp"

namespace zorvik::search {

namespace {

constexpr std::size_t kReadBuffer = 256u << 10;
// Memory of one compiled expression: its program and the matching state the
// engine caches between lines.
constexpr std::int64_t kRegexMemory = 16 << 20;
constexpr std::size_t kMaxGroupDepth = 250;

// How common a byte is in source-like text; the finder looks for the
// needle's least common byte.
const std::array<unsigned char, 256>& byte_rank() {
    static const std::array<unsigned char, 256> table = [] {
        std::array<unsigned char, 256> t{};
        for (int b = 0; b < 256; ++b) t[b] = b >= 0x80 ? 40 : 20;
        const char* lower = "etaoinsrhldcumfpgwybvkxjqz";
        for (int i = 0; lower[i]; ++i) {
            t[static_cast<unsigned char>(lower[i])] = static_cast<unsigned char>(230 - 4 * i);
            t[static_cast<unsigned char>(lower[i] - 32)] = static_cast<unsigned char>(110 - 2 * i);
        }
        for (int d = '0'; d <= '9'; ++d) t[d] = 120;
        for (unsigned char c : std::string_view("_();.,=\"*/-:{}<>[]&'#+!|%")) t[c] = 140;
        t[' '] = 255;
        t['\n'] = 250;
        t['\t'] = 200;
        return t;
    }();
    return table;
}

inline bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A to Z become a to z; every other byte stays. Sixteen bytes at a time.
inline void fold_ascii(char* dst, const char* src, std::size_t n) {
    std::size_t i = 0;
#ifdef __SSE2__
    const __m128i shift = _mm_set1_epi8(static_cast<char>(128 - 'A'));
    const __m128i limit = _mm_set1_epi8(static_cast<char>(-128 + 26));
    const __m128i bit = _mm_set1_epi8(0x20);
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        // Capitals land in [-128, -103] after the shift, below everything else.
        __m128i upper = _mm_cmplt_epi8(_mm_add_epi8(v, shift), limit);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(v, _mm_and_si128(upper, bit)));
    }
#endif
    for (; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        dst[i] = static_cast<char>(c | ((static_cast<unsigned char>(c - 'A') < 26u) ? 0x20 : 0));
    }
}

std::string folded(std::string s) {
    fold_ascii(s.data(), s.data(), s.size());
    return s;
}

// read(2) retried on EINTR; -1 on any other failure.
ssize_t read_some(int fd, char* buf, std::size_t n) {
    while (true) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// --- required literals of a regular expression ---------------------------

char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + len > s.size()) len = 1;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

// True when matching `c` without regard to case means no more than the
// ASCII fold of the prefilter: its case-insensitive closure is the
// character itself or an ASCII letter pair.
bool fold_safe(char32_t c) {
    static const std::array<bool, 128> ascii = [] {
        std::array<bool, 128> t{};
        for (char32_t a = 0; a < 128; ++a) {
            icu::UnicodeSet set(static_cast<UChar32>(a), static_cast<UChar32>(a));
            set.closeOver(USET_CASE_INSENSITIVE);
            bool ok = true;
            for (int32_t r = 0; r < set.getRangeCount(); ++r) {
                if (set.getRangeEnd(r) >= 128) ok = false;
            }
            t[a] = ok;
        }
        return t;
    }();
    if (c < 128) return ascii[c];
    icu::UnicodeSet set(static_cast<UChar32>(c), static_cast<UChar32>(c));
    set.closeOver(USET_CASE_INSENSITIVE);
    set.removeAllStrings();
    return set.size() == 1;
}

// "(?" followed by option letters, or "(*" verbs: inline settings that
// change how literals match.
bool opens_settings(std::string_view p, std::size_t i) {
    if (i + 1 >= p.size()) return false;
    if (p[i + 1] == '*') return true;
    if (p[i + 1] != '?' || i + 2 >= p.size()) return false;
    return std::string_view("imnsxJUa-^").find(p[i + 2]) != std::string_view::npos;
}

// Index after the class that starts at `i` ("["), or npos.
std::size_t skip_class(std::string_view p, std::size_t i) {
    std::size_t j = i + 1;
    if (j < p.size() && p[j] == '^') ++j;
    if (j < p.size() && p[j] == ']') ++j;
    while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') {
            j += 2;
            continue;
        }
        if (p[j] == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
            auto close = p.find(std::string{p[j + 1], ']'}, j + 2);
            if (close == std::string_view::npos) return std::string_view::npos;
            j = close + 2;
            continue;
        }
        ++j;
    }
    return j < p.size() ? j + 1 : std::string_view::npos;
}

// Index after the group that starts at `i` ("("), or npos; `bail` is set
// for inline settings or quoting inside.
std::size_t skip_group(std::string_view p, std::size_t i, bool& bail) {
    std::size_t depth = 0;
    for (std::size_t j = i; j < p.size();) {
        char c = p[j];
        if (c == '\\') {
            if (j + 1 < p.size() && p[j + 1] == 'Q') bail = true;
            j += 2;
        } else if (c == '[') {
            j = skip_class(p, j);
            if (j == std::string_view::npos) return j;
        } else if (c == '(') {
            if (opens_settings(p, j)) bail = true;
            ++depth;
            ++j;
        } else if (c == ')') {
            ++j;
            if (--depth == 0) return j;
        } else {
            ++j;
        }
    }
    return std::string_view::npos;
}

// Index after an escape whose letter or digit is at i+1.
std::size_t skip_escape(std::string_view p, std::size_t i) {
    std::size_t j = i + 1;
    char d = p[j++];
    auto skip_bracketed = [&](char open, char close) {
        if (j < p.size() && p[j] == open) {
            auto e = p.find(close, j + 1);
            j = e == std::string_view::npos ? p.size() : e + 1;
            return true;
        }
        return false;
    };
    auto skip_any_bracket = [&] {
        return skip_bracketed('{', '}') || skip_bracketed('<', '>') || skip_bracketed('\'', '\'');
    };
    switch (d) {
        case 'x':
            if (!skip_bracketed('{', '}')) {
                for (int k = 0; k < 2 && j < p.size() && std::isxdigit(static_cast<unsigned char>(p[j])); ++k) ++j;
            }
            break;
        case 'o':
        case 'N': skip_bracketed('{', '}'); break;
        case 'p':
        case 'P':
            if (!skip_bracketed('{', '}') && j < p.size()) ++j;
            break;
        case 'k': skip_any_bracket(); break;
        case 'g':
            if (!skip_any_bracket()) {
                if (j < p.size() && (p[j] == '-' || p[j] == '+')) ++j;
                while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) ++j;
            }
            break;
        case 'c':
            if (j < p.size()) ++j;
            break;
        default:
            if (std::isdigit(static_cast<unsigned char>(d))) {
                while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) ++j;
            }
    }
    return j;
}

// Length of a counted quantifier "{n}", "{n,}", "{n,m}" at `i`, else 0.
std::size_t counted_quantifier(std::string_view p, std::size_t i) {
    std::size_t j = i + 1;
    std::size_t digits = 0;
    while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) ++j, ++digits;
    if (digits == 0) return 0;
    if (j < p.size() && p[j] == ',') {
        ++j;
        while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) ++j;
    }
    if (j < p.size() && p[j] == '}') return j + 1 - i;
    return 0;
}

// True when running `pattern` over many lines at once (with "^" at every
// line start) finds a match wherever matching line by line would: nothing in
// it looks at the end of the text or around a line end in a way that more
// text after the line could undo.
bool safe_across_lines(std::string_view p) {
    for (std::size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '\\') {
            if (i + 1 < p.size() && std::string_view("AzZGBQ").find(p[i + 1]) != std::string_view::npos) return false;
            ++i;
        } else if (c == '$') {
            return false;
        } else if (c == '(' && i + 1 < p.size() && (p[i + 1] == '*' || (p[i + 1] == '?' && i + 2 < p.size() &&
                                                                         p[i + 2] != ':'))) {
            return false;  // lookarounds, conditionals, inline settings, verbs
        } else if (c == '[') {
            std::size_t j = skip_class(p, i);
            if (j == std::string_view::npos) return false;
            i = j - 1;
        }
    }
    return true;
}

// How deeply the groups of `p` nest (classes, escapes and quoted text hold
// no groups).
std::size_t group_depth(std::string_view p) {
    std::size_t depth = 0, deepest = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '\\') {
            if (i + 1 < p.size() && p[i + 1] == 'Q') {
                auto end = p.find("\\E", i + 2);
                if (end == std::string_view::npos) break;
                i = end + 1;
            } else {
                ++i;
            }
        } else if (c == '[') {
            std::size_t j = skip_class(p, i);
            if (j == std::string_view::npos) break;
            i = j - 1;
        } else if (c == '(') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ')' && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

std::string required_literal(std::string_view p, bool caseless, bool utf) {
    std::vector<std::string> runs;
    std::string run;
    std::vector<std::size_t> starts;  // byte offset of each character of `run`
    bool last_in_run = false;
    auto end_run = [&] {
        if (!run.empty()) runs.push_back(run);
        run.clear();
        starts.clear();
        last_in_run = false;
    };
    auto add_char = [&](std::string_view bytes, char32_t cp) {
        // Byte mode folds the Latin-1 letters too, which the prefilter's
        // ASCII fold does not.
        if (caseless && (utf ? !fold_safe(cp) : cp >= 0x80)) {
            end_run();
            return;
        }
        starts.push_back(run.size());
        run.append(bytes);
        last_in_run = true;
    };
    auto quantified = [&](bool may_be_absent) {
        if (last_in_run && may_be_absent) {
            run.resize(starts.back());
            starts.pop_back();
        }
        end_run();
    };
    auto skip_modifier = [&](std::size_t& i) {
        if (i < p.size() && (p[i] == '?' || p[i] == '+')) ++i;
    };

    std::size_t i = 0;
    while (i < p.size()) {
        char c = p[i];
        switch (c) {
            case '(': {
                if (opens_settings(p, i)) return {};
                bool bail = false;
                end_run();
                i = skip_group(p, i, bail);
                if (bail || i == std::string_view::npos) return {};
                break;
            }
            case '[':
                end_run();
                i = skip_class(p, i);
                if (i == std::string_view::npos) return {};
                break;
            case '.':
            case '^':
            case '$':
                end_run();
                ++i;
                break;
            case '|':
            case ')': return {};
            case '*':
            case '?':
                quantified(true);
                ++i;
                skip_modifier(i);
                break;
            case '+':
                quantified(false);
                ++i;
                skip_modifier(i);
                break;
            case '{': {
                std::size_t q = counted_quantifier(p, i);
                if (q) {
                    quantified(true);
                    i += q;
                    skip_modifier(i);
                } else {
                    add_char("{", '{');
                    ++i;
                }
                break;
            }
            case '\\': {
                if (i + 1 >= p.size()) return {};
                unsigned char d = static_cast<unsigned char>(p[i + 1]);
                if (d == 'Q') return {};
                if (std::isalnum(d)) {
                    end_run();
                    i = skip_escape(p, i);
                } else {
                    std::size_t len;
                    char32_t cp = decode_utf8(p, i + 1, len);
                    add_char(p.substr(i + 1, len), cp);
                    i += 1 + len;
                }
                break;
            }
            default: {
                std::size_t len;
                char32_t cp = decode_utf8(p, i, len);
                add_char(p.substr(i, len), cp);
                i += len;
            }
        }
    }
    end_run();
    std::string best;
    for (auto& r : runs) {
        if (r.size() > best.size()) best = std::move(r);
    }
    return best;
}

// --- the literal finder ----------------------------------------------------

LiteralFinder::LiteralFinder(std::string needle) : needle_(std::move(needle)) {
    const auto& rank = byte_rank();
    for (std::size_t i = 1; i < needle_.size(); ++i) {
        if (rank[static_cast<unsigned char>(needle_[i])] < rank[static_cast<unsigned char>(needle_[rare_])]) rare_ = i;
    }
}

std::size_t LiteralFinder::find(const char* hay, std::size_t n, std::size_t from) const {
    const std::size_t m = needle_.size();
    if (m == 0 || from > n || n - from < m) return std::string_view::npos;
    if (m == 1) {
        const void* p = std::memchr(hay + from, needle_[0], n - from);
        return p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay) : std::string_view::npos;
    }
    const char rare = needle_[rare_];
    const char* cur = hay + from + rare_;
    const char* limit = hay + n - (m - 1 - rare_);  // last possible rare-byte position + 1
    std::size_t misses = 0;
    while (cur < limit) {
        const char* q = static_cast<const char*>(std::memchr(cur, rare, static_cast<std::size_t>(limit - cur)));
        if (!q) return std::string_view::npos;
        const char* start = q - rare_;
        if (std::memcmp(start, needle_.data(), m) == 0) return static_cast<std::size_t>(start - hay);
        cur = q + 1;
        // A rare byte that turns out common: let the library's search take over.
        ++misses;
        if (misses > 64 && static_cast<std::size_t>(cur - hay) > misses * 16) {
            std::size_t at = static_cast<std::size_t>(cur - hay) - rare_;
            const void* r = ::memmem(hay + at, n - at, needle_.data(), m);
            return r ? static_cast<std::size_t>(static_cast<const char*>(r) - hay) : std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

// --- the matcher -------------------------------------------------------------

namespace {

// A read buffer whose new room is not cleared when it grows, so that room
// kept for a long line costs memory only as reads fill it.
class ReadBuffer {
public:
    char* data() { return data_.get(); }
    std::size_t size() const { return size_; }
    // Room for at least `n` bytes; the first `keep` bytes stay.
    void grow(std::size_t n, std::size_t keep = 0) {
        if (n <= size_) return;
        auto bigger = std::make_unique_for_overwrite<char[]>(n);
        if (keep > 0) std::memcpy(bigger.get(), data_.get(), keep);
        data_ = std::move(bigger);
        size_ = n;
    }
    // Gives back room beyond `n` bytes; the contents are dropped.
    void trim(std::size_t n) {
        if (size_ <= n) return;
        data_ = std::make_unique_for_overwrite<char[]>(n);
        size_ = n;
    }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

}  // namespace

struct ContentMatcher::Impl {
    SearchMode mode = SearchMode::Literal;
    bool negative = false;

    // Literal.
    LiteralFinder finder;
    bool fold = false;
    bool whole_word = false;
    bool ends_with_lf = false;
    bool impossible = false;  // a line feed inside the needle: no line can hold it

    // Regex.
    std::unique_ptr<re2::RE2> re;
    // The same expression with "^" at every line start, run over a whole
    // buffer to find the lines worth matching one by one.
    std::unique_ptr<re2::RE2> scan_re;
    LiteralFinder prefilter;
    bool have_prefilter = false;
    bool prefilter_fold = false;

    // Hex.
    LiteralFinder hex;

    ReadBuffer buf;
    std::vector<char> fold_buf;

    // The file being read: where it ends, and how much of it was read.
    FileEnd end;
    std::uint64_t read_total = 0;

    // One read into buf[len, cap); false when it fails. `eof` is set at the
    // end of the file: a read of nothing, or one that reached the end that
    // the walk told of.
    bool fill(int fd, std::size_t& len, std::size_t cap, bool& eof) {
        ssize_t r = read_some(fd, buf.data() + len, cap - len);
        if (r < 0) return false;
        std::size_t got = static_cast<std::size_t>(r);
        len += got;
        read_total += got;
        if (got == 0 || (end.short_read_is_end && len < cap) || (end.size && read_total >= *end.size)) eof = true;
        return true;
    }

    const char* folded_region(const char* data, std::size_t n) {
        if (fold_buf.size() < n) fold_buf.resize(std::max(n, fold_buf.size() * 2));
        fold_ascii(fold_buf.data(), data, n);
        return fold_buf.data();
    }

    // The engine runs in time linear in the line and has no match limit
    // that could turn a match into a miss.
    bool regex_matches(const char* s, std::size_t n) {
        return re2::RE2::PartialMatch(re2::StringPiece(s, n), *re);
    }

    // End of the first matching line among the whole lines of
    // buf[0, region), or npos.
    std::size_t search_region(const char* data, std::size_t region) {
        if (mode == SearchMode::Literal) {
            if (impossible) return std::string_view::npos;
            const char* hay = fold ? folded_region(data, region) : data;
            const std::size_t m = finder.needle().size();
            std::size_t pos = 0;
            while (true) {
                std::size_t p = finder.find(hay, region, pos);
                if (p == std::string_view::npos) return p;
                bool ok = true;
                if (whole_word) {
                    if (p > 0 && is_word_byte(static_cast<unsigned char>(hay[p - 1]))) ok = false;
                    std::size_t e = p + m;
                    if (ok && !ends_with_lf && e < region && is_word_byte(static_cast<unsigned char>(hay[e]))) ok = false;
                }
                if (ok) {
                    const void* nl = std::memchr(hay + p, '\n', region - p);
                    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - hay) + 1 : region;
                }
                pos = p + 1;
            }
        }
        // Regex.
        if (have_prefilter) {
            const char* hay = prefilter_fold ? folded_region(data, region) : data;
            std::size_t pos = 0, floor = 0;
            while (true) {
                std::size_t p = prefilter.find(hay, region, pos);
                if (p == std::string_view::npos) return p;
                const void* before = p > floor ? ::memrchr(data + floor, '\n', p - floor) : nullptr;
                std::size_t ls = before ? static_cast<std::size_t>(static_cast<const char*>(before) - data) + 1 : floor;
                const void* nl = std::memchr(data + p, '\n', region - p);
                std::size_t le = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1 : region;
                if (regex_matches(data + ls, le - ls)) return le;
                pos = floor = le;
            }
        }
        std::size_t ls = 0;
        if (scan_re) {
            const re2::StringPiece text(data, region);
            re2::StringPiece found;
            while (ls < region) {
                if (!scan_re->Match(text, ls, region, re2::RE2::UNANCHORED, &found, 1)) {
                    return std::string_view::npos;
                }
                std::size_t at = static_cast<std::size_t>(found.data() - data);
                if (at >= region) return std::string_view::npos;
                const void* before = at > ls ? ::memrchr(data + ls, '\n', at - ls) : nullptr;
                std::size_t start = before ? static_cast<std::size_t>(static_cast<const char*>(before) - data) + 1 : ls;
                const void* nl = std::memchr(data + at, '\n', region - at);
                std::size_t le = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1 : region;
                if (regex_matches(data + start, le - start)) return le;
                ls = le;
            }
            return std::string_view::npos;
        }
        for (; ls < region;) {
            const void* nl = std::memchr(data + ls, '\n', region - ls);
            std::size_t le = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1 : region;
            if (regex_matches(data + ls, le - ls)) return le;
            ls = le;
        }
        return std::string_view::npos;
    }

    ScanOutcome scan_lines(int fd) {
        buf.grow(kReadBuffer);
        std::size_t len = 0;
        bool eof = false;
        while (len < kNulWindow && !eof) {
            if (!fill(fd, len, buf.size(), eof)) return ScanOutcome::Unreadable;
        }
        if (std::memchr(buf.data(), 0, std::min(len, kNulWindow))) return ScanOutcome::NonText;
        std::uint64_t base = 0;  // file offset of buf[0]
        while (true) {
            std::size_t region = len;
            if (!eof) {
                const void* last = ::memrchr(buf.data(), '\n', len);
                region = last ? static_cast<std::size_t>(static_cast<const char*>(last) - buf.data()) + 1 : 0;
            }
            if (region > 0) {
                std::size_t le = search_region(buf.data(), region);
                if (le != std::string_view::npos) {
                    if (base + le > kLineLimit) return ScanOutcome::TooLarge;
                    return negative ? ScanOutcome::NoHit : ScanOutcome::Hit;
                }
                if (base + region > kLineLimit) return ScanOutcome::TooLarge;
            }
            if (eof) return negative ? ScanOutcome::Hit : ScanOutcome::NoHit;
            std::memmove(buf.data(), buf.data() + region, len - region);
            base += region;
            len -= region;
            if (len == buf.size()) {
                // One line fills the buffer: it ends past the limit, or it
                // gets room up to the limit and one byte beyond, which tells.
                if (base + len > kLineLimit) return ScanOutcome::TooLarge;
                buf.grow(kLineLimit + 1, len);
            }
            if (!fill(fd, len, buf.size(), eof)) return ScanOutcome::Unreadable;
        }
    }

    ScanOutcome scan_hex(int fd) {
        const std::size_t m = hex.needle().size();
        const std::size_t overlap = m - 1;
        std::size_t window = std::max(kHexWindow, 2 * m);
        buf.grow(window);
        window = buf.size();
        std::size_t len = 0;
        bool eof = false;
        while (!eof) {
            // Only the new bytes and the kept overlap can hold a new occurrence.
            std::size_t from = len > overlap ? len - overlap : 0;
            std::size_t before = len;
            if (!fill(fd, len, window, eof)) return ScanOutcome::Unreadable;
            if (len == before) break;
            if (len > window) panic("hex window overrun");
            if (hex.find(buf.data(), len, from) != std::string_view::npos) return ScanOutcome::Hit;
            if (len >= overlap && window - len < std::max<std::size_t>(kNulWindow, m)) {
                std::memmove(buf.data(), buf.data() + len - overlap, overlap);
                len = overlap;
            }
        }
        return ScanOutcome::NoHit;
    }
};

ContentMatcher::ContentMatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ContentMatcher::ContentMatcher(ContentMatcher&&) noexcept = default;
ContentMatcher& ContentMatcher::operator=(ContentMatcher&&) noexcept = default;
ContentMatcher::~ContentMatcher() = default;

std::expected<ContentMatcher, std::string> ContentMatcher::compile(const ContentQuery& q) {
    auto impl = std::make_unique<Impl>();
    impl->mode = q.mode;
    switch (q.mode) {
        case SearchMode::Literal: {
            if (q.query.empty()) return std::unexpected(std::string("literal query is empty"));
            impl->negative = q.negative;
            impl->fold = !q.case_sensitive;
            impl->whole_word = q.whole_word;
            std::string needle = impl->fold ? folded(q.query) : q.query;
            auto lf = needle.find('\n');
            impl->impossible = lf != std::string::npos && lf + 1 != needle.size();
            impl->ends_with_lf = needle.back() == '\n';
            impl->finder = LiteralFinder(std::move(needle));
            break;
        }
        case SearchMode::Regex: {
            if (q.query.empty()) return std::unexpected(std::string("regex query is empty"));
            impl->negative = q.negative;
            // Whole words: ASCII word boundaries, classes and case folding,
            // which is byte mode without Unicode.
            bool utf = !q.whole_word;
            std::string body = q.query;
            // A leading "(?-u)" turns Unicode off for the whole expression.
            if (body.rfind("(?-u)", 0) == 0) {
                utf = false;
                body.erase(0, 5);
            }
            if (group_depth(body) > kMaxGroupDepth) {
                return std::unexpected(fmt::format("invalid regex: groups nested more than {} deep", kMaxGroupDepth));
            }
            std::string pattern = q.whole_word ? "\\b(?:" + body + ")\\b" : body;
            re2::RE2::Options options;
            // Byte mode reads the pattern and the text as Latin-1: every byte
            // is a character of its own, so that invalid UTF-8 can match too.
            options.set_encoding(utf ? re2::RE2::Options::EncodingUTF8 : re2::RE2::Options::EncodingLatin1);
            options.set_case_sensitive(q.case_sensitive);
            options.set_max_mem(kRegexMemory);
            options.set_never_capture(true);
            options.set_log_errors(false);
            impl->re = std::make_unique<re2::RE2>(pattern, options);
            if (!impl->re->ok()) {
                // The fault as in the user's own text, not in the whole-word wrapping.
                std::string why = impl->re->error();
                if (q.whole_word) {
                    re2::RE2 alone(body, options);
                    if (!alone.ok()) why = alone.error();
                }
                return std::unexpected(fmt::format("invalid regex: {}", why));
            }
            std::string lit = required_literal(body, !q.case_sensitive, utf);
            if (lit.empty() && safe_across_lines(body)) {
                auto scan = std::make_unique<re2::RE2>("(?m)" + pattern, options);
                if (scan->ok()) impl->scan_re = std::move(scan);
            }
            if (!lit.empty()) {
                impl->have_prefilter = true;
                impl->prefilter_fold = !q.case_sensitive;
                impl->prefilter = LiteralFinder(impl->prefilter_fold ? folded(lit) : lit);
            }
            break;
        }
        case SearchMode::Hex: {
            auto bytes = text_scan::parse_hex_query(q.query);
            if (!bytes) return std::unexpected(std::string("hex query must be an even-length [0-9a-fA-F] sequence"));
            impl->hex = LiteralFinder(std::move(*bytes));
            break;
        }
    }
    return ContentMatcher(std::move(impl));
}

ScanOutcome ContentMatcher::scan_fd(int fd, FileEnd end) {
    impl_->end = end;
    impl_->read_total = 0;
    ScanOutcome out = impl_->mode == SearchMode::Hex ? impl_->scan_hex(fd) : impl_->scan_lines(fd);
    // Room taken for one long line is not kept for the files after it.
    impl_->buf.trim(std::max(kReadBuffer, kHexWindow));
    if (impl_->fold_buf.size() > kHexWindow) impl_->fold_buf = {};
    return out;
}

ScanOutcome ContentMatcher::scan_file(const std::string& path, bool follow) { return scan_at(-1, path.c_str(), follow); }

ScanOutcome ContentMatcher::scan_at(int dirfd, const char* name, bool follow, FileEnd end) {
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (!follow) flags |= O_NOFOLLOW;
    const base::UniqueFd fd(dirfd >= 0 ? ::openat(dirfd, name, flags) : ::open(name, flags));
    if (!fd) return ScanOutcome::Unreadable;
    return scan_fd(fd.get(), end);
}

}  // namespace zorvik::search
