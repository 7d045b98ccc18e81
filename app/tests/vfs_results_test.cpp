// ResultsVfs (search results and the trash view) and the trash view helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "trash/freedesktop_trash.hpp"
#include "vfs/local_vfs.hpp"
#include "vfs/results_vfs.hpp"
#include "vfs/trash_view.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace {

using zorvik::vfs::Capabilities;
using zorvik::vfs::LocalVfs;
using zorvik::vfs::VfsEntry;
using zorvik::vfs::VfsErrorKind;
using zorvik::test_support::ScopedEnv;
using zorvik::test_support::TempFolder;
using zorvik::vfs::ResultsVfs;

// Keeps the listing order, so comparing the result with a vector checks the order of entries as
// well as their names.
std::vector<std::string> names(const std::vector<VfsEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

// Runs the same checks for both schemes with no stored paths. An empty result set must still list
// its root successfully, as an empty folder and not as an error.
TEST(ResultsVfs, EmptyRootAndFixedAnswers) {
    for (const char* scheme : {"search", "trash"}) {
        ResultsVfs fs({}, scheme);
        EXPECT_EQ(fs.scheme(), scheme);
        EXPECT_EQ(fs.base_url(), "");
        // Search hits are local files: a delete may take them to the trash.
        // What the trash view shows is in the trash already.
        const Capabilities want = std::string(scheme) == "search" ? LocalVfs::shared()->capabilities() : Capabilities{};
        EXPECT_EQ(fs.capabilities(), want);
        EXPECT_EQ(fs.capabilities().can_trash, std::string(scheme) == "search");
        EXPECT_FALSE(fs.plugin_spawn_info());
        EXPECT_EQ(fs.fork_connection(), nullptr);
        auto root = fs.list("/");
        ASSERT_TRUE(root.has_value());
        EXPECT_TRUE(root->empty());
    }
}

TEST(ResultsVfs, RootListsStoredPathsInOrderAndDropsVanishedOnes) {
    TempFolder tmp;
    const std::string b = tmp.write("b.txt", "bbb");
    // This file exists when its path is handed to the constructor and is unlinked before the first
    // listing, so the root has to notice at list time that it has vanished.
    const std::string gone = tmp.write("gone.txt", "x");
    const std::string dir = tmp.mkdir("dir");
    tmp.write("dir/inner", "1");
    const std::string link = tmp.sub("link");
    ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
    // The byte 0xFF can't occur in valid UTF-8. The name must come back from the root listing byte
    // for byte, and the same string must still open the file in the read below.
    const std::string raw = tmp.write("r\xFF", "raw");

    // Sets the bits explicitly so that the expected mode doesn't depend on the umask of the test
    // run.
    ASSERT_EQ(::chmod(b.c_str(), 0640), 0);
    ResultsVfs fs({b, gone, dir, link, raw}, "search");
    ASSERT_EQ(::unlink(gone.c_str()), 0);

    auto root = fs.list("");
    ASSERT_TRUE(root.has_value());
    // Entries at the root carry the full stored path as their name, since hits can come from
    // different folders. Inside a real folder the name is the plain one, as with "inner" below.
    EXPECT_EQ(names(*root), (std::vector<std::string>{b, dir, link, raw}));
    const VfsEntry& file = (*root)[0];
    EXPECT_EQ(file.size, 3u);
    // The hit's own permission bits, for the attributes column.
    EXPECT_EQ(file.mode & 07777, 0640u);
    EXPECT_TRUE(file.mtime.has_value());
    EXPECT_FALSE(file.is_dir);
    EXPECT_TRUE((*root)[1].is_dir);
    // A link to a folder is shown as a link, not as a folder.
    EXPECT_FALSE((*root)[2].is_dir);
    EXPECT_TRUE((*root)[2].is_symlink);

    // Other spellings of the root must give equal entries, not just equal names.
    for (const char* same : {"/", "//", "/.", "/./"}) {
        auto again = fs.list(same);
        ASSERT_TRUE(again.has_value()) << same;
        EXPECT_EQ(*again, *root) << same;
    }

    // Below the root it is the local disk.
    auto inside = fs.list(dir);
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(names(*inside), std::vector<std::string>{"inner"});
    EXPECT_EQ(fs.list(b).error().kind(), VfsErrorKind::NotADirectory);
    EXPECT_EQ(*fs.read(b, 10), "bbb");
    EXPECT_EQ(*fs.read(raw, 10), "raw");
    // The file holds 3 bytes and the limit is 2: read fails instead of returning a shortened
    // result.
    EXPECT_EQ(fs.read(b, 2).error().kind(), VfsErrorKind::TooLarge);
    EXPECT_EQ(fs.stat(b)->size, 3u);
    // Offset 1 of "bbb" leaves two bytes, so asking for 10 gives a short result and no error.
    EXPECT_EQ(*fs.read_range(b, 1, 10), "bb");
}

TEST(ResultsVfs, ChangingOperationsAreRefused) {
    TempFolder tmp;
    const std::string f = tmp.write("keep.txt", "keep");
    ResultsVfs fs({f}, "trash");
    // All five calls run before any result is checked, so the look at the disk afterwards covers
    // their combined effect.
    std::vector<zorvik::vfs::VfsResult<void>> refused;
    refused.push_back(fs.mkdir(tmp.sub("new")));
    refused.push_back(fs.rename(f, tmp.sub("moved")));
    refused.push_back(fs.remove(f, true));
    refused.push_back(fs.trash(f));
    refused.push_back(fs.write(f, "changed"));
    for (const auto& r : refused) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), VfsErrorKind::ReadOnly);
        // The wording is the same for every scheme: this instance was built as "trash" and still
        // reports search results.
        EXPECT_EQ(r.error().text(), "read-only filesystem: search results");
    }
    EXPECT_EQ(zorvik::test_support::read_text(f), "keep");
    // lstat has to fail here, which shows that the refused mkdir left nothing behind.
    struct stat st;
    EXPECT_NE(::lstat(tmp.sub("new").c_str(), &st), 0);

    // These operations fail too, but with an error that names the unsupported call rather than the
    // read-only one above.
    EXPECT_EQ(fs.write_chunk(f, 0, "x").error().detail(), "write_chunk not supported");
    EXPECT_EQ(fs.stat_tree(f).error().detail(), "stat_tree not supported");
    EXPECT_EQ(fs.set_perms(f, 0600).error().detail(), "set_perms not supported");
    EXPECT_EQ(fs.open_read_stream(f).error().detail(), "read stream not supported");
    EXPECT_EQ(fs.upload_local(f, f, 0, 1).error().kind(), VfsErrorKind::SchemeNotImplemented);
}

TEST(TrashView, HomeTrashFollowsXdgDataHome) {
    ScopedEnv home("HOME", "/home/someone");
    {
        ScopedEnv data("XDG_DATA_HOME", "/data/here");
        EXPECT_EQ(zorvik::trash::home_trash_dir(), "/data/here/Trash");
    }
    // An empty XDG_DATA_HOME must act like an absent one and fall back to the folder under HOME.
    // Taken literally, the empty value would give "/Trash".
    for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv data("XDG_DATA_HOME", value);
        EXPECT_EQ(zorvik::trash::home_trash_dir(), "/home/someone/.local/share/Trash");
    }
}

// A plain string sort would put "/a-b" before "/a/b", because '-' (0x2d) is less than '/' (0x2f).
// Compared by component, "a" comes before "a-b", so "/a" is followed directly by everything
// beneath it. Upper case sorts first, as in byte order.
TEST(TrashView, SortPathsByComponents) {
    std::vector<std::string> paths = {"/a-b", "/a/b", "/a", "/b/c", "/a/b/c", "/A"};
    zorvik::vfs::sort_paths(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{"/A", "/a", "/a/b", "/a/b/c", "/a-b", "/b/c"}));
}

}  // namespace
