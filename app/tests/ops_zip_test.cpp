// Copies between the local disk and real archives served by the zip and tar
// plugin programs: out of an archive by the plugin's own download, into it by
// one add-local batch, and the entries a copy cannot take.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "i18n/i18n.hpp"
#include "ops_test_util.hpp"
#include "vfs/local_vfs.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/plugin_host/remote_vfs.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::ops;
using zorvik::ops::test::final_outcome;
using zorvik::ops::test::is_there;
using zorvik::ops::test::link_text;
using zorvik::ops::test::run_collect;
using zorvik::ops::test::shape;
using zorvik::test_support::read_text;
using zorvik::test_support::TempFolder;

namespace {

struct ZipFixture {
    TempFolder t;
    std::string archive;
    std::shared_ptr<zorvik::plugin_host::PluginHost> host;
    std::shared_ptr<zorvik::plugin_host::RemoteVfs> zip;
    std::string skip;

    ZipFixture() {
        const std::string exe = zorvik::test_support::program_path("plugins/zipvane");
        if (::access(exe.c_str(), X_OK) != 0) {
            skip = "the zip plugin program is not built";
            return;
        }
        if (!zorvik::test_support::have_tool("zip")) {
            skip = "zip is not installed";
            return;
        }
        t.write("content/docs/readme.txt", "read me");
        t.write("content/docs/deep/note.txt", std::string(3 << 20, 'n'));
        t.write("content/top.txt", "top");
        archive = t.sub("a.zip");
        std::string cmd = "cd '" + t.sub("content") + "' && zip -qr '" + archive + "' docs top.txt";
        if (std::system(cmd.c_str()) != 0) {
            skip = "zip failed";
            return;
        }
        host = zorvik::plugin_host::PluginHost::create(std::chrono::milliseconds(8000));
        zip = zorvik::plugin_host::RemoteVfs::open_archive(*host, exe, archive);
    }
};

}  // namespace

TEST(OpsZip, CopyOutOfAndIntoARealArchive) {
    ZipFixture f;
    if (!f.skip.empty()) GTEST_FAIL() << f.skip;
    auto local = zorvik::vfs::LocalVfs::shared();

    auto out = run_collect(VfsTransferJob{{{"/docs", f.t.sub("out/docs"), f.zip, local, false, false}}});
    EXPECT_TRUE(final_outcome(out).is_done()) << shape(out);
    EXPECT_EQ(read_text(f.t.sub("out/docs/readme.txt")), "read me");
    EXPECT_EQ(read_text(f.t.sub("out/docs/deep/note.txt")).size(), 3u << 20);

    // Copying the same file again without overwrite is refused.
    auto again = run_collect(VfsTransferJob{{{"/top.txt", f.t.sub("out/docs/readme.txt"), f.zip, local, false, false}}});
    EXPECT_EQ(final_outcome(again).message, "target already exists: " + f.t.sub("out/docs/readme.txt"));

    std::string added = f.t.write("new.txt", "added");
    auto in = run_collect(VfsTransferJob{{{added, "/docs/new.txt", local, f.zip, false, false}}});
    EXPECT_EQ(shape(in).rfind("Preparing{0,0} Totals{0,4} ", 0), 0u) << shape(in);
    EXPECT_TRUE(final_outcome(in).is_done());
    auto st = f.zip->stat("/docs/new.txt");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->size, 5u);

    // A move out of the archive removes the moved entries from it.
    auto moved = run_collect(VfsTransferJob{{{"/docs", f.t.sub("moved/docs"), f.zip, local, true, false}}});
    EXPECT_TRUE(final_outcome(moved).is_done()) << shape(moved);
    EXPECT_EQ(read_text(f.t.sub("moved/docs/new.txt")), "added");
    EXPECT_FALSE(f.zip->stat("/docs/readme.txt"));
    EXPECT_TRUE(f.zip->stat("/top.txt"));
}

namespace {

using zorvik::vfs::Capabilities;
using zorvik::vfs::CheckedListing;
using zorvik::vfs::TreeStats;
using zorvik::vfs::Vfs;
using zorvik::vfs::VfsEntry;
using zorvik::vfs::VfsResult;

// A plugin file system seen through a counter of its removals.
class CountingVfs : public Vfs {
public:
    explicit CountingVfs(std::shared_ptr<Vfs> inner) : inner_(std::move(inner)) {}
    std::vector<std::string> removed;

