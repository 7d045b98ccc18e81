// The packed listing: every attribute and every name byte comes back as it
// went in, through reordering and through lists that share their names.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "zorvik/vfs/entry_list.hpp"

using zorvik::vfs::EntryList;
using zorvik::vfs::FileTime;
using zorvik::vfs::VfsEntry;

namespace {

// Entries whose fields take the values packing could lose: no time, a time
// before 1970, the largest nanoseconds and sizes, a mode beyond 16 bits,
// an empty name, a NUL inside a name, bytes that are not UTF-8.
std::vector<VfsEntry> samples() {
    return {
        {"plain.txt", FileTime{1700000000, 5}, 12, 0100644, false, false},
        {"", std::nullopt, 0, 0, false, false},
        {"old", FileTime{-86401, 999999999}, UINT64_MAX, 0xFFFFFFFFu, true, false},
        {std::string("nul\0inside", 10), FileTime{0, 0}, 1, 0120777, true, true},
        {"\xFF\xFE not utf-8 \xC3", FileTime{INT64_MIN, UINT32_MAX}, 7, 0100600, false, true},
        {std::string(300, 'n'), FileTime{INT64_MAX, 1}, 1ull << 40, 040755, true, false},
    };
}

}  // namespace

TEST(EntryList, KeepsEveryFieldAndReordersInPlace) {
    const auto v = samples();
    EntryList list(v);
    ASSERT_EQ(list.size(), v.size());
    EXPECT_EQ(list.to_vector(), v);
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(list.name(i), v[i].name) << i;

    // Two cycles and a fixed point: new[i] = old[order[i]].
    std::vector<std::uint32_t> order = {2, 0, 1, 3, 5, 4};
    const auto want_order = order;
    list.reorder(order);
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(list[i].to_entry(), v[want_order[i]]) << i;

    std::vector<unsigned char> keep = {1, 0, 0, 1, 1, 0};
    list.keep_only(keep);
    EXPECT_EQ(list.to_vector(), (std::vector<VfsEntry>{v[2], v[3], v[5]}));
}

TEST(EntryList, ListsSharingNamesCopyThemBeforeTheyGrow) {
    auto names = std::make_shared<std::string>(std::string("alpha\0beta\0", 11));
    EntryList first(names), second(names);
    first.push_back_at(0, 5, {std::nullopt, 1, 0100644, false, false});
    second.push_back_at(6, 4, {FileTime{3, 4}, 2, 040755, true, false});
    second.push_back_at(0, 5, {});
    EXPECT_EQ(first.name(0), "alpha");
    EXPECT_EQ(second.name(0), "beta");
    EXPECT_THROW(second.push_back_at(8, 4, {}), std::out_of_range);

    // A copy shares the names; adding to either leaves the other as it was.
    EntryList copy = first;
    copy.push_back("gamma", {});
    first.push_back(std::string(40, 'x'), {});
    EXPECT_EQ(*names, std::string("alpha\0beta\0", 11));
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy.name(0), "alpha");
    EXPECT_EQ(copy.name(1), "gamma");
    EXPECT_EQ(first.name(1), std::string(40, 'x'));
    EXPECT_EQ(second.name(1), "alpha");

    // A name too long to pack is refused whole: nothing is cut, nothing added.
    EXPECT_THROW(first.push_back(std::string(std::size_t{1} << 24, 'y'), {}), std::length_error);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(first.name(1), std::string(40, 'x'));
}
