// Folder comparison: every verdict in both modes, byte order of names, a
// name listed twice, folders left out, and the direction cycle of each kind.
#include <gtest/gtest.h>

#include "compare/compare_dirs.hpp"

using namespace zorvik::compare;

namespace {

// Checks how two listings are joined by name into rows, each with a kind and a proposed direction,
// and how clicks step that direction. The helper e builds one listing entry and takes the size
// before the time, the reverse of the order in SyncEntry. Entries go straight into compare_dirs or
// first through collect_sync_entries, which drops folders; the kind found there then decides both
// default_direction and the cycle of next_direction.
SyncEntry e(std::string name, std::uint64_t size, std::optional<FileTime> t) { return {std::move(name), t, size}; }

}  // namespace

TEST(CompareDirs, EveryVerdictInBothModes) {
    // t100n5 differs from t100 only in the second part of the time, so a comparison of the first
    // part alone would miss it.
    const FileTime t100{100, 0}, t100n5{100, 5}, t200{200, 0};
    struct Case {
        SyncEntry l, r;
        // The kinds expected for the same pair in each of the two modes.
        CompareKind name_size, name_size_time;
    } cases[] = {
        {e("a", 1, t100), e("a", 1, t200), CompareKind::Same, CompareKind::RightNewer},
        {e("a", 1, t100n5), e("a", 1, t100), CompareKind::Same, CompareKind::LeftNewer},
        {e("a", 1, t100), e("a", 2, t100), CompareKind::Differs, CompareKind::Differs},
        {e("a", 1, t100), e("a", 1, std::nullopt), CompareKind::Same, CompareKind::Differs},
        {e("a", 1, std::nullopt), e("a", 1, std::nullopt), CompareKind::Same, CompareKind::Same},
        {e("a", 1, t100), e("a", 1, t100), CompareKind::Same, CompareKind::Same},
        {e("a", 3, t200), e("a", 1, t100), CompareKind::Differs, CompareKind::LeftNewer},
    };
    // NameSize ignores times. With times, the newer side is settled before sizes count: sizes 3
    // and 1 at times 200 and 100 give LeftNewer, not Differs. A time missing on one side gives
    // Differs even for equal sizes, while missing on both gives Same.
    for (const auto& c : cases) {
        auto ns = compare_dirs({c.l}, {c.r}, CompareMode::NameSize);
        auto nst = compare_dirs({c.l}, {c.r}, CompareMode::NameSizeTime);
        ASSERT_EQ(ns.size(), 1u);
        EXPECT_EQ(ns[0].kind, c.name_size);
        EXPECT_EQ(nst[0].kind, c.name_size_time);
        EXPECT_EQ(nst[0].direction, default_direction(c.name_size_time));
        EXPECT_EQ(nst[0].left, c.l);
        EXPECT_EQ(nst[0].right, c.r);
    }
    EXPECT_EQ(default_direction(CompareKind::LeftNewer), SyncDirection::ToRight);
    EXPECT_EQ(default_direction(CompareKind::RightNewer), SyncDirection::ToLeft);
    // Neither side is known to be newer, so no copy is proposed.
    EXPECT_EQ(default_direction(CompareKind::Differs), SyncDirection::Skip);
}

TEST(CompareDirs, OneSidedNamesByteOrderAndRepeats) {
    EXPECT_TRUE(compare_dirs({}, {}, CompareMode::NameSizeTime).empty());
    // Five entries give four rows because b.txt is repeated on the left. Names differing in case
    // stay apart, and capitals sort first.
    auto rows = compare_dirs({e("readme", 1, {}), e("b.txt", 1, {}), e("b.txt", 7, {})},
                             {e("Readme", 1, {}), e("B.txt", 0, {})}, CompareMode::NameSize);
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "Readme", "b.txt", "readme"}));
    EXPECT_EQ(rows[0].kind, CompareKind::RightOnly);
    EXPECT_EQ(rows[0].direction, SyncDirection::ToLeft);
    EXPECT_EQ(rows[2].kind, CompareKind::LeftOnly);
    EXPECT_EQ(rows[2].left->size, 7u);  // the later of two equal names
    EXPECT_EQ(rows[3].direction, SyncDirection::ToRight);

    // Folders are not compared: a folder named like a file leaves it one-sided.
    std::vector<zorvik::vfs::VfsEntry> listing = {{"x", std::nullopt, 0, 040755, true, false},
                                                         {"y", FileTime{5, 0}, 3, 0100644, false, false}};
    // Only y is kept, so the file x on the right below finds no partner and becomes RightOnly.
    auto side = collect_sync_entries(listing);
    ASSERT_EQ(side.size(), 1u);
    EXPECT_EQ(side[0], e("y", 3, FileTime{5, 0}));
    auto one = compare_dirs(side, {e("x", 1, {})}, CompareMode::NameSizeTime);
    EXPECT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0].kind, CompareKind::RightOnly);
}

TEST(CompareDirs, DirectionCycles) {
    using D = SyncDirection;
    auto cycle = [](CompareKind k, D start, int clicks) {
        std::vector<D> seen;
        D d = start;
        // The assignment inside push_back stores the new direction and also moves on from it; the
        // start itself is not recorded.
        for (int i = 0; i < clicks; ++i) seen.push_back(d = next_direction(k, d));
        return seen;
    };
    EXPECT_EQ(cycle(CompareKind::LeftOnly, D::ToRight, 3), (std::vector<D>{D::Skip, D::ToRight, D::Skip}));
    EXPECT_EQ(cycle(CompareKind::RightOnly, D::ToLeft, 2), (std::vector<D>{D::Skip, D::ToLeft}));
    // A pair present on both sides can go either way, so its cycle has three steps; a one-sided
    // name only switches between its copy direction and Skip.
    EXPECT_EQ(cycle(CompareKind::Same, D::Skip, 3), (std::vector<D>{D::ToRight, D::ToLeft, D::Skip}));
    // A direction outside the kind's list becomes the list's second entry.
    EXPECT_EQ(next_direction(CompareKind::LeftOnly, D::ToLeft), D::Skip);
}
