// LocalVfs and its blocking routines on real temporary folders.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "vfs/local_ops.hpp"
#include "vfs/local_vfs.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/test_support/capture_log.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace {

using zorvik::vfs::Capabilities;
using zorvik::vfs::TreeStats;
using zorvik::vfs::VfsEntry;
using zorvik::vfs::VfsErrorKind;
using zorvik::test_support::read_text;
using zorvik::test_support::TempFolder;
using zorvik::vfs::LocalVfs;

// Because lstat looks at the entry itself, a dangling link counts as existing. Every lstat
// failure, whatever its cause, reads as absent.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Names are compared byte for byte, so non-UTF-8 names can be looked up too. The pointer leads
// into the caller's vector and is valid only while that vector lives unchanged; null means no
// entry has the name.
const VfsEntry* find(const std::vector<VfsEntry>& entries, const std::string& name) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const VfsEntry& e) { return e.name == name; });
    return it == entries.end() ? nullptr : &*it;
}

// GoogleTest builds a new fixture for each test, so no test sees files left by another. Members
// are destroyed in reverse order: fs goes before the folder it worked on.
class LocalVfsTest : public ::testing::Test {
protected:
    TempFolder tmp;
    LocalVfs fs;
};

TEST_F(LocalVfsTest, FixedAnswers) {
    // Flags not set below keep their defaults, and the whole structs are compared, so turning on a
    // further capability means extending this list.
    Capabilities want;
    want.can_write = want.can_trash = want.unix_perms = want.can_mkdir = true;
    want.can_write_chunk = want.can_read_range = want.can_stat_tree = true;
    EXPECT_EQ(fs.capabilities(), want);
    EXPECT_EQ(fs.capabilities(), LocalVfs::shared()->capabilities());
    EXPECT_EQ(fs.scheme(), "file");
    EXPECT_EQ(fs.base_url(), "");
    EXPECT_FALSE(fs.plugin_spawn_info());
    EXPECT_EQ(fs.fork_connection(), nullptr);

    // Operations the local disk does not offer keep the interface's answers.
    struct Case {
        // Each of these calls yields a VfsResult<void>, which lets one table hold them. They run
        // while the array is being initialised; the loop afterwards only inspects the stored
        // results.
        zorvik::vfs::VfsResult<void> got;
        const char* text;
    };
    const std::string f = tmp.write("f", "x");
    const Case cases[] = {
        {fs.pack("/a.zip", {}, 0, "", 0, false, nullptr), "pack not supported"},
        {fs.add_local({}, nullptr), "add_local not supported"},
        {fs.unlock("pw"), "unlock not supported"},
        {fs.upload_local(f, "/x", 0, 1), "local transfer not supported"},
        {fs.download_local(f, "/x", 0, 1), "local transfer not supported"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.got.has_value()) << c.text;
        EXPECT_EQ(c.got.error().kind(), VfsErrorKind::SchemeNotImplemented);
        EXPECT_EQ(c.got.error().detail(), c.text);
    }
    EXPECT_EQ(fs.open_read_stream(f).error().detail(), "read stream not supported");
    EXPECT_EQ(fs.read_stream_next(1).error().detail(), "read stream not supported");
    // Closing succeeds although no stream can have been opened, unlike opening and reading, which
    // report an error.
    EXPECT_TRUE(fs.close_read_stream(1).has_value());
}

TEST_F(LocalVfsTest, ListRefusesWhatIsNotADirectory) {
    const std::string file = tmp.write("plain.txt", "hi");
    // A regular file and a path with nothing behind it must give the same kind of error; the
    // missing one is not reported as Io here.
    for (const std::string& path : {file, tmp.sub("missing")}) {
        auto got = fs.list(path);
        ASSERT_FALSE(got.has_value()) << path;
        EXPECT_EQ(got.error().kind(), VfsErrorKind::NotADirectory);
        EXPECT_EQ(got.error().text(), "not a directory: " + path);
    }
}