    std::string scheme() const override { return inner_->scheme(); }
    VfsResult<std::vector<VfsEntry>> list(const std::string& p) override { return inner_->list(p); }
    VfsResult<CheckedListing> list_checked(const std::string& p) override { return inner_->list_checked(p); }
    VfsResult<void> mkdir(const std::string& p) override { return inner_->mkdir(p); }
    VfsResult<void> rename(const std::string& a, const std::string& b) override { return inner_->rename(a, b); }
    VfsResult<void> remove(const std::string& p, bool recursive) override {
        removed.push_back(p + (recursive ? " recursive" : ""));
        return inner_->remove(p, recursive);
    }
    VfsResult<void> trash(const std::string& p) override { return inner_->trash(p); }
    VfsResult<std::string> read(const std::string& p, std::uint64_t cap) override { return inner_->read(p, cap); }
    VfsResult<void> write(const std::string& p, std::string d) override { return inner_->write(p, std::move(d)); }
    Capabilities capabilities() const override { return inner_->capabilities(); }
    VfsResult<std::string> read_range(const std::string& p, std::uint64_t o, std::uint64_t l) override {
        return inner_->read_range(p, o, l);
    }
    VfsResult<std::uint64_t> open_read_stream(const std::string& p) override { return inner_->open_read_stream(p); }
    VfsResult<std::string> read_stream_next(std::uint64_t id) override { return inner_->read_stream_next(id); }
    VfsResult<void> close_read_stream(std::uint64_t id) override { return inner_->close_read_stream(id); }
    VfsResult<VfsEntry> stat(const std::string& p) override { return inner_->stat(p); }
    VfsResult<TreeStats> stat_tree(const std::string& p) override { return inner_->stat_tree(p); }
    VfsResult<void> download_local(const std::string& s, const std::string& d, std::uint64_t o,
                                   std::uint64_t l) override {
        return inner_->download_local(s, d, o, l);
    }

private:
    std::shared_ptr<Vfs> inner_;
};

// Runs a shell command in `dir`; true on success.
bool sh(const std::string& dir, const std::string& command) {
    return std::system(("cd '" + dir + "' && " + command).c_str()) == 0;
}

}  // namespace

// Moving a folder out of a zip without folder entries (zip -rD): every file
// arrives, the folder leaves the archive with one recursive remove (one
// rewrite), and the move ends done.
TEST(OpsZip, MovingAFolderOutOfAnArchiveRemovesItOnce) {
    ZipFixture f;
    if (!f.skip.empty()) GTEST_FAIL() << f.skip;
    for (int i = 0; i < 20; ++i) f.t.write("plain/dir/sub/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    f.t.write("plain/dir/top.txt", "top");
    f.t.write("plain/other.txt", "stays");
    ASSERT_TRUE(sh(f.t.sub("plain"), "zip -qrD ../plain.zip dir other.txt"));
    auto plain = std::make_shared<CountingVfs>(zorvik::plugin_host::RemoteVfs::open_archive(
        *f.host, zorvik::test_support::program_path("plugins/zipvane"), f.t.sub("plain.zip")));
    auto local = zorvik::vfs::LocalVfs::shared();
    auto moved = run_collect(VfsTransferJob{{{"/dir", f.t.sub("out/dir"), plain, local, true, false}}});
    EXPECT_TRUE(final_outcome(moved).is_done()) << shape(moved);
    EXPECT_EQ(read_text(f.t.sub("out/dir/sub/f7.txt")), "file 7");
    EXPECT_EQ(read_text(f.t.sub("out/dir/top.txt")), "top");
    EXPECT_EQ(plain->removed, std::vector<std::string>{"/dir recursive"});
    auto left = plain->list("/");
    ASSERT_TRUE(left) << left.error().text();
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().name, "other.txt");
}

