// Archives as other tools write them: sparse files in every form GNU tar and
// bsdtar write, odd headers, names that decode alike, and modes and times.
// The oracle is what `tar -x` or `bsdtar -x` makes of the same archive.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::tarvane {
namespace {

namespace pp = plugin_protocol;
using pp::Op;
using pp::Reply;
using testing::PluginClient;
using testing::q;
using testing::sh;

constexpr std::uint64_t kNoCap = ~std::uint64_t{0};

// What the plugin lists at the root: name -> (size, is_dir).
std::map<std::string, std::pair<std::uint64_t, bool>> root_listing(PluginClient& plugin) {
    std::map<std::string, std::pair<std::uint64_t, bool>> out;
    for (const auto& e : testing::entries_of(plugin.reply(Op::List{"/"}))) out[e.name] = {e.size, e.is_dir};
    return out;
}

// The bytes of an entry by every path a copy can take: Read, a read stream
// and a copy to a local file. Empty when the three differ (and then a failure).
std::string served_bytes(PluginClient& plugin, const std::string& key, const std::string& scratch) {
    std::string read = testing::bytes_of(plugin.reply(Op::Read{key, kNoCap}));
    auto opened = plugin.reply(Op::OpenReadStream{key});
    std::string streamed = testing::read_stream(plugin, testing::stream_id_of(opened));
    auto copied = plugin.reply(Op::DownloadLocal{key, scratch, 0, kNoCap});
    EXPECT_NE(copied.get_if<Reply::Ok>(), nullptr) << key << ": " << testing::describe(copied);
    std::string downloaded = testing::read_file(scratch);
    EXPECT_TRUE(read == streamed) << key << ": stream differs from Read";
    EXPECT_TRUE(read == downloaded) << key << ": copy differs from Read";
    return read == streamed && read == downloaded ? read : std::string();
}

TEST(OtherWriters, SparseFilesReadAsTheRealFileWithItsHoles) {
    if (!testing::have_tools({"tar", "bsdtar", "gzip"})) FAIL() << "GNU tar, bsdtar or gzip is missing";
    test_support::TempFolder dir;
    // Data at the start, in the middle and a hole at the end; a file after it.
    dir.mkdir("src");
    sh(fmt::format("cd {} && printf start > holes && truncate -s 3M holes && "
                   "printf middle | dd of=holes bs=1 seek=1000000 conv=notrunc status=none && "
                   "truncate -s 5000000 holes && printf after > next.txt",
                   q(dir.sub("src"))));
    struct Case {
        const char* label;
        std::string make;  // run in src/, writes ../<label>
        std::string sign;  // what the archive must hold to be the sparse form asked for
    };
    const Case cases[] = {
        {"pax00.tar", "tar --sparse --sparse-version=0.0 --format=pax -cf ../pax00.tar holes next.txt",
         "GNU.sparse.offset="},
        {"pax01.tar", "tar --sparse --sparse-version=0.1 --format=pax -cf ../pax01.tar holes next.txt",
         "GNU.sparse.map="},
        {"pax10.tar", "tar --sparse --sparse-version=1.0 --format=pax -cf ../pax10.tar holes next.txt",
         "GNU.sparse.major=1"},
        {"gnu.tar", "tar --sparse --format=gnu -cf ../gnu.tar holes next.txt", ""},
        {"bsdtar.tar", "bsdtar --format=pax -cf ../bsdtar.tar holes next.txt", "GNU.sparse.realsize="},
        {"pax10.tar.gz", "tar --sparse --format=pax -czf ../pax10.tar.gz holes next.txt", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string archive = dir.sub(c.label);
        sh(fmt::format("cd {} && {}", q(dir.sub("src")), c.make));
        // The archive holds the data, not the holes: else the tool wrote no sparse entry.
        ASSERT_LT(std::filesystem::file_size(archive), 1'000'000u) << c.make << " wrote no sparse entry";
        if (!c.sign.empty()) {
            ASSERT_NE(testing::read_file(archive).find(c.sign), std::string::npos) << c.make << " wrote no " << c.sign;
        }
        std::string out = dir.sub(std::string("x-") + c.label);
        sh(fmt::format("mkdir -p {0} && tar -xf {1} -C {0}", q(out), q(archive)));
        const std::string oracle = testing::read_file(out + "/holes");
        ASSERT_EQ(oracle.size(), 5'000'000u);

        PluginClient plugin(archive);
        auto listed = root_listing(plugin);
        EXPECT_EQ(listed.size(), 2u) << "no GNUSparseFile folder, nothing else";
        EXPECT_EQ(listed["holes"], std::make_pair(std::uint64_t{5'000'000}, false));
        EXPECT_TRUE(served_bytes(plugin, "/holes", dir.sub("copy")) == oracle);
        EXPECT_EQ(served_bytes(plugin, "/next.txt", dir.sub("copy")), "after");
    }
}

TEST(OtherWriters, OddHeadersAsTheToolsReadThem) {
    if (!testing::have_tools({"tar", "bsdtar"})) FAIL() << "GNU tar or bsdtar is missing";
    test_support::TempFolder dir;
    using testing::TarBuilder;
    const std::string nul = std::string(1, '\0');
    struct Case {
        const char* label;
        std::string archive;
        const char* oracle;  // the tool whose reading is the expected one
        std::map<std::string, std::pair<std::uint64_t, bool>> listing;
    };
    const Case cases[] = {
        // Some writers put the target's size on a hard link; the link has no data.
        {"hard link with a size",
         TarBuilder().entry("a.txt", '0', "hello").entry("hl", '1', "", 0644, 1000, "a.txt", 5).entry("b", '0', "bee").finish(),
         "tar", {{"a.txt", {5, false}}, {"hl", {5, false}}, {"b", {3, false}}}},
        // A regular-file entry named "d/" is a folder; its size swallows nothing.
        {"old-style folder",
         TarBuilder().entry("d/", '0', "", 0755, 1000, "", 512).entry("d/in.txt", '0', "inside").entry("after", '0', "x").finish(),
         "bsdtar", {{"d", {0, true}}, {"after", {1, false}}}},
        {"volume label",
         TarBuilder().entry("LABEL", 'V').entry("f", '0', "data").finish(), "tar", {{"f", {4, false}}}},
        // NULs before the digits: no size at all.
        {"size of NULs then digits",
         TarBuilder().entry("z", '0').size_field(std::string(8, '\0') + "012" + nul).entry("after", '0', "bee").finish(),
         "tar", {{"z", {0, false}}, {"after", {3, false}}}},
        // One NUL (an overflowing field before it), then the digits: GNU tar reads them.
        {"size after one NUL",
         TarBuilder().entry("ten", '0', "0123456789").size_field(nul + "0000000012" + nul).entry("after", '0', "bee").finish(),
         "tar", {{"ten", {10, false}}, {"after", {3, false}}}},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string archive = dir.write(fmt::format("odd{}.tar", i), c.archive);
        std::string out = dir.sub(fmt::format("x{}", i++));
        sh(fmt::format("mkdir -p {0} && {1} -xf {2} -C {0}", q(out), c.oracle, q(archive)));
        PluginClient plugin(archive);
        EXPECT_EQ(root_listing(plugin), c.listing);
        for (const auto& [name, what] : c.listing) {
            std::string path = out + "/" + name;
            if (what.second) {
                EXPECT_TRUE(std::filesystem::is_directory(path)) << c.oracle << " made no folder " << name;
                continue;
            }
            EXPECT_EQ(served_bytes(plugin, "/" + name, dir.sub("copy")), testing::read_file(path)) << name;
        }
    }
    // The old-style folder holds what follows it.
    PluginClient folder(dir.sub("odd1.tar"));
    auto inside = testing::entries_of(folder.reply(Op::List{"/d"}));
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0].name, "in.txt");
    EXPECT_EQ(testing::bytes_of(folder.reply(Op::Read{"/d/in.txt", kNoCap})), testing::read_file(dir.sub("x1/d/in.txt")));
}