TEST_F(LocalVfsTest, ListOfUnreadableDirectoryIsIo) {
    const std::string dir = tmp.mkdir("locked");
    ::chmod(dir.c_str(), 0);
    // Root reads every folder: the listing runs in a child that gave that up.
    auto r = zorvik::test_support::run_in_child([&] {
        // The exit code tells the parent which step went wrong: 2 for privileges not given up, 3
        // for a listing that succeeded, 4 for the wrong error kind. The error text travels over
        // stderr, where the parent looks for the system's message.
        if (!zorvik::test_support::give_up_file_override()) return 2;
        auto got = fs.list(dir);
        if (got.has_value()) return 3;
        std::fprintf(stderr, "%s\n", got.error().text().c_str());
        return got.error().kind() == VfsErrorKind::Io ? 0 : 4;
    });
    ::chmod(dir.c_str(), 0700);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

TEST_F(LocalVfsTest, ListReportsOwnMetadataAndFollowsLinksOnlyForIsDir) {
    const std::string dir = tmp.mkdir("d");
    tmp.mkdir("d/sub");
    tmp.write("d/file", "12345");
    ASSERT_EQ(::symlink("sub", (dir + "/to_dir").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir + "/dangling").c_str()), 0);
    // A FIFO has to be described from its metadata alone: opening one for reading would normally
    // block until a writer appears.
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);

    auto got = fs.list(dir);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_EQ(got->size(), 5u);  // "." and ".." never appear

    struct Want {
        const char* name;
        bool is_dir, is_symlink;
        unsigned type;
        std::uint64_t size;
    };
    // A link's size is the length of its target text: 3 for "sub", 7 for "nowhere". Only is_dir
    // looks through the link, so to_dir is a folder while its mode still says S_IFLNK, and
    // dangling, with nothing to reach, is not a folder.
    const Want wants[] = {
        {"sub", true, false, S_IFDIR, 0},       {"file", false, false, S_IFREG, 5},
        {"to_dir", true, true, S_IFLNK, 3},     {"dangling", false, true, S_IFLNK, 7},
        {"fifo", false, false, S_IFIFO, 0},
    };
    for (const auto& w : wants) {
        const VfsEntry* e = find(*got, w.name);
        ASSERT_NE(e, nullptr) << w.name;
        EXPECT_EQ(e->is_dir, w.is_dir) << w.name;
        EXPECT_EQ(e->is_symlink, w.is_symlink) << w.name;
        EXPECT_EQ(e->mode & S_IFMT, w.type) << w.name;
        // The size of a folder itself depends on the filesystem, so the 0 in the table for "sub"
        // is not compared.
        if (w.type != S_IFDIR) {
            EXPECT_EQ(e->size, w.size) << w.name;
        }
        EXPECT_TRUE(e->mtime.has_value()) << w.name;
    }
}

