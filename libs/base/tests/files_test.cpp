/*
 * Checks the file helpers against a real file system: error texts, descriptor ownership, temporary
 * folders, atomic replacement, limited reads and path handling. The writing tests look at modes,
 * links and leftover names as well as contents. The last two follow a temporary beside its target:
 * create_temp_beside makes it, publish_temp moves it into place, and remove_stale_temps_beside
 * clears away old ones that were never published.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/temp_dir.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::base;
using zorvik::test_support::read_text;
using zorvik::test_support::TempFolder;

TEST(OsError, TextCarriesTheNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(UniqueFd, CloseSaysHowItWent) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd read_end(p[0]), write_end(p[1]);
    EXPECT_EQ(read_end.close(), 0);
    EXPECT_FALSE(read_end.valid());
    EXPECT_EQ(read_end.close(), 0) << "nothing left to close";
    // A descriptor someone else closed: the failure reaches the caller.
    ASSERT_EQ(::close(p[1]), 0);
    // Nothing may open a descriptor between the two closes: it could take the same number, and
    // this close would then succeed on it.
    EXPECT_EQ(write_end.close(), EBADF);
    // Even a failed close lets go of the number, so a later one cannot hit a descriptor that has
    // reused it.
    EXPECT_FALSE(write_end.valid());
}

TEST(TempDir, PrivateAndRemovedWithItsContents) {
    // Declared outside the block, so the path can still be looked up once `d` is destroyed.
    std::string path;
    {
        auto d = TempDir::create("zorvik-unit-");
        ASSERT_TRUE(d);
        path = d->path();
        EXPECT_NE(path.find("/zorvik-unit-"), std::string::npos);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask leaves out the file type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::mkdir((path + "/sub").c_str(), 0500), 0);  // read-only folder inside
        ASSERT_EQ(::symlink("/etc", (path + "/link").c_str()), 0);
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_EQ(::access("/etc/passwd", F_OK), 0);  // the link was not followed
}

TEST(AtomicReplace, KeepsModeAndReplacesTheFileBehindALink) {
    TempFolder tmp;
    std::string real = tmp.write("real.toml", "old");
    // Differs from the 0644 a new file gets below, so a kept mode can be told from the default.
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    std::string link = tmp.sub("link.toml");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

    ASSERT_TRUE(atomic_replace(link, "new contents"));
    EXPECT_EQ(read_text(real), "new contents");
    struct stat st;
    // lstat looks at the link itself, while stat follows it. Renaming a temporary over the link's
    // own path would leave a regular file here and the old text in `real`.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(atomic_replace(tmp.sub("fresh"), "x"));
    ASSERT_EQ(::stat(tmp.sub("fresh").c_str(), &st), 0);
    // With no earlier file there is no mode to keep, and the result is 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(AtomicReplace, FailureLeavesTheOldFileAndNoLeftovers) {
    TempFolder tmp;
    std::string dir = tmp.mkdir("ro");
    std::string file = tmp.write("ro/config.toml", "keep me");
    // Without write permission on the folder no new name can be made in it, though the file itself
    // stays readable.
    ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
    // Root writes into read-only folders: the write runs in a child that
    // gave that up.
    auto child = zorvik::test_support::run_in_child([&] {
        // The exit code tells which step went wrong: 2 if the privilege could not be given up, 3
        // if the write succeeded, 4 if it failed with another error.
        if (!zorvik::test_support::give_up_file_override()) return 2;
        auto r = atomic_replace(file, "lost?");
        if (r) return 3;
        return r.error() == EACCES ? 0 : 4;
    });
    EXPECT_EQ(child.code, 0) << child.err;
    EXPECT_EQ(read_text(file), "keep me");
    std::size_t names = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            names += std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..";
        ::closedir(d);
    }
    EXPECT_EQ(names, 1u) << "no temporary is left beside the file";
}

TEST(ReadFile, HonoursTheLimit) {
    TempFolder tmp;
    std::string f = tmp.write("f", std::string(100, 'x'));
    // The limit is inclusive: 100 bytes pass at 100. At 99 the read fails as a whole instead of
    // returning the first 99 bytes.
    EXPECT_EQ(read_file(f, 100).value().size(), 100u);
    EXPECT_EQ(read_file(f, 99).error(), EFBIG);
    EXPECT_EQ(read_file(tmp.sub("missing")).error(), ENOENT);
}

TEST(Path, JoinNameParentAndDisplay) {
    EXPECT_EQ(path_join("/a", "b"), "/a/b");
    EXPECT_EQ(path_join("/a/", "b"), "/a/b");
    // An absolute second part replaces the first instead of being appended.
    EXPECT_EQ(path_join("/a", "/abs"), "/abs");
    EXPECT_EQ(path_join("", "b"), "b");
    EXPECT_EQ(path_file_name("/a/b.txt"), "b.txt");
    EXPECT_EQ(path_file_name("/a/b/"), "b");
    // The root and ".." name no entry of their own, so there is no file name; a trailing slash, as
    // above, is just skipped.
    EXPECT_EQ(path_file_name("/"), std::nullopt);
    EXPECT_EQ(path_file_name("/a/.."), std::nullopt);
    EXPECT_EQ(path_parent("/a/b"), "/a");
    EXPECT_EQ(path_parent("/a"), "/");
    EXPECT_EQ(path_parent("a"), "");
    // The stray byte becomes U+FFFD, which is EF BF BD in UTF-8. Different raw names can look the
    // same after this.
    EXPECT_EQ(display_lossy("ok\xff.txt"), "ok\xEF\xBF\xBD.txt");
    // Doubling the backslash keeps a real one apart from the start of an escape, so the raw bytes
    // can be told from the text.
    EXPECT_EQ(escape_raw("a\\b\xff\n~"), "a\\\\b\\xff\\x0a~");
    EXPECT_TRUE(is_valid_utf8("za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87"));
    // These two bytes would decode to "/", which UTF-8 allows only as the single byte 2F. The next
    // three would decode to U+D800.
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
}

TEST(TempBeside, IsPublishedOnlyWhereAllowed) {
    TempFolder tmp;
    // 250 bytes fit the usual 255-byte limit for a name, but not with the temporary's prefix in
    // front.
    const std::string target = tmp.sub(std::string(250, 't'));  // the temporary's name stays short
    // The caller closes made->fd itself; publish_temp is given only the paths.
    auto made = zorvik::base::create_temp_beside(target, 0644);
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(::write(made->fd, "new", 3), 3);
    ::close(made->fd);
    // Named after its target (the end of a name too long to fit whole).
    const std::string name = *zorvik::base::path_file_name(made->path);
    EXPECT_EQ(name.rfind(".zorvik-part-", 0), 0u);
    EXPECT_LE(name.size(), 255u);
    // The 30 bytes are the 13-byte prefix, 16 hex digits and a dash, which leaves room for the
    // last 225 bytes of the target's name.
    EXPECT_TRUE(name.ends_with("-" + std::string(255 - 30, 't'))) << name;
    EXPECT_TRUE(zorvik::base::is_temp_beside_name(name));
    EXPECT_TRUE(zorvik::base::path_file_name(zorvik::base::temp_path_beside(tmp.sub("tree.tar.gz")))
                    ->ends_with("-tree.tar.gz"));
    tmp.write(std::string(250, 't'), "old");
    // With `false` an existing target is refused and the temporary stays, so the call with `true`
    // below can still publish it.
    auto refused = zorvik::base::publish_temp(made->path, target, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EEXIST);
    EXPECT_EQ(read_text(target), "old");
    ASSERT_TRUE(zorvik::base::publish_temp(made->path, target, true));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_NE(::access(made->path.c_str(), F_OK), 0);
}

// Temporaries a killed writer left go when their folder is next used: only
// ours by name, and only once nobody has touched them for a while.
TEST(TempBeside, StaleOnesAreRemoved) {
    TempFolder tmp;
    const std::string old_temp = zorvik::base::temp_path_beside(tmp.sub("a.bin"));
    const std::string young_temp = zorvik::base::temp_path_beside(tmp.sub("b.bin"));
    const std::string name_old = *zorvik::base::path_file_name(old_temp);
    tmp.write(name_old, "partial");
    tmp.write(*zorvik::base::path_file_name(young_temp), "partial");
    // Has the prefix but not the 16 hex digits after it.
    tmp.write(".zorvik-part-not-ours", "x");
    tmp.write("a.bin", "kept");
    // Access time and modification time, in that order, both set an hour back to save the test
    // from waiting.
    const struct timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    // These are as old as the stale temporary, so only their names can save them.
    for (const char* n : {".zorvik-part-not-ours", "a.bin"}) ASSERT_EQ(::utimensat(AT_FDCWD, tmp.sub(n).c_str(), hour_ago, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, old_temp.c_str(), hour_ago, 0), 0);
    zorvik::base::remove_stale_temps_beside(tmp.path());
    EXPECT_NE(::access(old_temp.c_str(), F_OK), 0);
    EXPECT_EQ(::access(young_temp.c_str(), F_OK), 0);
    EXPECT_EQ(::access(tmp.sub(".zorvik-part-not-ours").c_str(), F_OK), 0);
    EXPECT_EQ(::access(tmp.sub("a.bin").c_str(), F_OK), 0);
    // Four digits are too few, and after sixteen only the end or a dash with the target's name may
    // follow, not a bare "x".
    EXPECT_FALSE(zorvik::base::is_temp_beside_name(".zorvik-part-0123"));
    EXPECT_FALSE(zorvik::base::is_temp_beside_name(".zorvik-part-0123456789abcdefx"));
    EXPECT_TRUE(zorvik::base::is_temp_beside_name(".zorvik-part-0123456789abcdef"));
}
