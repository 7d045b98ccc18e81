// Multi-rename: the mask expander and the plan as tables, and the batch on a
// temporary folder with swaps, chains and a failure injected midway.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "multirename/rename_batch.hpp"
#include "multirename/rename_plan.hpp"
#include "vfs/local_vfs.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::multirename;
namespace fs = std::filesystem;

namespace {

// 2024-03-05 14:07:09 UTC
constexpr FileTime kWhen{1709647629, 0};

// The file being renamed is fixed in the loop below, so a row holds just the mask and its
// expansion; the mask is also printed when a row fails.
struct MaskCase {
    const char* mask;
    const char* expected;
};

}  // namespace

// The rows share the stem "holiday", extension "jpg", folder "Photos", counter 7 padded to three
// digits, and the time kWhen.
TEST(RenameMask, EveryTokenOnTheSameFile) {
    // Ranges count from 1 and include both ends: [N2:5] of "holiday" takes characters 2 to 5,
    // "olid". A start of 0 acts as 1, an end past the name is clipped, and a start after the end
    // gives nothing. A number too big for 64 bits is no error: as a start it gives the whole name,
    // as an end nothing. Tokens are case sensitive, and what is not a token, such as [n] or [N3]
    // without a colon, stays as typed.
    const MaskCase cases[] = {
        {"[N]_[C]", "holiday_007"},
        {"[N1:3]", "hol"},
        {"[N4:]", "iday"},
        {"[N:4]", "holi"},
        {"[N2:5]", "olid"},
        {"[N:]", "holiday"},
        {"[N0:2]", "ho"},
        {"[N5:2]", ""},
        {"[N3:99]", "liday"},
        {"[P]-[YMD]", "Photos-20240305"},
        {"[YYYY]-[MM]-[DD] [HH].[mm].[SS]", "2024-03-05 14.07.09"},
        {"[YY]", "24"},
        {"[E]", "jpg"},
        {"[n][N3][X][C3]", "[n][N3][X][C3]"},
        {"[N[N]", "[Nholiday"},
        {"[N99999999999999999999:]", "holiday"},
        {"[N:99999999999999999999]", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expand_rename_mask(c.mask, "holiday", "jpg", "Photos", 7, 3, kWhen), c.expected) << c.mask;
}

TEST(RenameMask, CounterDatesAndTokensInsertedByEarlierSteps) {
    // The sign counts towards the width: -5 in three places is "-05", not "-005".
    EXPECT_EQ(expand_rename_mask("[C]", "s", "", "", -5, 3, std::nullopt), "-05");
    // The width is a minimum, so a longer number is never cut.
    EXPECT_EQ(expand_rename_mask("[C]", "s", "", "", 1234, 2, std::nullopt), "1234");
    EXPECT_EQ(expand_rename_mask("[C]", "s", "", "", 4, 0, std::nullopt), "4");
    // The width is capped, so a huge digit count cannot ask for a name of a billion characters.
    EXPECT_EQ(expand_rename_mask("[C]", "s", "", "", 4, 1u << 30, std::nullopt).size(), kMaxCounterDigits);
    // Without a time a date token expands to nothing, while the literal underscore around it
    // stays.
    EXPECT_EQ(expand_rename_mask("[N]_[YMD]", "holiday", "", "", 1, 1, std::nullopt), "holiday_");
    // Name tokens are filled in before the counter, so a [C] that came from the file's own name is
    // expanded too. In the same way [E] comes before [P] in the next check.
    EXPECT_EQ(expand_rename_mask("[N]", "a[C]b", "", "", 7, 3, std::nullopt), "a007b");
    EXPECT_EQ(expand_rename_mask("[E]", "x", "[P]", "Folder", 1, 1, std::nullopt), "Folder");
    // Text put in by [N] is not searched for [N] again; otherwise a file named "x[N]" would keep
    // growing.
    EXPECT_EQ(expand_rename_mask("[N]", "x[N]", "", "", 1, 1, std::nullopt), "x[N]");
    // Ranges count characters and not bytes: "Ün" is two characters but three bytes in UTF-8, and
    // a byte range would cut the Ü apart.
    EXPECT_EQ(expand_rename_mask("[N1:2]", "Ünïcödé", "", "", 1, 1, std::nullopt), "Ün");
    // Before 1970, in UTC.
    EXPECT_EQ(expand_rename_mask("[YMD][HH]", "x", "", "", 1, 1, FileTime{-1, 0}), "1969123123");
}

// Spaces around a number and a leading plus are accepted. Text that does not parse falls back to
// 1: empty, letters, a doubled sign, a value beyond 64 bits, or a negative digit count, since that
// field is unsigned.
TEST(RenamePattern, NumbersFromTheDialogTexts) {
    struct Case {
        const char *start, *step, *digits;
        std::int64_t s, t;
        std::uint64_t d;
    } cases[] = {
        {"1", "1", "1", 1, 1, 1},       {" 7 ", "-5", "+3", 7, -5, 3}, {"+10", "x", "abc", 10, 1, 1},
        {"", "", "", 1, 1, 1},          {"99999999999999999999", "--1", "-2", 1, 1, 1},
    };
    for (const auto& c : cases) {
        auto p = multirename_spec_from_dialog(" [N] ", "[E]", c.start, c.step, c.digits, "", "", CaseMode::None);
        EXPECT_EQ(p.counter_start, c.s) << c.start;
        EXPECT_EQ(p.counter_step, c.t) << c.step;
        EXPECT_EQ(p.counter_digits, c.d) << c.digits;
        EXPECT_EQ(p.name_mask, " [N] ");  // masks as typed
    }
}

TEST(RenamePlan, NamesCountersReplaceCaseAndConflicts) {
    // Entries built here have no time, so date tokens would come out empty; the dated rows further
    // down are built by hand.
    auto names = [](std::vector<std::string> v) {
        std::vector<RenameEntry> e;
        for (auto& n : v) e.push_back({n, std::nullopt});
        return e;
    };
    // A conflict shows as "!" after the new name, so one list of strings checks both results; a
    // lone "!" is an empty name marked as a conflict.
    auto plan = [&](std::vector<std::string> v, MultiRenamePattern p, std::string folder = "F") {
        std::vector<std::string> out;
        for (auto& r : compute_rename_plan(names(v), p, folder)) out.push_back(r.new_name + (r.conflict ? "!" : ""));
        return out;
    };
    using V = std::vector<std::string>;
    MultiRenamePattern def;
    // The default pattern gives names back unchanged but for "dot.": its extension is empty, and
    // an empty extension is written without a dot.
    EXPECT_EQ(plan({"a.txt", "archive.tar.gz", ".bashrc", "dot.", "plain"}, def),
              (V{"a.txt", "archive.tar.gz", ".bashrc", "dot", "plain"}));
    MultiRenamePattern counter = def;
    counter.name_mask = "file_[C]";
    counter.counter_digits = 3;
    // Row i gets start + i * step, with i from 0. The extension is joined after the counter, and
    // "z", which has none, gets no dot.
    EXPECT_EQ(plan({"x.jpg", "y.jpg", "z"}, counter), (V{"file_001.jpg", "file_002.jpg", "file_003"}));
    counter.counter_start = 10;
    counter.counter_step = -5;
    counter.counter_digits = 1;
    // From 10 in steps of -5 the rows get 10, 5 and 0; zero is an ordinary value here.
    EXPECT_EQ(plan({"a", "b", "c"}, counter), (V{"file_10", "file_5", "file_0"}));
    MultiRenamePattern ext = def;
    ext.ext_mask = "txt";
    EXPECT_EQ(plan({"noext"}, ext), V{"noext.txt"});
    MultiRenamePattern empty = def;
    empty.name_mask = "";
    empty.ext_mask = "";
    EXPECT_EQ(plan({"a"}, empty), V{"!"});
    MultiRenamePattern same = def;
    same.name_mask = "x";
    // Both rows of a clash are marked, not just the later one. "c.md" also gets the stem "x" but
    // keeps its own extension, so the full names differ.
    EXPECT_EQ(plan({"a.txt", "b.txt", "c.md"}, same), (V{"x.txt!", "x.txt!", "x.md"}));
    // Names that are no file name never get renamed to.
    MultiRenamePattern bad = def;
    // The folder name is passed in as free text, which lets [P] carry a slash, a dot name or a NUL
    // byte into the result.
    bad.name_mask = "[P]";
    bad.ext_mask = "";
    EXPECT_EQ(plan({"a"}, bad, "sub/dir"), V{"sub/dir!"});
    EXPECT_EQ(plan({"a"}, bad, ".."), V{"..!"});
    EXPECT_EQ(plan({"a"}, bad, "."), V{".!"});
    // The explicit lengths keep the NUL inside the strings: four bytes go in, and five come out
    // with the "!" mark.
    EXPECT_EQ(plan({"a"}, bad, std::string("n\0ul", 4)), V{std::string("n\0ul!", 5)});

    // Each match is replaced, not just the first. A group name after $ runs as far as it can, so
    // $1x asks for a group "1x" and yields nothing, while ${1}x ends it at the brace. $$ is a
    // literal dollar, and an unfinished reference is kept as text. An empty match counts too: x*
    // matches at the three gaps of "ab" and gives "-a-b-".
    struct Rx {
        const char *search, *replace, *name, *expected;
    } rx[] = {
        {R"((\d+))", "n$1", "a12b3", "an12bn3"},
        {"[", "zz", "a[b", "a[b"},  // not an expression: unchanged
        {"b", "$$", "abc", "a$c"},
        {"(b)", "${1}x", "abc", "abxc"},
        {"(b)", "$1x", "abc", "ac"},  // group "1x" does not exist
        {"(?P<mid>b)", "<$mid>", "abc", "a<b>c"},
        {"(?P<mid>b)", "<${mid}>", "abc", "a<b>c"},
        {"b", "${", "abc", "a${c"},
        {"b", "$", "abc", "a$c"},
        {"x*", "-", "ab", "-a-b-"},
        {"é", "e", "café", "cafe"},
    };
    for (const auto& r : rx) {
        MultiRenamePattern p = def;
        p.search = r.search;
        p.replace = r.replace;
        EXPECT_EQ(plan({r.name}, p), V{r.expected}) << r.search << " / " << r.replace;
    }
    // Title case raises the first letter of a word and leaves the rest, so "aBC" becomes "ABC". A
    // space, hyphen or underscore starts a new word, but the dot before the extension does not.
    // Upper case may lengthen a name, as ß becomes SS.
    struct Cs {
        CaseMode mode;
        const char *name, *expected;
    } cs[] = {
        {CaseMode::TitleAll, "my-file_name x.txt", "My-File_Name X.txt"},
        {CaseMode::TitleFirst, "élan vital", "Élan vital"},
        {CaseMode::Upper, "straße", "STRASSE"},
        {CaseMode::Lower, "ÀB.TXT", "àb.txt"},
        {CaseMode::TitleAll, "aBC", "ABC"},
    };
    for (const auto& c : cs) {
        MultiRenamePattern p = def;
        p.case_mode = c.mode;
        EXPECT_EQ(plan({c.name}, p), V{c.expected}) << c.name;
    }
    // Dates in UTC from the entries' times.
    MultiRenamePattern dated = def;
    dated.name_mask = "[YMD]_[N]";
    // The second entry has no time, so its date is empty and just the mask's underscore is left in
    // front.
    auto rows = compute_rename_plan({{"a.jpg", kWhen}, {"b.jpg", std::nullopt}}, dated, "F");
    EXPECT_EQ(rows[0].new_name, "20240305_a.jpg");
    EXPECT_EQ(rows[1].new_name, "_b.jpg");
}

namespace {

// The local disk, with the n-th rename (from 1) refused.
class FaultyVfs : public zorvik::vfs::Vfs {
public:
    std::shared_ptr<zorvik::vfs::LocalVfs> local = zorvik::vfs::LocalVfs::shared();
    // Zero refuses nothing, because the count is already 1 when the first call is compared with
    // it.
    int fail_at = 0;
    // Counts calls and not successes: a rename the disk refuses, or one that puts a file back,
    // uses up a number too.
    int renames = 0;
    std::string scheme() const override { return "file"; }
    zorvik::vfs::Capabilities capabilities() const override { return {}; }
    zorvik::vfs::VfsResult<std::vector<zorvik::vfs::VfsEntry>> list(const std::string& p) override {
        return local->list(p);
    }
    zorvik::vfs::VfsResult<void> mkdir(const std::string& p) override { return local->mkdir(p); }
    // The injected failure returns before the disk is touched and hits a single call, so a later
    // rename that moves the file back can still succeed.
    zorvik::vfs::VfsResult<void> rename(const std::string& a, const std::string& b) override {
        if (++renames == fail_at)
            return std::unexpected(zorvik::vfs::VfsError(zorvik::vfs::VfsErrorKind::Io, "injected"));
        return local->rename(a, b);
    }
    zorvik::vfs::VfsResult<void> remove(const std::string& p, bool r) override { return local->remove(p, r); }
    zorvik::vfs::VfsResult<void> trash(const std::string& p) override { return local->trash(p); }
    zorvik::vfs::VfsResult<std::string> read(const std::string& p, std::uint64_t cap) override {
        return local->read(p, cap);
    }
    zorvik::vfs::VfsResult<void> write(const std::string& p, std::string d) override {
        return local->write(p, std::move(d));
    }
    zorvik::vfs::VfsResult<zorvik::vfs::VfsEntry> stat(const std::string& p) override {
        return local->stat(p);
    }
};

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that it exists.
std::string slurp(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The listing includes hidden files, so a temporary name left behind would break the comparisons;
// a set makes the order of the listing irrelevant.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace

TEST(RenameBatch, SwapsAndChainsGoThroughTemporaryNames) {
    zorvik::test_support::TempFolder t;
    const std::string d = t.mkdir("d");
    // Each file holds its own original name, so its content later tells which file ended up where.
    for (const char* n : {"x", "y", "a", "b", "keep"}) t.write(std::string("d/") + n, n);
    FaultyVfs v;
    // x and y form a cycle that no order of direct renames can solve. keep, a and b form a chain
    // in which each target is still taken until the next file has moved on.
    auto out = run_multi_rename_batch(
        v, {{d + "/x", d + "/y"}, {d + "/y", d + "/x"}, {d + "/a", d + "/b"}, {d + "/b", d + "/c"},
            {d + "/keep", d + "/a"}});
    EXPECT_TRUE(out.failures.empty());
    // Counts the requested pairs, not the extra renames through temporary names.
    EXPECT_EQ(out.attempted, 5u);
    EXPECT_EQ(names_in(d), (std::set<std::string>{"x", "y", "a", "b", "c"}));
    EXPECT_EQ(slurp(d + "/y"), "x");
    EXPECT_EQ(slurp(d + "/x"), "y");
    EXPECT_EQ(slurp(d + "/b"), "a");
    EXPECT_EQ(slurp(d + "/c"), "b");
    EXPECT_EQ(slurp(d + "/a"), "keep");
}

TEST(RenameBatch, AFailureMidwayLosesNothingAndSaysWhereEachFileIs) {
    zorvik::test_support::TempFolder t;
    const std::string d = t.mkdir("d");
    for (const char* n : {"x", "y", "p", "taken"}) t.write(std::string("d/") + n, n);
    // Renames: x aside, y aside, then p→taken (refused: it exists), then
    // x's temporary name to y is the injected failure: x goes back home,
    // which then keeps y from reaching x, so y goes back home too.
    FaultyVfs v;
    // The refused p counts as the third call, which makes x's second move the fourth.
    v.fail_at = 4;
    auto out = run_multi_rename_batch(v, {{d + "/x", d + "/y"}, {d + "/y", d + "/x"}, {d + "/p", d + "/taken"}});
    ASSERT_EQ(out.failures.size(), 3u);
    // The direct rename is reported before those that went through temporary names, so p comes
    // first although it was last in the request.
    EXPECT_EQ(out.failures[0].from, d + "/p");
    EXPECT_EQ(out.failures[0].now_at, d + "/p");
    EXPECT_EQ(out.failures[1].from, d + "/x");
    EXPECT_EQ(out.failures[1].error, "io: injected");
    // Stranded would mean that the file could not be put back; here now_at is its old path again.
    EXPECT_FALSE(out.failures[1].stranded);
    EXPECT_EQ(out.failures[1].now_at, d + "/x");
    // y fails without an error of its own being injected: its target is occupied again once x is
    // back home.
    EXPECT_EQ(out.failures[2].from, d + "/y");
    EXPECT_EQ(out.failures[2].now_at, d + "/y");
    EXPECT_EQ(names_in(d), (std::set<std::string>{"x", "y", "p", "taken"}));
    EXPECT_EQ(slurp(d + "/x"), "x");
    EXPECT_EQ(slurp(d + "/y"), "y");
    EXPECT_EQ(slurp(d + "/taken"), "taken");
}

// A plan long enough to be built on several threads: counters run on across
// the parts, a duplicate at the two ends is found, and the years strftime
// writes in its own way come out as it writes them.
TEST(RenamePlan, LongListsAndRareYears) {
    std::vector<RenameEntry> entries;
    for (int i = 0; i < 20000; ++i) entries.push_back({"n" + std::to_string(i) + ".txt", kWhen});
    // With both ends named alike, the clash can be found only by comparing names across the whole
    // list.
    entries.front().name = "same.txt";
    entries.back().name = "same.txt";
    MultiRenamePattern p;
    p.name_mask = "[N]";
    p.ext_mask = "[E][C]";
    p.counter_digits = 5;
    // The search runs on the joined name, counter included. "n5.txt" is first "n5.txt00006", then
    // "x5.txt00006", then upper case. For the two "same" rows the second branch swallows the
    // counter as well and leaves group 1 empty, so both become "X" in spite of different counters.
    p.search = R"(^n(\d+)|^same.*)";
    p.replace = "x${1}";
    p.case_mode = CaseMode::Upper;
    auto rows = compute_rename_plan(entries, p, "F");
    ASSERT_EQ(rows.size(), entries.size());
    // Skips the two ends, which hold the clashing names; the counter of row i is i + 1.
    for (std::size_t i = 1; i + 1 < rows.size(); ++i) {
        ASSERT_EQ(rows[i].new_name, "X" + std::to_string(i) + ".TXT" + fmt::format("{:05}", i + 1)) << i;
        ASSERT_FALSE(rows[i].conflict) << i;
        ASSERT_EQ(rows[i].old_name, entries[i].name);
    }
    EXPECT_TRUE(rows.front().conflict);
    EXPECT_TRUE(rows.back().conflict);
    EXPECT_EQ(rows.front().new_name, "X");

    struct YearCase {
        std::int64_t secs;
        const char* expected;
    };
    // The times sit one second either side of a change in the number of year digits. The year is
    // not padded, so 999 gives a seven-digit date and 10000 a nine-digit one, while [YY] stays at
    // the last two digits.
    const YearCase years[] = {
        {-30610224001, "999 99 9991231 23:59:59"},      // 999-12-31
        {-30610224000, "1000 00 10000101 00:00:00"},    // 1000-01-01
        {253402300799, "9999 99 99991231 23:59:59"},    // 9999-12-31
        {253402300800, "10000 00 100000101 00:00:00"},  // 10000-01-01
    };
    for (const auto& y : years)
        EXPECT_EQ(expand_rename_mask("[YYYY] [YY] [YMD] [HH]:[mm]:[SS]", "s", "e", "F", 1, 1, FileTime{y.secs, 0}),
                  y.expected)
            << y.secs;
}