// A folder large enough to be examined on several threads answers what the
// serial routine answers, entry for entry, in the folder's own order.
TEST_F(LocalVfsTest, LargeFolderListsAsTheSerialRoutineDoes) {
    const std::string dir = tmp.mkdir("big");
    for (int i = 0; i < 12000; ++i) {
        // Every 97th name ends in a byte that is not UTF-8, 124 names in all, so odd names are
        // spread through the whole listing. The contents cycle through lengths 0 to 12, which
        // makes attributes attached to the wrong name likely to show.
        const std::string name = dir + "/f" + std::to_string(i) + (i % 97 == 0 ? "\xFF" : "");
        FILE* f = std::fopen(name.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(std::string(static_cast<std::size_t>(i % 13), 'x').c_str(), f);
        std::fclose(f);
    }
    tmp.mkdir("big/sub");
    ASSERT_EQ(::symlink("sub", (dir + "/to_dir").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir + "/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    auto got = fs.list(dir);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    auto serial = zorvik::vfs::local_list(dir);
    ASSERT_TRUE(serial.has_value());
    // 12000 files plus sub, to_dir, dangling and fifo.
    ASSERT_EQ(got->size(), 12004u);
    EXPECT_TRUE(*got == *serial);
    const VfsEntry* link = find(*got, "to_dir");
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->is_dir && link->is_symlink);
    // 25 is not a multiple of 97, so the name has no odd byte at its end, and 25 % 13 gives 12
    // bytes of content.
    const VfsEntry* f = find(*got, "f25");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, 12u);
}

// The listing in two steps: the names carry the types a panel sorts by (a
// link to a folder is a folder) and nothing else; the second step answers
// what the one-step listing answers. A non-UTF-8 name is warned of once.
TEST_F(LocalVfsTest, NamesFirstThenTheWholeListing) {
    const std::string dir = tmp.mkdir("two");
    for (int i = 0; i < 9000; ++i)
        tmp.write("two/f" + std::to_string(i), std::string(static_cast<std::size_t>(i % 7), 'x'));
    tmp.mkdir("two/sub");
    tmp.write("two/odd\xFF", "1");
    ASSERT_EQ(::symlink("sub", (dir + "/to_dir").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir + "/dangling").c_str()), 0);

    zorvik::test_support::CaptureLog log;
    auto first = fs.list_names_first(dir);
    ASSERT_TRUE(first.has_value());
    // 9000 numbered files plus sub, the odd name and the two links.
    ASSERT_EQ(first->names.size(), 9004u);
    // The vector is kept in a local because find() returns pointers into it; searching a temporary
    // would leave them dangling.
    const auto names = first->names.to_vector();
    struct Want {
        const char* name;
        bool is_dir, is_symlink;
    };
    for (const Want& w : {Want{"sub", true, false}, Want{"to_dir", true, true}, Want{"dangling", false, true},
                          Want{"f6", false, false}}) {
        const VfsEntry* e = find(names, w.name);
        ASSERT_NE(e, nullptr) << w.name;
        EXPECT_EQ(e->is_dir, w.is_dir) << w.name;
        EXPECT_EQ(e->is_symlink, w.is_symlink) << w.name;
        // The file f6 really holds 6 bytes, so a size of 0 here shows that the first step does not
        // fill in attributes. Its true size is checked after the second step.
        EXPECT_EQ(e->size, 0u) << w.name;
        EXPECT_FALSE(e->mtime.has_value()) << w.name;
    }
    auto whole = first->attributes();
    ASSERT_TRUE(whole.has_value()) << whole.error().text();
    auto one_step = fs.list(dir);
    ASSERT_TRUE(one_step.has_value());
    const auto examined = whole->to_vector();
    EXPECT_TRUE(examined == *one_step);
    ASSERT_NE(find(examined, "f6"), nullptr);
    EXPECT_EQ(find(examined, "f6")->size, 6u);
    // Taken after both ways of listing have run, so the count covers the names, attributes() and
    // list(). A total of two leaves no room for a further warning from attributes().
    const auto records = log.records();
    const auto warnings = std::count_if(records.begin(), records.end(), [](const auto& r) {
        return r.message == "non-UTF-8 entry name; rendering lossily";
    });
    EXPECT_EQ(warnings, 2);  // once by the names, once by the one-step listing

    EXPECT_FALSE(fs.list_names_first(dir + "/f1").has_value());  // not a folder: list() tells why
    EXPECT_FALSE(fs.list_names_first(dir + "/missing").has_value());
}