// A name the listing cannot hand on (a "\" is legal in a zip on Linux) is
// named at the end of the copy; everything else arrives.
TEST(OpsZip, EntriesTheListingLeavesOutAreNamed) {
    zorvik::i18n::install_catalogues("en");
    ZipFixture f;
    if (!f.skip.empty()) GTEST_FAIL() << f.skip;
    f.t.write("odd/dir/ok.txt", "ok");
    f.t.write("odd/dir/back\\slash.txt", "left out");
    ASSERT_TRUE(sh(f.t.sub("odd"), "zip -qr ../odd.zip dir"));
    auto odd = zorvik::plugin_host::RemoteVfs::open_archive(
        *f.host, zorvik::test_support::program_path("plugins/zipvane"), f.t.sub("odd.zip"));
    auto local = zorvik::vfs::LocalVfs::shared();
    auto copied = run_collect(VfsTransferJob{{{"/dir", f.t.sub("out/dir"), odd, local, false, false}}});
    EXPECT_EQ(final_outcome(copied).message,
              "Done with 1 error: /dir/back\\slash.txt: the name cannot be used here, not copied");
    EXPECT_EQ(read_text(f.t.sub("out/dir/ok.txt")), "ok");
    // A move keeps the archive as it was.
    auto moved = run_collect(VfsTransferJob{{{"/dir", f.t.sub("moved/dir"), odd, local, true, false}}});
    EXPECT_TRUE(final_outcome(moved).is_failed());
    EXPECT_TRUE(odd->stat("/dir/ok.txt"));
}

// Real GNU tar archives through the tar plugin: a symbolic-link entry
// comes out as a link; a name the disk refuses is named and the rest copied; a sparse entry that claims more than the disk holds
// is refused before anything is written.
TEST(OpsTar, OddEntriesAreNamedAndHugeOnesRefused) {
    zorvik::i18n::install_catalogues("en");
    const std::string exe = zorvik::test_support::program_path("plugins/tarvane");
    if (::access(exe.c_str(), X_OK) != 0) GTEST_FAIL() << "the tar plugin program is not built";
    if (!zorvik::test_support::have_tool("tar")) GTEST_FAIL() << "tar is not installed";
    TempFolder t;
    t.write("c/top/target.txt", "the target");
    t.write("c/top/keep.txt", "kept");
    t.write("c/top/short", "long name");
    ASSERT_EQ(::symlink("target.txt", t.sub("c/top/link").c_str()), 0);
    const std::string long_name(300, 'L');
    ASSERT_TRUE(sh(t.sub("c"), "tar -cf ../odd.tar --transform 's|top/short|top/" + long_name + "|' top"));
    auto host = zorvik::plugin_host::PluginHost::create(std::chrono::milliseconds(8000));
    auto tar = zorvik::plugin_host::RemoteVfs::open_archive(*host, exe, t.sub("odd.tar"));
    auto local = zorvik::vfs::LocalVfs::shared();
    auto copied = run_collect(VfsTransferJob{{{"/top", t.sub("out/top"), tar, local, false, false}}});
    const std::string text = final_outcome(copied).message;
    EXPECT_EQ(text.rfind("Done with 1 error: ", 0), 0u) << text;
    EXPECT_NE(text.find("File name too long"), std::string::npos) << text;
    EXPECT_EQ(read_text(t.sub("out/top/target.txt")), "the target");
    EXPECT_EQ(read_text(t.sub("out/top/keep.txt")), "kept");
    EXPECT_EQ(link_text(t.sub("out/top/link")), "target.txt");

    std::string big = t.write("s/big", "");
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(1ull << 43)), 0);
    ASSERT_TRUE(sh(t.sub("s"), "tar -cSf ../sparse.tar big"));
    auto sparse = zorvik::plugin_host::RemoteVfs::open_archive(*host, exe, t.sub("sparse.tar"));
    auto refused = run_collect(VfsTransferJob{{{"/big", t.sub("out/big"), sparse, local, false, false}}});
    EXPECT_EQ(
        final_outcome(refused).message.rfind("Not enough free space in " + t.sub("out") + ": 8.0 TiB needed, ", 0), 0u)
        << shape(refused);
    EXPECT_FALSE(is_there(t.sub("out/big")));
}

