/*
 * Puts the entries of a listing in order and turns their names, sizes, times and modes into the
 * text of list cells. Sorting never moves entries directly: sort_listing works out a permutation
 * of indexes and applies it once with reorder. Names and extensions go through small records of
 * folded text, sorted on several threads when there are many, while sizes and times use entry_less
 * with a stable sort. Both ways must give the same order, so a change to the rules in compare_key
 * or entry_less has to be repeated in sort_by_folded_names.
 */
#include "app/listing.hpp"

#include <cmath>
#include <ctime>
#include <system_error>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "app/text.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/process.hpp"

namespace zorvik::app {

// A list narrower than kMinListWidth is laid out as if it had that width, so the name column does
// not shrink further.
float name_column_width(float available_width) {
    return std::max(available_width, kMinListWidth) - kFixedColumns;
}

std::pair<std::string, std::string> split_name(std::string_view name, bool is_dir) {
    if (is_dir) return {std::string(name), {}};
    auto dot = name.rfind('.');
    // Only the last dot counts, and a leading one does not: "a.tar.gz" gives "a.tar" and "gz",
    // while ".profile" stays whole with an empty extension.
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

namespace {

// -1, 0 or 1.
int compare_key(SortKey key, const DirSizes& sizes, const EntryView& a, const EntryView& b) {
    auto cmp = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (key) {
        case SortKey::Name: return cmp(lower_utf8(a.name), lower_utf8(b.name));
        case SortKey::Ext: {
            int c = cmp(lower_utf8(split_name(a.name, a.is_dir).second), lower_utf8(split_name(b.name, b.is_dir).second));
            return c ? c : cmp(lower_utf8(a.name), lower_utf8(b.name));
        }
        case SortKey::Size: {
            auto size_of = [&](const EntryView& e) -> std::uint64_t {
                if (!e.is_dir) return e.size;
                auto it = sizes.find(e.name);
                // A folder that has not been measured sorts as size 0.
                return it == sizes.end() ? 0 : it->second;
            };
            return cmp(size_of(a), size_of(b));
        }
        case SortKey::DateTime:
            if (!a.mtime && !b.mtime) return 0;
            // An entry without a time comes before those with one when ascending, and after them
            // when descending.
            if (!a.mtime) return -1;
            if (!b.mtime) return 1;
            return cmp(*a.mtime, *b.mtime);
    }
    return 0;
}

// Below this many records one thread sorts them all.
constexpr std::size_t kParallelSortFrom = 32768;
// The calling thread is one of these, so at most three helpers are started.
constexpr std::size_t kMaxSortThreads = 4;

// std::sort of `v` by `less` (a strict total order), in a large listing in
// parts on several threads, merged after; the result is the same.
template <class T, class Less>
void sort_total(std::vector<T>& v, Less less) {
    const std::size_t hw = base::usable_processors();
    // Each part gets at least kParallelSortFrom records: 65535 records still make one part, 65536
    // make two if there are two processors.
    std::size_t parts = std::min<std::size_t>({hw, kMaxSortThreads, v.size() / kParallelSortFrom});
    if (parts < 2) {
        std::sort(v.begin(), v.end(), less);
        return;
    }
    std::vector<std::size_t> bounds;
    // Part k runs from bounds[k] up to bounds[k + 1]. For 100000 records in 3 parts the bounds are
    // 0, 33333, 66666 and 100000. The parts do not overlap, so the threads need no lock.
    for (std::size_t k = 0; k <= parts; ++k) bounds.push_back(v.size() * k / parts);
    auto sort_part = [&](std::size_t k) {
        std::sort(v.begin() + static_cast<std::ptrdiff_t>(bounds[k]),
                  v.begin() + static_cast<std::ptrdiff_t>(bounds[k + 1]), less);
    };
    std::vector<std::thread> helpers;
    // Part 0 belongs to the calling thread. If a thread cannot be started, this stays at the first
    // part without one, and the loop below sorts from there.
    std::size_t started = 1;
    try {
        for (; started < parts; ++started) helpers.emplace_back(sort_part, started);
    } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): not fatal
        // The parts without a thread are sorted here.
    }
    sort_part(0);
    for (std::size_t k = started; k < parts; ++k) sort_part(k);
    // The merges read across parts, so every helper has to be finished first.
    for (auto& h : helpers) h.join();
    // Neighbouring parts merged until one is left.
    for (std::size_t width = 1; width < parts; width *= 2) {
        // A part without a neighbour waits for a later round. With 3 parts, the first round merges
        // 0 and 1, and the second merges that pair with part 2.
        for (std::size_t k = 0; k + width < parts; k += 2 * width) {
            const auto first = v.begin() + static_cast<std::ptrdiff_t>(bounds[k]);
            const auto middle = v.begin() + static_cast<std::ptrdiff_t>(bounds[k + width]);
            const auto last = v.begin() + static_cast<std::ptrdiff_t>(bounds[std::min(k + 2 * width, parts)]);
            std::inplace_merge(first, middle, last, less);
        }
    }
}

// The records a sort by name or by extension sorts: the entry's index and
// where its folded name (and extension) are, a folder flag in the top bit
// of the index.
struct NameRec {
    std::uint32_t index_dir;
    std::uint32_t name_at, name_len;
};
struct ExtRec : NameRec {
    std::uint32_t ext_at, ext_len;
};
// Takes the top bit of the index, which leaves 31 bits for the entry number.
constexpr std::uint32_t kDirBit = 1u << 31;
// In name_len: the name is the listing's own (it folds to itself).
constexpr std::uint32_t kInList = 1u << 31;

// Puts into `order` the indexes of the entries in name (or extension, then
// name) order, directories first.
template <bool kByExt>
void sort_by_folded_names(const EntryList& entries, bool ascending, std::vector<std::uint32_t>& order) {
    using Rec = std::conditional_t<kByExt, ExtRec, NameRec>;
    const std::size_t n = entries.size();
    std::string text;
    std::vector<Rec> recs(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view name = entries.name(i);
        Rec& r = recs[i];
        const bool dir = entries.is_dir(i);
        r.index_dir = static_cast<std::uint32_t>(i) | (dir ? kDirBit : 0);
        // Offsets are stored, not views, because text may move in memory while it grows.
        r.name_at = static_cast<std::uint32_t>(text.size());
        append_lower_utf8(text, name);
        r.name_len = static_cast<std::uint32_t>(text.size() - r.name_at);
        if (std::string_view(text).substr(r.name_at) == name) {
            // The folded copy equals the name, so it is taken off the end of text again and the
            // record is marked to read from the listing.
            text.resize(r.name_at);
            r.name_at = 0;
            r.name_len = kInList;
        }
        if constexpr (kByExt) {
            r.ext_at = static_cast<std::uint32_t>(text.size());
            append_lower_utf8(text, split_name(name, dir).second);
            r.ext_len = static_cast<std::uint32_t>(text.size() - r.ext_at);
        }
    }
    // Taken only once text has stopped growing; an earlier view could dangle.
    const std::string_view all = text;
    auto folded_name = [&](const Rec& r) {
        return r.name_len == kInList ? entries.name(r.index_dir & ~kDirBit) : all.substr(r.name_at, r.name_len);
    };
    sort_total(recs, [&](const Rec& a, const Rec& b) {
        const bool a_dir = a.index_dir & kDirBit, b_dir = b.index_dir & kDirBit;
        // Decided before the direction is looked at, so folders stay first in descending order
        // too.
        if (a_dir != b_dir) return a_dir;
        int o = 0;
        if constexpr (kByExt) o = all.substr(a.ext_at, a.ext_len).compare(all.substr(b.ext_at, b.ext_len));
        if (o == 0) o = folded_name(a).compare(folded_name(b));
        // Ignores the direction: equal names keep their listing order both ways, and no two
        // records compare equal, as sort_total requires.
        if (o == 0) return a.index_dir < b.index_dir;
        return ascending ? o < 0 : o > 0;
    });
    for (std::size_t i = 0; i < n; ++i) order[i] = recs[i].index_dir & ~kDirBit;
}

}  // namespace