TEST(OtherWriters, NamesThatDecodeAlikeStayApart) {
    if (!testing::have_tools({"tar", "gzip"})) FAIL() << "GNU tar or gzip is missing";
    test_support::TempFolder dir;
    const std::string a = "bad\xff.txt", b = "bad\xfe.txt", c = "bad\xfd.txt";
    std::string bytes = testing::TarBuilder()
                            .entry(a, '0', "first")
                            .entry("ok.txt", '0', "ok")
                            .entry(b, '0', "second")
                            .entry(a, '0', "first again")  // the same bytes: replaces the first
                            .entry(c, '0', "third")
                            .entry(b, '0', "second again")
                            .finish();
    std::string plain = dir.write("names.tar", bytes);
    sh(fmt::format("gzip -k -c {} > {}", q(plain), q(dir.sub("names.tar.gz"))));
    std::string out = dir.sub("x");
    sh(fmt::format("mkdir -p {0} && tar -xf {1} -C {0}", q(out), q(plain)));
    const std::string shown = "bad\xef\xbf\xbd.txt";
    for (const char* name : {"names.tar", "names.tar.gz"}) {
        SCOPED_TRACE(name);
        PluginClient plugin(dir.sub(name));
        auto listed = root_listing(plugin);
        ASSERT_EQ(listed.size(), 4u);
        EXPECT_EQ(served_bytes(plugin, "/" + shown, dir.sub("copy")), testing::read_file(out + "/" + a));
        EXPECT_EQ(served_bytes(plugin, "/" + shown + " (2)", dir.sub("copy")), testing::read_file(out + "/" + b));
        EXPECT_EQ(served_bytes(plugin, "/" + shown + " (3)", dir.sub("copy")), testing::read_file(out + "/" + c));
        EXPECT_EQ(served_bytes(plugin, "/ok.txt", dir.sub("copy")), "ok");
    }
}

