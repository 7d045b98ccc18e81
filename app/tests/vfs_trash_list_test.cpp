// The trash view's listing over real folders: the home trash and the three
// per-volume trash folders, hostile folders refused, unreadable ones marked.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>

#include "vfs/trash_list.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::vfs {
namespace {

using test_support::TempFolder;

TEST(TrashList, HomeAndEveryVolumeTrashOfTheUser) {
    TempFolder tmp;
    const uid_t me = ::geteuid();
    const std::string id = std::to_string(me);
    const std::string home = tmp.mkdir("home/Trash");
    tmp.write("home/Trash/files/b.txt", "");
    tmp.write("home/Trash/files/.DS_Store", "");
    tmp.write("home/Trash/info/b.txt.trashinfo", "");
    tmp.mkdir("vol/.Trash");
    ::chmod(tmp.sub("vol/.Trash").c_str(), 01777);
    tmp.write("vol/.Trash/" + id + "/files/shared.txt", "");
    tmp.write("vol/.Trash-" + id + "/files/own.txt", "");
    tmp.mkdir("vol/.Trash-" + id + "/files/a-folder");
    tmp.write("vol/.Trashes/" + id + "/mac.txt", "");
    tmp.write("vol/.Trash-99999/files/someone-else.txt", "");

    // The same volume twice, and a mount point without any trash.
    const auto got = list_trash({tmp.sub("vol"), tmp.sub("home"), tmp.sub("vol")}, home, me);
    EXPECT_FALSE(got.denied);
    EXPECT_EQ(got.paths, (std::vector<std::string>{
                             tmp.sub("home/Trash/files/b.txt"),
                             tmp.sub("vol/.Trash/" + id + "/files/shared.txt"),
                             tmp.sub("vol/.Trash-" + id + "/files/a-folder"),
                             tmp.sub("vol/.Trash-" + id + "/files/own.txt"),
                             tmp.sub("vol/.Trashes/" + id + "/mac.txt"),
                         }));
    // Without the home folder's owner no volume is read.
    EXPECT_EQ(list_trash({tmp.sub("vol")}, home, std::nullopt).paths,
              (std::vector<std::string>{tmp.sub("home/Trash/files/b.txt")}));
}

TEST(TrashList, HostileVolumeTrashFoldersAreRefused) {
    TempFolder tmp;
    const uid_t me = ::geteuid();
    const std::string id = std::to_string(me);
    tmp.write("elsewhere/files/secret.txt", "");
    tmp.write("elsewhere/" + id + "/files/secret2.txt", "");
    // A shared .Trash without the sticky bit, a .Trash-uid that is a
    // symbolic link, and a files folder that is a link.
    tmp.write("v1/.Trash/" + id + "/files/not-sticky.txt", "");
    ::chmod(tmp.sub("v1/.Trash").c_str(), 0777);
    tmp.mkdir("v2");
    ASSERT_EQ(::symlink(tmp.sub("elsewhere").c_str(), tmp.sub("v2/.Trash-" + id).c_str()), 0);
    tmp.mkdir("v3/.Trash-" + id);
    ASSERT_EQ(::symlink(tmp.sub("elsewhere/files").c_str(), tmp.sub("v3/.Trash-" + id + "/files").c_str()), 0);
    // A shared .Trash that is a link to a sticky folder.
    tmp.mkdir("sticky");
    ::chmod(tmp.sub("sticky").c_str(), 01777);
    tmp.write("sticky/" + id + "/files/via-link.txt", "");
    tmp.mkdir("v4");
    ASSERT_EQ(::symlink(tmp.sub("sticky").c_str(), tmp.sub("v4/.Trash").c_str()), 0);
    std::vector<std::string> mounts = {tmp.sub("v1"), tmp.sub("v2"), tmp.sub("v3"), tmp.sub("v4")};
    // Someone else's folder under our name (only root can make one).
    if (me == 0) {
        tmp.write("v5/.Trash-0/files/planted.txt", "");
        ASSERT_EQ(::chown(tmp.sub("v5/.Trash-0").c_str(), 65534, 65534), 0);
        mounts.push_back(tmp.sub("v5"));
    }
    const auto got = list_trash(mounts, tmp.sub("no-home/Trash"), me);
    EXPECT_TRUE(got.paths.empty()) << got.paths.front();
    EXPECT_FALSE(got.denied);
}

TEST(TrashList, UnreadableFolderIsMarkedDeniedAndOthersStillListed) {
    TempFolder tmp;
    const std::string id = std::to_string(::geteuid());
    tmp.write("home/Trash/files/kept.txt", "");
    tmp.write("vol/.Trash-" + id + "/files/locked.txt", "");
    ::chmod(tmp.sub("vol/.Trash-" + id + "/files").c_str(), 0);
    const std::string home = tmp.sub("home/Trash");
    const std::string vol = tmp.sub("vol");
    // Root reads anything: the check runs without that override.
    auto r = test_support::run_in_child([&] {
        if (!test_support::give_up_file_override()) return 2;
        const auto got = list_trash({vol}, home, ::geteuid());
        if (!got.denied) return 3;
        if (got.paths != std::vector<std::string>{home + "/files/kept.txt"}) return 4;
        ::chmod((home + "/files").c_str(), 0);
        const auto none = list_trash({vol}, home, ::geteuid());
        return none.denied && none.paths.empty() ? 0 : 5;
    });
    ::chmod(tmp.sub("vol/.Trash-" + id + "/files").c_str(), 0755);
    ::chmod(tmp.sub("home/Trash/files").c_str(), 0755);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
}  // namespace zorvik::vfs

namespace zorvik::vfs {
namespace {

// The running user's view reads every mounted volume, not only the drives
// handed in: an entry trashed on /dev/shm (a tmpfs) is listed.
TEST(TrashList, EveryMountedVolumeIsRead) {
    const char* home = std::getenv("HOME");
    struct stat st;
    ASSERT_TRUE(home && ::stat(home, &st) == 0) << "the test needs a home folder";
    ASSERT_EQ(st.st_uid, ::getuid()) << "the home folder belongs to someone else";
    const std::string trash = "/dev/shm/.Trash-" + std::to_string(st.st_uid);
    const bool made = ::mkdir(trash.c_str(), 0700) == 0;
    ASSERT_TRUE(made || errno == EEXIST);
    ::mkdir((trash + "/files").c_str(), 0700);
    const std::string entry = trash + "/files/zorvik-test-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(entry.c_str(), 0700), 0);
    const TrashListing listing = list_trash({});
    ::rmdir(entry.c_str());
    if (made) {
        ::rmdir((trash + "/files").c_str());
        ::rmdir(trash.c_str());
    }
    EXPECT_NE(std::find(listing.paths.begin(), listing.paths.end(), entry), listing.paths.end());
}

}  // namespace
}  // namespace zorvik::vfs