bool entry_less(SortKey key, bool ascending, const DirSizes& dir_sizes, const EntryView& a, const EntryView& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    int o = compare_key(key, dir_sizes, a, b);
    // Equal keys give false in both directions, which a strict ordering needs; negating the
    // ascending result would break the sort.
    return ascending ? o < 0 : o > 0;
}

void sort_listing(EntryList& entries, SortKey key, bool ascending, const DirSizes& dir_sizes) {
    const std::size_t n = entries.size();
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    if (key != SortKey::Name && key != SortKey::Ext) {
        // Entries of equal size or time keep the order they had in the listing.
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return entry_less(key, ascending, dir_sizes, entries[a], entries[b]);
        });
        entries.reorder(order);
        return;
    }
    // The same order as entry_less: the folded texts are computed once,
    // small records are sorted, and ties keep the listing order through the
    // index (so an unstable sort gives the stable result). A name that
    // folds to itself is compared in the listing, not copied.
    if (key == SortKey::Ext)
        sort_by_folded_names<true>(entries, ascending, order);
    else
        sort_by_folded_names<false>(entries, ascending, order);
    entries.reorder(order);
}

std::string format_size(std::uint64_t bytes, bool binary_units, std::uint8_t decimals) {
    static const char* const binary[] = {"B", "kiB", "MiB", "GiB", "TiB", "PiB"};
    static const char* const decimal[] = {"B", "kB", "MB", "GB", "TB", "PB"};
    const char* const* units = binary_units ? binary : decimal;
    const double base = binary_units ? 1024.0 : 1000.0;
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= base) {
        // Larger values stay in the last unit, so the index never leaves the table.
        if (u == 5) break;
        ++u;
        v /= base;
    }
    // Below one unit step the exact count is printed without decimals: 512 gives "512 B", while
    // 1536 in binary units with one decimal gives "1.5 kiB".
    if (u == 0) return fmt::format("{} {}", bytes, units[0]);
    return fmt::format("{:.{}f} {}", v, decimals, units[u]);
}