// A name is its raw bytes: the file "a\xFF" is listed under those bytes and
// every operation on that name reaches it, not the file whose name is the
// lossy rendering "a\uFFFD" that lies beside it.
TEST_F(LocalVfsTest, NonUtf8NamesAreTheirRawBytesEndToEnd) {
    const std::string dir = tmp.mkdir("raw");
    const std::string raw = dir + "/a\xFF";
    // EF BF BD is the UTF-8 encoding of U+FFFD, so showing the raw name lossily yields exactly the
    // name of this second file. An operation that used the display form would hit the twin, and
    // the differing contents would reveal it.
    const std::string lossy = dir + "/a\xEF\xBF\xBD";
    tmp.write("raw/a\xFF", "raw bytes");
    tmp.write("raw/a\xEF\xBF\xBD", "lossy twin");

    zorvik::test_support::CaptureLog log;
    auto listed = fs.list(dir);
    ASSERT_TRUE(listed.has_value());
    ASSERT_NE(find(*listed, "a\xFF"), nullptr);
    ASSERT_NE(find(*listed, "a\xEF\xBF\xBD"), nullptr);
    int warnings = 0;
    for (const auto& r : log.records()) {
        if (r.message != "non-UTF-8 entry name; rendering lossily") continue;
        ++warnings;
        EXPECT_EQ(r.level, zorvik::log::Level::Warn);
        EXPECT_EQ(r.target, "zorvik::vfs::local");
        // The field holds readable escape text, five characters with a real backslash, and not the
        // byte FF itself.
        EXPECT_EQ(r.field("raw"), "a\\xff");
        EXPECT_EQ(r.field("display"), "a\xEF\xBF\xBD");
    }
    // Two files are listed but one warning is expected: the twin's name is valid UTF-8 and needs
    // no replacement.
    EXPECT_EQ(warnings, 1);

    EXPECT_EQ(*fs.read(raw, 100), "raw bytes");
    EXPECT_EQ(fs.stat(raw)->name, "a\xFF");
    // A copy as the engine makes it: ranges read, chunks written.
    const std::string copy = dir + "/c\xFE";
    // The nine bytes are split at offset 4 into "raw " and "bytes". The chunk at offset 0 has to
    // come first because it creates the file; the second range asks for 100 bytes and gets the 5
    // that remain.
    ASSERT_TRUE(fs.write_chunk(copy, 0, *fs.read_range(raw, 0, 4)).has_value());
    ASSERT_TRUE(fs.write_chunk(copy, 4, *fs.read_range(raw, 4, 100)).has_value());
    EXPECT_EQ(read_text(copy), "raw bytes");
    ASSERT_TRUE(fs.rename(raw, dir + "/b\xFE").has_value());
    EXPECT_EQ(read_text(dir + "/b\xFE"), "raw bytes");
    ASSERT_TRUE(fs.remove(dir + "/b\xFE", false).has_value());
    EXPECT_FALSE(exists(dir + "/b\xFE"));
    // Copying, renaming and removing the raw name must all have left the twin alone.
    EXPECT_EQ(read_text(lossy), "lossy twin");
}

TEST_F(LocalVfsTest, ReadHonoursTheCap) {
    const std::string f101 = tmp.write("f101", std::string(101, 'x'));
    const std::string f100 = tmp.write("f100", std::string(100, 'y'));
    auto big = fs.read(f101, 100);
    // The cap is inclusive: 101 bytes against a cap of 100 is refused, with both numbers in the
    // error, while the file of exactly 100 bytes is read whole.
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().kind(), VfsErrorKind::TooLarge);
    EXPECT_EQ(big.error().size(), 101u);
    EXPECT_EQ(big.error().cap(), 100u);
    EXPECT_EQ(big.error().text(), "file too large: 101 bytes (cap 100)");
    EXPECT_EQ(*fs.read(f100, 100), std::string(100, 'y'));
    EXPECT_EQ(fs.read(tmp.sub("missing"), 100).error().kind(), VfsErrorKind::Io);

    // Files that report no size (as in /proc) are read to their end, and
    // the cap still holds for what they turn out to hold.
    auto status = fs.read("/proc/self/status", 1 << 20);
    ASSERT_TRUE(status.has_value());
    // The rest of this file varies with the process, so only the label it opens with is compared.
    EXPECT_EQ(status->rfind("Name:", 0), 0u);
    EXPECT_EQ(fs.read("/proc/self/status", 10).error().kind(), VfsErrorKind::TooLarge);
    EXPECT_EQ(fs.read_range("/proc/self/status", 0, 5).value_or(""), "Name:");
}