// Moving local folders into an archive in one add-local batch removes what
// the archive took and nothing else: a link, which is not packed as a file,
// stays with its folder, and the move says so.
TEST(OpsZip, MovingIntoAnArchiveRemovesOnlyWhatItTook) {
    ZipFixture f;
    if (!f.skip.empty()) GTEST_FAIL() << f.skip;
    auto local = zorvik::vfs::LocalVfs::shared();
    f.t.write("in/plain/a.txt", "a");
    f.t.write("in/plain/sub/b.txt", "b");
    auto moved = run_collect(VfsTransferJob{{{f.t.sub("in/plain"), "/plain", local, f.zip, true, false}}});
    EXPECT_TRUE(final_outcome(moved).is_done()) << shape(moved);
    EXPECT_FALSE(is_there(f.t.sub("in/plain")));
    EXPECT_TRUE(f.zip->stat("/plain/sub/b.txt"));

    f.t.write("in/linked/c.txt", "c");
    ASSERT_EQ(::symlink("c.txt", f.t.sub("in/linked/to-c").c_str()), 0);
    auto kept = run_collect(VfsTransferJob{{{f.t.sub("in/linked"), "/linked", local, f.zip, true, false}}});
    EXPECT_EQ(final_outcome(kept).message.rfind("move incomplete: ", 0), 0u) << shape(kept);
    EXPECT_TRUE(is_there(f.t.sub("in/linked/to-c")));
    EXPECT_TRUE(f.zip->stat("/linked/c.txt"));
}

// Symbolic links packed by each archiver as a link (tar as it is, zip -y,
// 7zz -snl) come out of the archive as links with the same targets: a link
// to a file, one to a folder (not followed: the folder's files are not
// copied through it) and one to nothing. A link that meets a file of its
// name follows the rules of a file.
TEST(OpsArchiveLinks, LinksComeOutAsLinks) {
    zorvik::i18n::install_catalogues("en");
    struct Case {
        const char* name;
        const char* plugin;
        const char* tool;
        const char* pack;  // run in the content folder, writes ../a.<ext>
        const char* ext;
    };
    const Case cases[] = {
        {"tar", "plugins/tarvane", "tar", "tar -cf ../a.tar top", "tar"},
        {"zip", "plugins/zipvane", "zip", "zip -qry ../a.zip top", "zip"},
        {"7z", "plugins/sevenvane", "7zz", "7zz a -bso0 -bsp0 -snl ../a.7z top", "7z"},
    };
    const std::pair<const char*, const char*> links[] = {
        {"to-file", "file.txt"}, {"to-dir", "dir"}, {"dangling", "nowhere/at all"}};
    auto host = zorvik::plugin_host::PluginHost::create(std::chrono::milliseconds(8000));
    auto local = zorvik::vfs::LocalVfs::shared();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string exe = zorvik::test_support::program_path(c.plugin);
        ASSERT_EQ(::access(exe.c_str(), X_OK), 0) << exe << " is not built";
        ASSERT_TRUE(zorvik::test_support::have_tool(c.tool)) << c.tool << " is not installed";
        TempFolder t;
        t.write("c/top/file.txt", "the file");
        t.write("c/top/dir/inner.txt", "inside");
        for (auto [name, target] : links)
            ASSERT_EQ(::symlink(target, t.sub(std::string("c/top/") + name).c_str()), 0);
        ASSERT_TRUE(sh(t.sub("c"), c.pack)) << c.pack;
        auto archive = zorvik::plugin_host::RemoteVfs::open_archive(*host, exe, t.sub(std::string("a.") + c.ext));
        auto st = archive->stat("/top/to-file");
        ASSERT_TRUE(st) << st.error().text();
        ASSERT_TRUE(st->is_symlink) << "the archiver packed the link as a file";

        auto copied = run_collect(VfsTransferJob{{{"/top", t.sub("out/top"), archive, local, false, false}}});
        EXPECT_TRUE(final_outcome(copied).is_done()) << shape(copied);
        for (auto [name, target] : links) EXPECT_EQ(link_text(t.sub(std::string("out/top/") + name)), target) << name;
        EXPECT_EQ(read_text(t.sub("out/top/file.txt")), "the file");
        EXPECT_EQ(read_text(t.sub("out/top/dir/inner.txt")), "inside");

        // One link as the item, onto a file of its name: kept without
        // overwrite, replaced by the link with it.
        t.write("one/to-dir", "in the way");
        auto kept = run_collect(VfsTransferJob{{{"/top/to-dir", t.sub("one/to-dir"), archive, local, false, false}}});
        EXPECT_EQ(final_outcome(kept).message, "target already exists: " + t.sub("one/to-dir")) << shape(kept);
        EXPECT_EQ(read_text(t.sub("one/to-dir")), "in the way");
        auto replaced =
            run_collect(VfsTransferJob{{{"/top/to-dir", t.sub("one/to-dir"), archive, local, false, true}}});
        EXPECT_TRUE(final_outcome(replaced).is_done()) << shape(replaced);
        EXPECT_EQ(link_text(t.sub("one/to-dir")), "dir");
    }
}

