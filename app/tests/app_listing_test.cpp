/*
 * Checks how a panel's entries are ordered and turned into text, and how tab titles are built and
 * shortened. Small builders make entries in memory, so no test reads the disk. The sort tests
 * share one reference: indices stable-sorted with entry_less, compared first with written-out
 * orders and then, in the last test, with what sort_listing makes of the same entries. A change to
 * entry_less therefore shows in the first sort test, and a sort_listing that departs from it shows
 * in the last. One test sets TZ for the date text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "app/listing.hpp"
#include "app/tab_title.hpp"
#include "app/text.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::app;

namespace {
// The mode 0100644 is a regular file with rw-r--r--; the two flags at the end say directory and
// link.
VfsEntry file(std::string name, std::uint64_t size = 0, std::optional<FileTime> t = std::nullopt) {
    return {std::move(name), t, size, 0100644, false, false};
}
VfsEntry dir(std::string name) { return {std::move(name), std::nullopt, 0, 040755, true, false}; }

// The entries in the order of a stable sort by entry_less.
std::vector<VfsEntry> stable_sorted(const std::vector<VfsEntry>& v, SortKey key, bool asc, const DirSizes& sizes) {
    // Indices are sorted instead of entries because entry_less compares items of an EntryList; the
    // list itself must stay as it is while the comparator reads from it.
    const EntryList list(v);
    std::vector<std::size_t> order(v.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return entry_less(key, asc, sizes, list[a], list[b]); });
    std::vector<VfsEntry> out;
    for (std::size_t i : order) out.push_back(v[i]);
    return out;
}

std::vector<std::string> sorted(const std::vector<VfsEntry>& v, SortKey key, bool asc, const DirSizes& sizes = {}) {
    std::vector<std::string> names;
    for (auto& e : stable_sorted(v, key, asc, sizes)) names.push_back(e.name);
    return names;
}

// The one-entry list is a temporary that lives until the call has returned its text.
std::string attrs_of(const VfsEntry& e) { return attrs_cell(EntryList({e})[0]); }
using Names = std::vector<std::string>;
}  // namespace

TEST(Listing, SortOrders) {
    std::vector<VfsEntry> v{file("b.TXT", 5, FileTime{20, 0}), dir("Zeta"), file("a.txt", 9),
                            dir("alpha"), file("\xC3\x89t\xC3\xA9.md", 1, FileTime{10, 5})};
    // Case is folded: by bytes "Zeta" would come before "alpha". "É" starts with byte 0xC3 and so
    // follows the ASCII names.
    EXPECT_EQ(sorted(v, SortKey::Name, true), (Names{"alpha", "Zeta", "a.txt", "b.TXT", "\xC3\x89t\xC3\xA9.md"}));
    // Directories stay on top when descending.
    EXPECT_EQ(sorted(v, SortKey::Name, false), (Names{"Zeta", "alpha", "\xC3\x89t\xC3\xA9.md", "b.TXT", "a.txt"}));
    // Equal extensions fall back to the name.
    EXPECT_EQ(sorted(v, SortKey::Ext, true), (Names{"alpha", "Zeta", "\xC3\x89t\xC3\xA9.md", "a.txt", "b.TXT"}));
    // An uncomputed directory counts as 0.
    EXPECT_EQ(sorted(v, SortKey::Size, true, {{"Zeta", 100}}),
              (Names{"alpha", "Zeta", "\xC3\x89t\xC3\xA9.md", "b.TXT", "a.txt"}));
    // No time first when ascending, last when descending.
    EXPECT_EQ(sorted(v, SortKey::DateTime, true), (Names{"Zeta", "alpha", "a.txt", "\xC3\x89t\xC3\xA9.md", "b.TXT"}));
    // Both directories lack a time and keep their listing order, Zeta before alpha, in both
    // directions: this key does not fall back to the name.
    EXPECT_EQ(sorted(v, SortKey::DateTime, false), (Names{"Zeta", "alpha", "b.TXT", "\xC3\x89t\xC3\xA9.md", "a.txt"}));
}

TEST(Listing, SplitName) {
    using P = std::pair<std::string, std::string>;
    // The last dot splits the name, a leading dot does not, and a directory keeps its whole name
    // even with a dot in it.
    EXPECT_EQ(split_name("a.tar.gz", false), (P{"a.tar", "gz"}));
    EXPECT_EQ(split_name(".bashrc", false), (P{".bashrc", ""}));
    EXPECT_EQ(split_name("README", false), (P{"README", ""}));
    EXPECT_EQ(split_name("src.d", true), (P{"src.d", ""}));
}

TEST(Listing, FormatSize) {
    struct Case {
        std::uint64_t bytes;
        bool binary;
        std::uint8_t decimals;
        const char* text;
    };
    // The units step at 1024 or at 1000, so 1023 stays in bytes in one system and becomes 1.023,
    // shown as 1.0 kB, in the other. Plain bytes get no decimals. PB is the largest unit reached:
    // 10^18 gives 1000.0 PB.
    const Case cases[] = {
        {512, true, 1, "512 B"},          {512, false, 1, "512 B"},
        {1023, true, 1, "1023 B"},        {1023, false, 1, "1.0 kB"},
        {1536, true, 1, "1.5 kiB"},       {1500000, false, 1, "1.5 MB"},
        {1500000, false, 3, "1.500 MB"},  {1ull << 30, true, 0, "1 GiB"},
        {1000000000000000000ull, false, 1, "1000.0 PB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes, c.binary, c.decimals), c.text) << c.bytes;
}

TEST(Listing, Cells) {
    // Flagged as directory and link at once; the link decides the first letter. A plain directory
    // shows "-" there, not "d".
    VfsEntry link_to_dir{"l", std::nullopt, 0, 0120777, true, true};
    EXPECT_EQ(attrs_of(link_to_dir), "lrwxrwxrwx");
    EXPECT_EQ(attrs_of(dir("d")), "-rwxr-xr-x");
    EXPECT_EQ(attrs_of(file("f")), "-rw-r--r--");

    // 140 px fit 16 characters: the first 8 and the last 7 around "…".
    EXPECT_EQ(fit_name("abcdefghijklmnopqrstuvwxyz", 140), "abcdefgh\u2026tuvwxyz");
    EXPECT_EQ(fit_name("short", 140), "short");
    // Too narrow for any character of the name, so the ellipsis stands alone.
    EXPECT_EQ(fit_name("long name", 10), "\u2026");
    EXPECT_EQ(name_column_width(300), 140);
    EXPECT_EQ(name_column_width(1000), 560);

    // The date cell is in local time, so the zone is pinned; tzset makes the C library read the
    // changed variable.
    zorvik::test_support::ScopedEnv tz("TZ", "UTC");
    tzset();
    EXPECT_EQ(date_cell(FileTime{86400 * 365, 0}), "1971-01-01 00:00");
    EXPECT_EQ(date_cell(std::nullopt), "");
}

TEST(Listing, DatesAcrossTheCalendar) {
    EXPECT_EQ(system_time_to_datetime(0, 0), (DateTime{1970, 1, 1, 0, 0, 0, 0}));
    // A second before the epoch must borrow from the day and the year; a division rounding towards
    // zero would land in 1970.
    EXPECT_EQ(system_time_to_datetime(-1, 0), (DateTime{1969, 12, 31, 23, 59, 59, 0}));
    EXPECT_EQ(system_time_to_datetime(951782400, 0), (DateTime{2000, 2, 29, 0, 0, 0, 0}));
    // A year too large for the calendar gives no date instead of a wrapped one.
    EXPECT_EQ(system_time_to_datetime(INT64_MAX, 0), std::nullopt);
}

TEST(Text, LowerCaseAndCounting) {
    EXPECT_EQ(lower_utf8("ABC\xC3\x89\xC5\x81"), "abc\xC3\xA9\xC5\x82");  // ÉŁ -> éł
    // The literal is split because "\xFFB" would be read as one hex escape, B being a hex digit.
    EXPECT_EQ(lower_utf8("A\xFF" "B"), "a\xFF" "b");                       // stray byte kept
    EXPECT_EQ(char_count("\xC5\xBC\xC3\xB3\xC5\x82w"), 4u);
}

TEST(TabTitle, ShortenAndKinds) {
    // Marks whatever went through translation, so the plain titles below prove that paths and
    // archive names do not.
    auto tr = [](std::string_view key) { return std::string("T:") + std::string(key); };
    EXPECT_EQ(tab_title({"trash", "", std::nullopt, "/"}, tr), "T:tab-trash");
    EXPECT_EQ(tab_title({"search", "", std::nullopt, "/"}, tr), "T:tab-search");
    EXPECT_EQ(tab_title({"file", "", std::nullopt, "/home/ann/src"}, tr), "src");
    EXPECT_EQ(tab_title({"file", "", std::nullopt, "/"}, tr), "/");
    EXPECT_EQ(tab_title({"plugin", "", "notes.zip", "/"}, tr), "zip://notes.zip");
    // The scheme is the lower-cased double extension, where split_name would give just "gz"; the
    // name after it keeps its case.
    EXPECT_EQ(nested_title("Backup.TAR.GZ"), "tar.gz://Backup.TAR.GZ");
    EXPECT_EQ(nested_title(".hidden"), ".hidden://.hidden");

    // 28 characters is the longest title left alone.
    std::string exact(28, 'x');
    EXPECT_EQ(shorten_title(exact), exact);
    // A scheme and a 40-character rest: prefix, the path's end and "…" in the middle.
    std::string url = "sftp://" + std::string(30, 'h') + "/dir/file";
    ASSERT_EQ(char_count(url) - 7, 39u);
    auto s = shorten_title(url);
    EXPECT_EQ(char_count(s), 28u);
    EXPECT_TRUE(s.starts_with("sftp://hhhhhhh")) << s;
    EXPECT_TRUE(s.ends_with("/file")) << s;
    EXPECT_NE(s.find("\u2026"), std::string::npos);
    // No room for the path's end: the first 16 and the last 11 characters.
    std::string flat(40, 'a');
    flat += "/" + std::string(30, 'b');
    // 16 + 1 + 11 makes the 28 characters again.
    EXPECT_EQ(shorten_title(flat), std::string(16, 'a') + "\u2026" + std::string(11, 'b'));
}

TEST(Listing, SortListingKeepsTheComparatorsOrder) {
    std::vector<VfsEntry> v;
    // Names that fold to themselves and names that do not, names that are
    // not UTF-8 (a stray byte, a cut sequence) and an empty extension.
    const char* names[] = {"b.TXT", "a.txt", "Zeta", "alpha", "\xC3\x89t\xC3\xA9.md", "same", "Same", "x.tar.gz",
                           ".hidden", "b.txt", "\xFF" "bad.TXT", "caf\xC3", "dot."};
    // The remainders mix directories with files, repeat sizes and leave even entries without a
    // time, so each key meets ties.
    for (int i = 0; i < 13; ++i) {
        VfsEntry e = i % 3 == 0 ? dir(names[i]) : file(names[i], static_cast<std::uint64_t>(i % 4));
        if (i % 2) e.mtime = FileTime{i / 2, 0};
        v.push_back(e);
    }
    auto check = [](const std::vector<VfsEntry>& v, std::initializer_list<SortKey> keys) {
        for (auto key : keys) {
            for (bool asc : {true, false}) {
                // A fresh copy for each run; sorting an already sorted list would start from
                // another tie order.
                EntryList fast(v);
                sort_listing(fast, key, asc, {{"Zeta", 7}});
                EXPECT_TRUE(fast.to_vector() == stable_sorted(v, key, asc, {{"Zeta", 7}}))
                    << static_cast<int>(key) << asc << " of " << v.size();
            }
        }
    };
    check(v, {SortKey::Name, SortKey::Ext, SortKey::Size, SortKey::DateTime});
    // A listing large enough to be sorted in parts on several threads, full
    // of equal names whose ties must keep the listing's order across parts.
    std::vector<VfsEntry> big;
    // 7000 copies of 13 entries make 91000.
    for (int copy = 0; copy < 7000; ++copy)
        for (const auto& e : v) {
            big.push_back(e);
            big.back().size = static_cast<std::uint64_t>(copy);  // tells equal names apart
        }
    check(big, {SortKey::Name, SortKey::Ext});
}