TEST_F(LocalVfsTest, ReadRangeStopsAtTheEnd) {
    const std::string f = tmp.write("ten", "0123456789");
    struct Case {
        std::uint64_t offset, length;
        const char* want;
    };
    // A range is cut at the end of the ten bytes: offset 8 with a 4 MiB length gives the last two.
    // Starting at the end, or beyond it at 50, is an empty success and not an error, so a reader
    // can take an empty answer as the end.
    const Case cases[] = {
        {0, 4, "0123"}, {8, 4u << 20, "89"}, {10, 4u << 20, ""}, {50, 4, ""}, {3, 0, ""},
    };
    for (const auto& c : cases) {
        auto got = fs.read_range(f, c.offset, c.length);
        ASSERT_TRUE(got.has_value()) << c.offset;
        EXPECT_EQ(*got, c.want) << c.offset << "+" << c.length;
    }
    EXPECT_EQ(fs.read_range(tmp.sub("missing"), 0, 1).error().kind(), VfsErrorKind::Io);
}

// A huge length must not reserve memory the file does not have: the answer
// is the file's bytes, not an allocation failure.
TEST_F(LocalVfsTest, ReadRangeReservesOnlyWhatExists) {
    const std::string f = tmp.write("small", "abcdef");
    auto got = fs.read_range(f, 2, std::uint64_t{1} << 62);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, "cdef");
    // The text alone would not show an oversized buffer, so the capacity is bounded as well.
    EXPECT_LE(got->capacity(), 4096u);
    // This length is 2^64 - 1, more than a signed 64-bit file offset can express, so it also
    // covers a conversion that would turn it negative.
    auto all = fs.read_range(f, 0, std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(all.has_value()) << all.error().text();
    EXPECT_EQ(*all, "abcdef");
}

TEST_F(LocalVfsTest, WriteAndWriteChunk) {
    const std::string f = tmp.sub("w");
    ASSERT_TRUE(fs.write(f, "hello world").has_value());
    EXPECT_EQ(read_text(f), "hello world");
    // A shorter text over a longer one must leave "hi" and not "hillo world": write() replaces the
    // whole content.
    ASSERT_TRUE(fs.write(f, "hi").has_value());
    EXPECT_EQ(read_text(f), "hi");

    const std::string missing = tmp.sub("chunk-missing");
    // A chunk at a non-zero offset continues a file that must already exist. Creating it here
    // would leave a file with a 4 MiB hole in front of the data.
    auto late = fs.write_chunk(missing, 4u << 20, "x");
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind(), VfsErrorKind::Io);
    EXPECT_FALSE(exists(missing));

    const std::string longer = tmp.write("longer", "0123456789");
    // Offset 0 starts the file afresh: the result is "ab" and not "ab23456789". The next chunk
    // then extends it at offset 2, so chunks sent out of order would lose data to a late first
    // one.
    ASSERT_TRUE(fs.write_chunk(longer, 0, "ab").has_value());
    EXPECT_EQ(read_text(longer), "ab");
    ASSERT_TRUE(fs.write_chunk(longer, 2, "cd").has_value());
    EXPECT_EQ(read_text(longer), "abcd");

    // The umask can be read only by setting it, so the second call puts the old value back at
    // once. With a mask of 022 the expected mode is 0644.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST_F(LocalVfsTest, MkdirMakesOneLevel) {
    const std::string d = tmp.sub("new");
    ASSERT_TRUE(fs.mkdir(d).has_value());
    EXPECT_TRUE(fs.stat(d)->is_dir);
    EXPECT_EQ(fs.mkdir(d).error().text(), "io: " + zorvik::base::os_error_text(EEXIST));
    // The parent "no" does not exist, and mkdir() reports that instead of making both levels.
    EXPECT_EQ(fs.mkdir(tmp.sub("no/parent")).error().os_error(), ENOENT);
}