// A 7z whose one file's packed data is damaged (each file in a block of its
// own, one byte of the middle file's stream flipped): the copy takes the
// others byte for byte and names the one it could not, for a stored and for
// an LZMA2 archive (a check that fails and data that does not decode).
TEST(OpsSevenDamage, ADamagedFileIsNamedAndTheOthersCopied) {
    zorvik::i18n::install_catalogues("en");
    const std::string exe = zorvik::test_support::program_path("plugins/sevenvane");
    ASSERT_EQ(::access(exe.c_str(), X_OK), 0) << exe << " is not built";
    ASSERT_TRUE(zorvik::test_support::have_tool("7zz")) << "7zz is not installed";
    auto host = zorvik::plugin_host::PluginHost::create(std::chrono::milliseconds(8000));
    auto local = zorvik::vfs::LocalVfs::shared();
    for (const char* method : {"Copy", "LZMA2"}) {
        SCOPED_TRACE(method);
        TempFolder t;
        for (const char* f : {"a", "b", "c"}) {
            std::string text;
            std::uint32_t x = static_cast<std::uint32_t>(*f) * 2654435761u;
            for (int i = 0; i < 40000; ++i) {
                x = x * 1103515245u + 12345u;
                text.push_back(static_cast<char>('!' + (x >> 16) % 90));
            }
            t.write(std::string("c/top/") + f + ".txt", text);
        }
        ASSERT_TRUE(sh(t.sub("c"), std::string("7zz a -bso0 -bsp0 -ms=off -m0=") + method + " ../d.7z top"));
        // The packed streams follow the 32-byte signature header in the
        // order 7zz lists the files; their sizes come from that listing.
        const std::string listing = t.sub("listing");
        ASSERT_TRUE(sh(t.sub("."), "7zz l -slt d.7z > listing"));
        std::string slt = read_text(listing);
        std::uint64_t offset = 32;
        std::uint64_t b_size = 0;
        for (const char* f : {"a", "b"}) {
            const std::size_t at = slt.find(std::string("Path = top/") + f + ".txt");
            ASSERT_NE(at, std::string::npos) << slt;
            const std::size_t packed = slt.find("Packed Size = ", at);
            ASSERT_NE(packed, std::string::npos) << slt;
            const std::uint64_t size = std::stoull(slt.substr(packed + 14));
            if (*f == 'a') offset += size;
            else b_size = size;
        }
        ASSERT_GT(b_size, 1000u);
        const std::string archive = t.sub("d.7z");
        std::string bytes = read_text(archive);
        ASSERT_GT(bytes.size(), offset + b_size);
        bytes[offset + b_size / 2] = static_cast<char>(bytes[offset + b_size / 2] ^ 0x55);
        t.write("d.7z", bytes);
        ASSERT_FALSE(sh(t.sub("."), "7zz t -bso0 -bse0 -bsp0 d.7z")) << "the damage was not seen by 7zz";

        auto seven = zorvik::plugin_host::RemoteVfs::open_archive(*host, exe, archive);
        auto copied = run_collect(VfsTransferJob{{{"/top", t.sub("out/top"), seven, local, false, false}}});
        const std::string text = final_outcome(copied).message;
        EXPECT_EQ(text.rfind("Done with 1 error: /top/b.txt: ", 0), 0u) << shape(copied);
        for (const char* f : {"a", "c"})
            EXPECT_TRUE(sh(t.sub("."), std::string("cmp -s c/top/") + f + ".txt out/top/" + f + ".txt")) << f;
        EXPECT_FALSE(is_there(t.sub("out/top/b.txt")));
    }
}

