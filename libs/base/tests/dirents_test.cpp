#include "zorvik/base/dirents.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "zorvik/base/temp_dir.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::base {
namespace {

// Fills `dir` with `count` files of long names (so that a small read block
// takes many reads) and returns their names.
std::set<std::string> many_files(const TempDir& dir, int count) {
    std::set<std::string> made;
    for (int i = 0; i < count; ++i) {
        const std::string name = "file-" + std::to_string(i) + std::string(40, 'x');
        std::ofstream(dir.path() + "/" + name) << i;
        made.insert(name);
    }
    return made;
}

TEST(Dirents, EveryEntryOnceWithItsTypeAcrossManyReads) {
    auto dir = TempDir::create("dirents");
    ASSERT_TRUE(dir);
    std::set<std::string> made = many_files(*dir, 300);
    ::mkdir((dir->path() + "/sub").c_str(), 0700);
    UniqueFd fd(::open(dir->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // A small block: the folder takes many reads.
    std::vector<char> block(1024);
    std::multiset<std::string> seen;
    unsigned char sub_type = DT_UNKNOWN;
    const auto end = for_each_dirent(fd.get(), block, [&](const char* name, std::size_t len, unsigned char type) {
        seen.emplace(name, len);
        if (std::string(name, len) == "sub") sub_type = type;
        return true;
    });
    EXPECT_EQ(end, DirentsEnd::Done);
    made.insert("sub");
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), made);
    EXPECT_EQ(seen.size(), made.size());  // each once, and never "." or ".."
    EXPECT_TRUE(sub_type == DT_DIR || sub_type == DT_UNKNOWN);

    // The visitor stops the reading.
    UniqueFd again(::open(dir->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int visited = 0;
    EXPECT_EQ(for_each_dirent(again.get(), block, [&](const char*, std::size_t, unsigned char) { return ++visited < 5; }),
              DirentsEnd::Stopped);
    EXPECT_EQ(visited, 5);

    // Not a folder: the read fails.
    UniqueFd file(::open((dir->path() + "/" + *made.begin()).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(for_each_dirent(file.get(), block, [](const char*, std::size_t, unsigned char) { return true; }),
              DirentsEnd::Failed);
}

TEST(Dirents, TheResumableReaderHandsOutEachEntryOnceAcrossCallsAndReads) {
    auto dir = TempDir::create("dirents-reader");
    ASSERT_TRUE(dir);
    const std::set<std::string> made = many_files(*dir, 200);
    UniqueFd fd(::open(dir->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // A block that holds a few entries: the calls cross many reads, and a
    // reader moved between calls goes on where it was.
    DirentReader reader(512);
    std::multiset<std::string> seen;
    for (int i = 0; i < 7; ++i) {
        auto e = reader.next(fd.get());
        ASSERT_TRUE(e);
        seen.emplace(e->name);
    }
    DirentReader moved = std::move(reader);
    while (auto e = moved.next(fd.get())) seen.emplace(e->name);
    EXPECT_EQ(errno, 0);  // the end, not a failure
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), made);
    EXPECT_EQ(seen.size(), made.size());
    EXPECT_FALSE(moved.next(fd.get()));  // and it stays at the end

    UniqueFd file(::open((dir->path() + "/" + *made.begin()).c_str(), O_RDONLY | O_CLOEXEC));
    DirentReader on_file(512);
    EXPECT_FALSE(on_file.next(file.get()));
    EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
}  // namespace zorvik::base