TEST_F(LocalVfsTest, RenameNeverReplacesATarget) {
    const std::string a = tmp.write("a", "A");
    const std::string b = tmp.write("b", "B");
    auto got = fs.rename(a, b);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), VfsErrorKind::AlreadyExists);
    EXPECT_EQ(got.error().text(), "target already exists: " + b);
    EXPECT_EQ(read_text(a), "A");
    EXPECT_EQ(read_text(b), "B");

    // A dangling link at the target is a target too (a test by following
    // the link would miss it and let the rename replace it).
    const std::string link = tmp.sub("link");
    ASSERT_EQ(::symlink("nowhere", link.c_str()), 0);
    EXPECT_EQ(fs.rename(a, link).error().kind(), VfsErrorKind::AlreadyExists);
    // stat() describes the link itself, so this shows that the refused rename left the link in
    // place.
    EXPECT_TRUE(fs.stat(link)->is_symlink);
    EXPECT_EQ(read_text(a), "A");

    // Only a caller that asks for it replaces the target.
    ASSERT_TRUE(zorvik::vfs::local_rename(a, b, zorvik::vfs::RenameMode::Overwrite).has_value());
    EXPECT_EQ(read_text(b), "A");
    EXPECT_FALSE(exists(a));

    ASSERT_TRUE(fs.rename(b, tmp.sub("c")).has_value());
    EXPECT_EQ(read_text(tmp.sub("c")), "A");
    // With the source gone and the target free, the failure is a plain Io error and not
    // AlreadyExists.
    EXPECT_EQ(fs.rename(tmp.sub("gone"), tmp.sub("d")).error().kind(), VfsErrorKind::Io);
}

TEST_F(LocalVfsTest, RemoveNeverFollowsLinks) {
    tmp.write("tree/x/y/z", "1");
    const std::string tree = tmp.sub("tree");
    // Without the recursive flag a folder that still has entries is refused with ENOTEMPTY, and
    // the tree stays whole for the steps below.
    auto flat = fs.remove(tree, false);
    ASSERT_FALSE(flat.has_value());
    EXPECT_EQ(flat.error().kind(), VfsErrorKind::Io);
    EXPECT_EQ(flat.error().os_error(), ENOTEMPTY);

    const std::string link = tmp.sub("link");
    ASSERT_EQ(::symlink(tree.c_str(), link.c_str()), 0);
    // Even with the recursive flag, a link to a folder is removed as a link. The file deep in the
    // tree must still be readable through its real path.
    ASSERT_TRUE(fs.remove(link, true).has_value());
    EXPECT_FALSE(exists(link));
    EXPECT_EQ(read_text(tree + "/x/y/z"), "1");

    ASSERT_TRUE(fs.remove(tree, true).has_value());
    EXPECT_FALSE(exists(tree));
    // Removing what is already gone is an error, not a silent success.
    EXPECT_EQ(fs.remove(tree, true).error().kind(), VfsErrorKind::Io);
    const std::string empty = tmp.mkdir("empty");
    EXPECT_TRUE(fs.remove(empty, false).has_value());
}

TEST_F(LocalVfsTest, StatTree) {
    const std::string f = tmp.write("t/f", "abc");
    tmp.write("t/g", "12345");
    tmp.write("t/sub/h", "z");
    ASSERT_EQ(::symlink("f", tmp.sub("t/link").c_str()), 0);
    // This link leads back to the folder that contains t, so a walk that followed links would come
    // round to t again.
    ASSERT_EQ(::symlink(tmp.path().c_str(), tmp.sub("t/loop").c_str()), 0);
    EXPECT_EQ(*fs.stat_tree(f), (TreeStats{3, 1}));
    // The pair is bytes, then files: 3 + 5 + 1 = 9 bytes in three files. The folder sub and both
    // links add to neither number.
    EXPECT_EQ(*fs.stat_tree(tmp.sub("t")), (TreeStats{9, 3}));
    EXPECT_EQ(*fs.stat_tree(tmp.mkdir("e")), (TreeStats{0, 0}));
    EXPECT_EQ(fs.stat_tree(tmp.sub("missing")).error().kind(), VfsErrorKind::Io);
}