std::optional<DateTime> system_time_to_datetime(std::int64_t seconds, std::uint32_t nanos) {
    // Days from the civil calendar (proleptic Gregorian), limited to years
    // that a four-digit-or-so date type can hold.
    std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    // The days are rounded down, so the rest is 0 to 86399 also before 1970: second -1 is day -1
    // with 86399 left, 23:59:59.
    std::int64_t rem = seconds - days * 86400;
    constexpr std::int64_t kMaxDays = 2932896;   // 9999-12-31
    constexpr std::int64_t kMinDays = -719528;   // 0000-01-01
    if (days > kMaxDays || days < kMinDays) return std::nullopt;
    // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, and each
    // 400-year era has 146097 days.
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    // Day 0 gives y 1969, mp 10, d 1 and m 1, which becomes 1970-01-01.
    if (m <= 2) ++y;
    return DateTime{y, static_cast<unsigned>(m), static_cast<unsigned>(d), static_cast<unsigned>(rem / 3600),
                    static_cast<unsigned>(rem % 3600 / 60), static_cast<unsigned>(rem % 60), nanos};
}

std::string format_local_time(const FileTime& time, const char* format) {
    // Used only as a range check; the fields themselves come from localtime_r, in local time. A
    // time out of range gives an empty text.
    if (!system_time_to_datetime(time.secs, time.nanos)) return {};
    std::time_t t = static_cast<std::time_t>(time.secs);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return {};
    char buf[128];
    // strftime returns 0 when the text does not fit the buffer, and the result is then empty.
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string date_cell(const std::optional<FileTime>& mtime) {
    if (!mtime) return {};
    return format_local_time(*mtime, "%Y-%m-%d %H:%M");
}

std::string attrs_cell(const EntryView& e) {
    std::string s(10, '-');
    if (e.is_symlink) s[0] = 'l';
    const char letters[] = {'r', 'w', 'x'};
    for (std::size_t who = 0; who < 3; ++who) {
        // Takes the three bits of owner, group and others in turn: mode 0754 gives 7, 5 and 4,
        // shown as "-rwxr-xr--".
        unsigned bits = (e.mode >> (6 - 3 * who)) & 7u;
        for (std::size_t k = 0; k < 3; ++k)
            if (bits & (4u >> k)) s[1 + who * 3 + k] = letters[k];
    }
    return s;
}

std::string fit_name(std::string_view text, float width) {
    // The number of characters that fit, at 8.06 units each after 4 units of margin: width 100
    // gives 11.
    const auto n = static_cast<std::size_t>(std::floor(std::max(width - 4.0f, 0.0f) / 8.06f));
    if (char_count(text) <= n) return std::string(text);
    if (n < 2) return "\u2026";
    // The ellipsis takes one place and the head gets the odd one: 11 places give 5 and 5, 10
    // places give 5 and 4.
    const std::size_t tail = (n - 1) / 2;
    const std::size_t head = n - 1 - tail;
    return first_chars(text, head) + "\u2026" + last_chars(text, tail);
}

std::string utf8_of(char32_t c) { return base::utf8_encode(c); }

}  // namespace zorvik::app