namespace {

// Hidden temporaries the copy left anywhere below `dir`.
std::vector<std::string> temporaries_below(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.path().filename().string().starts_with(".zorvik-part-")) found.push_back(e.path().string());
    return found;
}

std::string tar_plugin_or_fail() {
    const std::string exe = zorvik::test_support::program_path("plugins/tarvane");
    if (::access(exe.c_str(), X_OK) != 0) ADD_FAILURE() << "the tar plugin program is not built";
    return exe;
}

}  // namespace

// A folder out of a compressed tar goes through the plugin's batches (more
// files than one batch holds, a file too large for one, a link, modes and
// times), and comes out as `tar -x` makes it; a second copy over it with
// overwrite replaces every file.
TEST(OpsTar, AWholeFolderComesOutInBatchesAsTarExtractsIt) {
    zorvik::i18n::install_catalogues("en");
    const std::string exe = tar_plugin_or_fail();
    if (!zorvik::test_support::have_tool("tar") || !zorvik::test_support::have_tool("gzip"))
        GTEST_FAIL() << "tar or gzip is not installed";
    TempFolder t;
    for (int i = 0; i < 700; ++i)
        t.write(fmt::format("c/top/d{}/e{}/f{:03}", i % 7, i % 3, i), std::string(static_cast<std::size_t>(i * 13), 'a' + i % 26));
    t.write("c/top/large.bin", std::string(20u << 20, 'L'));
    t.write("c/top/run.sh", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(t.sub("c/top/run.sh").c_str(), 0750), 0);
    ASSERT_EQ(::symlink("d0/e0/f000", t.sub("c/top/link").c_str()), 0);
    ASSERT_TRUE(sh(t.sub("c"), "touch -d 2001-02-03T04:05:06 top/run.sh && tar -czf ../tree.tar.gz top"));
    ASSERT_TRUE(sh(t.sub("."), "mkdir oracle && tar -xzf tree.tar.gz -C oracle"));
    auto host = zorvik::plugin_host::PluginHost::create(std::chrono::milliseconds(8000));
    auto tar = zorvik::plugin_host::RemoteVfs::open_archive(*host, exe, t.sub("tree.tar.gz"));
    ASSERT_TRUE(tar->stat("/top")) << "the archive did not open";
    ASSERT_TRUE(tar->capabilities().can_download_batch);
    // The plugin makes each file with its mode and time, and names it.
    ASSERT_TRUE(tar->capabilities().can_create_batch_files);
    auto local = zorvik::vfs::LocalVfs::shared();
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "over the first copy" : "first copy");
        auto copied = run_collect(VfsTransferJob{{{"/top", t.sub("out/top"), tar, local, false, overwrite}}});
        EXPECT_TRUE(final_outcome(copied).is_done()) << shape(copied);
        EXPECT_TRUE(sh(t.sub("."), "diff -r oracle/top out/top")) << "the copy differs from tar's";
        EXPECT_EQ(link_text(t.sub("out/top/link")), "d0/e0/f000");
        struct stat st;
        ASSERT_EQ(::stat(t.sub("out/top/run.sh").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0750u & ~0022u);
        struct stat want;
        ASSERT_EQ(::stat(t.sub("oracle/top/run.sh").c_str(), &want), 0);
        EXPECT_EQ(st.st_mtime, want.st_mtime);
        EXPECT_TRUE(temporaries_below(t.sub("out")).empty());
        // Progress goes forward as the files come, up to the total.
        auto progress = zorvik::ops::test::progress_of(copied);
        ASSERT_FALSE(progress.empty());
        std::uint64_t total = 20u << 20;
        for (int i = 0; i < 700; ++i) total += static_cast<std::uint64_t>(i * 13);
        total += 10 + 10;  // run.sh and the link's target
        for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].bytes_done, progress[i].bytes_done);
        EXPECT_LE(progress.back().bytes_done, total);
        EXPECT_GT(progress.back().bytes_done, total / 2);
        // The same name in the way without overwrite is refused, as before.
        if (!overwrite) {
            auto again = run_collect(VfsTransferJob{{{"/top/d1", t.sub("out/top/d1"), tar, local, false, false}}});
            EXPECT_EQ(final_outcome(again).message.rfind("target already exists: ", 0), 0u) << shape(again);
            EXPECT_TRUE(temporaries_below(t.sub("out")).empty());
        }
    }
}