TEST_F(LocalVfsTest, SetPermsKeepsTheLowTwelveBits) {
    const std::string f = tmp.write("p", "");
    struct Case {
        std::uint32_t mode, want;
    };
    // The file type bits above the low twelve are dropped: 0100644 becomes 0644. The sticky bit is
    // among the twelve, so 0171755 keeps it and becomes 01755.
    for (const Case c : {Case{0100644, 0644}, Case{0171755, 01755}, Case{0600, 0600}}) {
        ASSERT_TRUE(fs.set_perms(f, c.mode).has_value());
        struct stat st;
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << c.mode;
    }
    EXPECT_EQ(fs.set_perms(tmp.sub("missing"), 0644).error().kind(), VfsErrorKind::Io);
    // Changing "/" is refused to anyone but its owner; as root the attempt
    // runs in a child that became "nobody" first, so "/" is never touched.
    auto r = zorvik::test_support::run_in_child([&] {
        if (::geteuid() == 0 && !zorvik::test_support::become_nobody()) return 2;
        // Checked again after the switch, so the chmod of "/" is not attempted while the process
        // is still root, whatever become_nobody() answered.
        if (::geteuid() == 0) return 2;
        auto denied = fs.set_perms("/", 0777);
        if (denied.has_value()) return 3;
        std::fprintf(stderr, "%s\n", denied.error().text().c_str());
        return denied.error().kind() == VfsErrorKind::PermissionDenied ? 0 : 4;
    });
    EXPECT_EQ(r.code, 0) << r.err;
    // The whole of stderr is compared, so the child must have got as far as printing this one
    // message and nothing else.
    EXPECT_EQ(r.err, "permission denied: /\n");
}

TEST_F(LocalVfsTest, TrashGoesToTheHomeTrash) {
    // Both variables must be set before trash() is called, so that the file goes under the scratch
    // folder and not into the real trash of whoever runs the test. With both set, XDG_DATA_HOME
    // decides: the file is expected under data, not home.
    zorvik::test_support::ScopedEnv home("HOME", tmp.sub("home"));
    zorvik::test_support::ScopedEnv data("XDG_DATA_HOME", tmp.sub("data"));
    const std::string f = tmp.write("work/t.txt", "t");
    ASSERT_TRUE(fs.trash(f).has_value());
    EXPECT_FALSE(exists(f));
    EXPECT_EQ(read_text(tmp.sub("data/Trash/files/t.txt")), "t");
    EXPECT_TRUE(exists(tmp.sub("data/Trash/info/t.txt.trashinfo")));

    // The file has already been moved away, so a second attempt has nothing to trash and must say
    // so with the Trash kind.
    auto refused = fs.trash(f);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), VfsErrorKind::Trash);
    EXPECT_EQ(refused.error().text().rfind("trash: ", 0), 0u) << refused.error().text();
}

TEST_F(LocalVfsTest, Stat) {
    auto root = fs.stat("/");
    ASSERT_TRUE(root.has_value());
    // The root has no last path component to serve as a name, so the path itself is expected.
    EXPECT_EQ(root->name, "/");
    EXPECT_TRUE(root->is_dir);

    const std::string dir = tmp.mkdir("s");
    ASSERT_EQ(::symlink(dir.c_str(), tmp.sub("s_link").c_str()), 0);
    auto link = fs.stat(tmp.sub("s_link"));
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->name, "s_link");
    EXPECT_TRUE(link->is_symlink);
    // As in a listing, is_dir follows the link to its folder while is_symlink and mode describe
    // the link itself.
    EXPECT_TRUE(link->is_dir);
    EXPECT_EQ(link->mode & S_IFMT, unsigned(S_IFLNK));
    EXPECT_EQ(fs.stat(tmp.sub("missing")).error().kind(), VfsErrorKind::Io);
}

}  // namespace