TEST(OtherWriters, PackStoresModeAndTimeAsTarRestoresThem) {
    if (!testing::have_tools({"tar"})) FAIL() << "GNU tar is missing";
    test_support::TempFolder dir;
    std::string script = dir.write("src/run.sh", "#!/bin/sh\necho hi\n");
    std::string plain = dir.write("src/notes.txt", "notes");
    ASSERT_EQ(::chmod(script.c_str(), 0750), 0);
    ASSERT_EQ(::chmod(plain.c_str(), 0604), 0);
    sh(fmt::format("touch -d @1500000000 {} && touch -d @1400000000 {}", q(script), q(plain)));
    PluginClient packer(dir.sub("unused.tar"));
    std::string dest = dir.sub("packed.tar.gz");
    auto r = packer.reply(Op::Pack{dest, {{dir.sub("src"), "src"}}});
    ASSERT_NE(r.get_if<Reply::Ok>(), nullptr) << testing::describe(r);
    std::string out = dir.sub("x");
    sh(fmt::format("mkdir -p {0} && tar -xf {1} -C {0}", q(out), q(dest)));
    PluginClient plugin(dest);
    std::map<std::string, pp::WireEntry> listed;
    for (auto& e : testing::entries_of(plugin.reply(Op::List{"/src"}))) listed[e.name] = e;
    for (const char* name : {"run.sh", "notes.txt"}) {
        struct stat st;
        ASSERT_EQ(::stat((out + "/src/" + name).c_str(), &st), 0);
        struct stat orig;
        ASSERT_EQ(::stat(dir.sub(std::string("src/") + name).c_str(), &orig), 0);
        EXPECT_EQ(st.st_mode & 07777, orig.st_mode & 07777) << name << ": tar -x restores the stored mode";
        EXPECT_EQ(st.st_mtime, orig.st_mtime) << name;
        EXPECT_EQ(listed[name].mode, orig.st_mode & 0777) << name << ": the entry carries the stored mode";
        EXPECT_EQ(listed[name].mtime, std::optional<std::uint64_t>(static_cast<std::uint64_t>(orig.st_mtime))) << name;
    }
}

}  // namespace
}  // namespace zorvik::tarvane