// A copy out of a compressed tar that would run for seconds is stopped: the
// plugin stops with it (it answers the next request at once and decodes
// nothing more), and no temporary stays behind.
TEST(OpsTar, AStoppedCopyStopsThePluginAndLeavesNoTemporary) {
    zorvik::i18n::install_catalogues("en");
    const std::string exe = tar_plugin_or_fail();
    if (!zorvik::test_support::have_tool("python3")) GTEST_FAIL() << "python3 is not installed";
    TempFolder t;
    // A small file, 1 GiB of zero bytes and three small files, the zeros as
    // one gzip member of 64 MiB written again and again: quick to make,
    // seconds to decode.
    t.write("make.py", R"(import gzip, sys, tarfile
def header(name, size):
    info = tarfile.TarInfo(name)
    info.size, info.mode, info.mtime = size, 0o644, 1000
    return info.tobuf(format=tarfile.USTAR_FORMAT)
block = gzip.compress(bytes(64 << 20), 1)
with open(sys.argv[1], "wb") as f:
    f.write(gzip.compress(header("top/a", 5) + b"first".ljust(512, b"\0") + header("top/big", 16 << 26), 1))
    for _ in range(16):
        f.write(block)
    tail = b"".join(header("top/s%d" % i, 7) + (b"small %d" % i).ljust(512, b"\0") for i in range(3))
    f.write(gzip.compress(tail + bytes(1024), 1))
)");
    ASSERT_TRUE(sh(t.sub("."), "python3 make.py zeros.tar.gz"));
    auto host = zorvik::plugin_host::PluginHost::create(std::chrono::milliseconds(8000));
    auto tar = zorvik::plugin_host::RemoteVfs::open_archive(*host, exe, t.sub("zeros.tar.gz"));
    ASSERT_TRUE(tar->stat("/top/big")) << "the archive did not open";
    auto local = zorvik::vfs::LocalVfs::shared();
    CancelFlags flags;
    std::atomic<bool> under_way{false};
    std::thread stopper([&] {
        // Stopped once the large file's bytes arrive in its temporary.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            std::error_code ec;
            if (std::filesystem::exists(t.sub("out/top"), ec)) {
                for (const auto& path : temporaries_below(t.sub("out")))
                    if (std::filesystem::file_size(path, ec) > 0 && !ec) under_way = true;
            }
            if (under_way) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        flags.stop->store(true);
    });
    auto copied = run_collect(VfsTransferJob{{{"/top", t.sub("out/top"), tar, local, false, false}}}, flags);
    const auto stopped = std::chrono::steady_clock::now();
    stopper.join();
    ASSERT_TRUE(under_way) << "the copy never got under way: " << shape(copied);
    EXPECT_TRUE(final_outcome(copied).kind == JobOutcome::Kind::Cancelled) << shape(copied);
    // The plugin answers the next request at once: its copy stopped.
    auto st = tar->stat("/top/s1");
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(1500))
        << "the plugin went on decoding after the stop";
    // And it decodes nothing more.
    auto cpu = [&] {
        std::ifstream in(fmt::format("/proc/{}/stat", tar->process()->pid()));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::vector<std::string> f(std::istream_iterator<std::string>(fields), {});
        return std::stoull(f.at(11)) + std::stoull(f.at(12));  // utime and stime, in ticks
    };
    const auto before = cpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(cpu() - before, static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)) / 10);
    EXPECT_TRUE(temporaries_below(t.sub("out")).empty());
    EXPECT_FALSE(is_there(t.sub("out/top/big")));
}
