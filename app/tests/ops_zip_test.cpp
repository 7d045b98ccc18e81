// Copies between the local disk and a real zip archive served by the zip
// plugin program: out of the archive by the plugin's own download, into it
// by one add-local batch.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "ops_test_util.hpp"
#include "vfs/local_vfs.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/plugin_host/remote_vfs.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::ops;
using zorvik::ops::test::final_outcome;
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
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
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
