// The plugin program driven as the host drives it: over an abstract socket,
// one request at a time, on archives made by the real tools.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <cstdlib>
#include <map>
#include <set>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "tar_index.hpp"
#include "tar_pack.hpp"
#include "tar_plugin.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/plugin_protocol/wire.hpp"
#include "zorvik/test_support/plugin_session.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::tarvane {
namespace {

namespace pp = plugin_protocol;
using pp::Op;
using pp::PluginErrorKind;
using pp::Reply;
using testing::PluginClient;
using testing::q;
using testing::sh;

// The largest 64-bit value, passed as the size cap of a read or the length of a download when the
// whole entry is wanted.
constexpr std::uint64_t kNoCap = ~std::uint64_t{0};

// The reply expression usually sends a request, so its value is stored first and used for both the
// check and the message; evaluating it twice would send the request twice. The do/while makes the
// macro one statement, usable in a loop or branch without surprises.
#define EXPECT_ERROR(reply, kind, text)                                                          \
    do {                                                                                         \
        const Reply reply_once_ = (reply);                                                       \
        EXPECT_TRUE(testing::is_error(reply_once_, (kind), (text)))                              \
            << testing::describe(reply_once_) << " wanted: " << (text);                          \
    } while (0)

// A source tree with a few folders, files of several sizes and a long name.
struct Tree {
    // Holds files only. The empty folder that `make_tree` adds is not in it and has to be checked
    // separately.
    std::map<std::string, std::string> files;  // relative path -> contents
};

// Writes the files below `root` and returns their contents, which the tests then compare with what
// the plugin or a tool gives back. The path with 140 letters L is 148 characters long, more than a
// tar header's 100-byte name field holds, and `empty` covers an entry without data.
Tree make_tree(const test_support::TempFolder& dir, const std::string& root) {
    Tree t;
    t.files["a.txt"] = "alpha";
    t.files["empty"] = "";
    t.files["sub/b.bin"] = testing::pattern(300'000, 11);
    t.files["sub/deeper/c.txt"] = "charlie\n";
    t.files["sub/" + std::string(140, 'L') + ".txt"] = "long";
    t.files["z/big.bin"] = testing::pattern(1'200'000, 12);
    for (const auto& [rel, data] : t.files) dir.write(root + "/" + rel, data);
    dir.mkdir(root + "/emptydir");
    return t;
}

// Runs the program against an archive that does not exist, from its greeting to its exit status.
// The next answer after the two dropped messages must belong to the List request; an answer to
// either of them would be taken for it and break the order.
TEST(PluginProgram, GreetsServesInOrderAndEndsCleanly) {
    test_support::TempFolder dir;
    PluginClient plugin(dir.sub("missing.tar"));
    EXPECT_EQ(plugin.hello().plugin_id, "tar");
    EXPECT_EQ(plugin.hello().protocol_version, 1u);
    // Messages a plugin never answers are dropped.
    plugin.send(pp::PluginMessage::Hello{1, "host"});
    plugin.send(pp::PluginMessage::Progress{9, 1, "x"});
    // A missing archive looks empty.
    EXPECT_TRUE(testing::entries_of(plugin.reply(Op::List{"/"})).empty());
    auto root = plugin.reply(Op::Stat{"/"});
    ASSERT_NE(root.get_if<Reply::Entry>(), nullptr) << testing::describe(root);
    // The archive has no entry to describe the root, so the reply is a made-up folder with an
    // empty name and mode 0755.
    EXPECT_EQ(root.get_if<Reply::Entry>()->entry, (pp::WireEntry{"", std::nullopt, 0, 0755, true, false}));
    auto st = plugin.close();
    EXPECT_TRUE(st.success()) << base::exit_status_text(st) << plugin.stderr_text();
}

// Builds a fresh uncompressed archive for each test, with a hard link, a symbolic link, an empty
// folder and a sparse file beside the common tree. `tree` does not list these additions, so the
// tests check them one by one.
class PlainArchive : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests need no check of
        // their own for tar.
        if (!testing::have_tools({"tar"})) GTEST_FAIL() << "GNU tar is missing";
        tree = make_tree(dir, "src");
        ::chmod(dir.sub("src/emptydir").c_str(), 0700);
        // The touch comes after the hard link is made, so both names get the time, being one file.
        // `a.txt` is packed before `hard.txt` and therefore holds the data. The sparse file is
        // 3,000,000 bytes of hole plus `end`, 3,000,003 in all.
        sh(fmt::format("cd {} && ln -s a.txt link && ln a.txt hard.txt && touch -d @1700000000 a.txt && "
                       "dd if=/dev/zero of=sparse bs=1 count=0 seek=3000000 2>/dev/null && printf end >> sparse && "
                       "tar --format=gnu -S -cf {} a.txt hard.txt link empty emptydir sub z sparse",
                       q(dir.sub("src")), q(dir.sub("t.tar"))));
        archive = dir.sub("t.tar");
    }
    test_support::TempFolder dir;
    Tree tree;
    std::string archive;
};

// Checks names, attributes and folder totals as the host sees them. Paths may lack the leading
// slash or end in one, but `.` parts in a request are not resolved, and error texts repeat the
// path exactly as it was asked for.
TEST_F(PlainArchive, ListingAndStat) {
    PluginClient plugin(archive);
    auto root = testing::entries_of(plugin.reply(Op::List{"/"}));
    std::vector<std::string> names;
    // A slash marks a folder and an at sign a symbolic link, so one comparison covers the order
    // and the kinds together.
    for (const auto& e : root) names.push_back(e.name + (e.is_dir ? "/" : "") + (e.is_symlink ? "@" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "empty", "emptydir/", "hard.txt", "link@", "sparse", "sub/", "z/"}));
    for (const auto& e : root) {
        if (e.name == "a.txt") {
            EXPECT_EQ(e.size, 5u);
            EXPECT_EQ(e.mtime, 1700000000u);
        }
        if (e.name == "emptydir") {
            EXPECT_EQ(e.mode, 0700u);
        }
        if (e.name == "hard.txt") {
            EXPECT_EQ(e.size, 5u) << "a hard link has its target's size";
        }
        if (e.name == "sparse") {
            EXPECT_EQ(e.size, 3000003u);
        }
        if (e.name == "link") {
            EXPECT_EQ(e.size, 5u) << "a symbolic link has its target's length";
        }
    }
    // `b.bin`, the folder `deeper` and the file with the long name: only direct children are
    // listed, so `deeper/c.txt` is not counted.
    EXPECT_EQ(testing::entries_of(plugin.reply(Op::List{"sub/"})).size(), 3u);
    EXPECT_ERROR(plugin.reply(Op::List{"/sub/./deeper"}), PluginErrorKind::NotADirectory, "not a directory: /sub/./deeper");
    EXPECT_ERROR(plugin.reply(Op::List{"/a.txt"}), PluginErrorKind::NotADirectory, "not a directory: /a.txt");
    auto st = plugin.reply(Op::Stat{"/link"});
    ASSERT_NE(st.get_if<Reply::Entry>(), nullptr);
    EXPECT_TRUE(st.get_if<Reply::Entry>()->entry.is_symlink);
    EXPECT_ERROR(plugin.reply(Op::Stat{"/nope/"}), PluginErrorKind::NotFound, "stat: not found: /nope/");
    auto tree_stats = plugin.reply(Op::StatTree{"/sub"});
    ASSERT_NE(tree_stats.get_if<Reply::TreeStats>(), nullptr);
    // The sizes of `b.bin`, `charlie` with its newline, and `long`. Files at every depth count,
    // and the folder `deeper` adds nothing to the file count of 3.
    EXPECT_EQ(tree_stats.get_if<Reply::TreeStats>()->stats, (pp::TreeStats{300'000 + 8 + 4, 3}));
    auto file_stats = plugin.reply(Op::StatTree{"/a.txt"});
    EXPECT_EQ(file_stats.get_if<Reply::TreeStats>()->stats, (pp::TreeStats{5, 1}));
    EXPECT_ERROR(plugin.reply(Op::StatTree{"/nope"}), PluginErrorKind::NotFound, "no such path: /nope");
    auto caps = plugin.reply(Op::QueryCaps{});
    ASSERT_NE(caps.get_if<Reply::Caps>(), nullptr);
    // Range reading stays unset in the wanted set. The capability speaks for the whole archive, so
    // one sparse entry is enough to withdraw it, although a range of an ordinary entry in this
    // archive is still served when asked for.
    pp::Capabilities want;
    want.can_read_stream = want.can_local_transfer = want.can_stat_tree = want.can_download_batch = true;
    want.can_create_batch_files = true;
    EXPECT_EQ(caps.get_if<Reply::Caps>()->caps, want) << "a sparse entry turns ranges off";
}

// Goes through each way of getting an entry's bytes: a whole read, a range, a stream and a
// download to a local file. The cases sit at the edges: a cap equal to the size, ranges at and
// over the end, an empty file, and offsets beyond the data.
TEST_F(PlainArchive, ReadsRangesStreamsAndDownloads) {
    PluginClient plugin(archive);
    const std::string& big = tree.files["z/big.bin"];
    EXPECT_EQ(testing::bytes_of(plugin.reply(Op::Read{"/a.txt", 5})), "alpha");
    // The cap is inclusive: 5 bytes pass with a cap of 5 and are refused with 4. The refusal is an
    // error, not a shortened read.
    EXPECT_ERROR(plugin.reply(Op::Read{"/a.txt", 4}), PluginErrorKind::TooLarge, "5 bytes exceeds cap 4");
    EXPECT_EQ(testing::bytes_of(plugin.reply(Op::Read{"hard.txt", kNoCap})), "alpha");
    // A symbolic link is a link entry whose data is its target, so that a
    // copy can make the link again.
    EXPECT_EQ(testing::bytes_of(plugin.reply(Op::Read{"/link", kNoCap})), "a.txt");
    EXPECT_EQ(testing::read_stream(plugin, testing::stream_id_of(plugin.reply(Op::OpenReadStream{"/link"}))), "a.txt");
    EXPECT_NE(plugin.reply(Op::DownloadLocal{"/link", dir.sub("link.out"), 0, kNoCap}).get_if<Reply::Ok>(), nullptr);
    EXPECT_EQ(testing::read_file(dir.sub("link.out")), "a.txt");
    // The kind NotADirectory also serves for the opposite case, a folder where a file is needed;
    // the text tells them apart.
    EXPECT_ERROR(plugin.reply(Op::Read{"/sub", kNoCap}), PluginErrorKind::NotADirectory, "is a directory: /sub");
    EXPECT_ERROR(plugin.reply(Op::Read{"/sub/none", kNoCap}), PluginErrorKind::NotFound, "no such file: /sub/none");
    EXPECT_EQ(testing::bytes_of(plugin.reply(Op::ReadRange{"/z/big.bin", 1000, 50})), big.substr(1000, 50));
    // A range that runs over the end is cut to what exists, here 3 of the 50 bytes. One that
    // starts exactly at the end gives an empty answer and no error.
    EXPECT_EQ(testing::bytes_of(plugin.reply(Op::ReadRange{"/z/big.bin", big.size() - 3, 50})), big.substr(big.size() - 3));
    EXPECT_EQ(testing::bytes_of(plugin.reply(Op::ReadRange{"/a.txt", 5, 5})), "");
    EXPECT_ERROR(plugin.reply(Op::ReadRange{"/sparse", 0, 5}), PluginErrorKind::Unsupported, "no random access to this entry");

    auto id = testing::stream_id_of(plugin.reply(Op::OpenReadStream{"/z/big.bin"}));
    EXPECT_TRUE(testing::read_stream(plugin, id) == big);
    // A stream that was read to its end is forgotten, so its number is unknown from then on.
    // Closing an unknown number is still answered with Ok, so a host may close without knowing
    // whether the stream has ended.
    EXPECT_ERROR(plugin.reply(Op::ReadStreamNext{id}), PluginErrorKind::Other, fmt::format("unknown stream {}", id));
    EXPECT_NE(plugin.reply(Op::CloseReadStream{999}).get_if<Reply::Ok>(), nullptr);
    auto empty = testing::stream_id_of(plugin.reply(Op::OpenReadStream{"/empty"}));
    EXPECT_EQ(testing::read_stream(plugin, empty), "");

    // The sparse entry is served expanded, through a pass over the archive.
    std::string sparse = testing::read_file(dir.sub("src/sparse"));
    // The expected bytes come from the file on disk, with the hole read as zeros, and not from the
    // stored sparse pieces.
    auto sid = testing::stream_id_of(plugin.reply(Op::OpenReadStream{"/sparse"}));
    EXPECT_TRUE(testing::read_stream(plugin, sid) == sparse);
    EXPECT_TRUE(testing::bytes_of(plugin.reply(Op::Read{"/sparse", kNoCap})) == sparse);

    std::string out = dir.sub("out.bin");
    EXPECT_NE(plugin.reply(Op::DownloadLocal{"/z/big.bin", out, 0, kNoCap}).get_if<Reply::Ok>(), nullptr);
    EXPECT_TRUE(testing::read_file(out) == big);
    // Writes source bytes 100 to 1,099 at the same offset of the target. The target already holds
    // the whole file, so any truncation or shift would show.
    EXPECT_NE(plugin.reply(Op::DownloadLocal{"/z/big.bin", out, 100, 1000}).get_if<Reply::Ok>(), nullptr);
    EXPECT_TRUE(testing::read_file(out) == big) << "a piece at an offset leaves the rest";
    // The file is new and the piece starts at 2,999,999, the last byte of the hole: one zero byte
    // and then `end`, 4 bytes although 100 were asked for. The expected string needs its length
    // given, since it starts with a zero byte.
    EXPECT_NE(plugin.reply(Op::DownloadLocal{"/sparse", dir.sub("sp"), 2999999, 100}).get_if<Reply::Ok>(), nullptr);
    EXPECT_TRUE(testing::read_file(dir.sub("sp")) == std::string(2999999, '\0') + std::string("\0end", 4));
    testing::write_file(dir.sub("four"), "abcd");
    // Offset 10 lies behind the 5 bytes of `a.txt`. There is nothing to copy, and the target must
    // be neither extended to the offset nor cut.
    EXPECT_NE(plugin.reply(Op::DownloadLocal{"/a.txt", dir.sub("four"), 10, 5}).get_if<Reply::Ok>(), nullptr);
    EXPECT_EQ(testing::read_file(dir.sub("four")), "abcd");
}

// Two kinds of refusal are kept apart: ReadOnly for changes a tar archive does not take, with a
// hint at pack, and Unsupported for operations this plugin does not have at all.
TEST_F(PlainArchive, ChangeRequestsAndUnsupportedOnes) {
    PluginClient plugin(archive);
    const std::string ro = "tar archives are read-only; use pack to create a new archive";
    EXPECT_ERROR(plugin.reply(Op::Mkdir{"/n"}), PluginErrorKind::ReadOnly, ro);
    EXPECT_ERROR(plugin.reply(Op::Rename{"/a.txt", "/b"}), PluginErrorKind::ReadOnly, ro);
    EXPECT_ERROR(plugin.reply(Op::Remove{"/a.txt", true}), PluginErrorKind::ReadOnly, ro);
    EXPECT_ERROR(plugin.reply(Op::Write{"/a.txt", "x"}), PluginErrorKind::ReadOnly, ro);
    EXPECT_ERROR(plugin.reply(Op::UploadLocal{dir.sub("src/a.txt"), "/a", 0, 5}), PluginErrorKind::ReadOnly, ro);
    EXPECT_ERROR(plugin.reply(Op::Trash{"/a.txt"}), PluginErrorKind::Unsupported, "trash not supported");
    EXPECT_ERROR(plugin.reply(Op::Unlock{"pw"}), PluginErrorKind::Unsupported, "unlock not supported");
    EXPECT_ERROR(plugin.reply(Op::WriteChunk{"/a.txt", 0, "x"}), PluginErrorKind::Unsupported, "write_chunk not supported");
    EXPECT_ERROR(plugin.reply(Op::Render{"i", 1, "o", 1}), PluginErrorKind::Unsupported,
                 "this is a VFS plugin and does not render");
    EXPECT_ERROR(plugin.reply(Op::AddLocal{{{dir.sub("src/a.txt"), "a"}}, false}), PluginErrorKind::Unsupported,
                 "add_local not supported");
}

// A tar may hold both a file `a` and entries below `a/`. The folder is shown first whichever comes
// first in the archive, as `a` and `c` show with opposite orders. Names sort by byte value, so `B`
// comes before `a`.
TEST(Listing, AFileAndAFolderOfTheSameNameAreBothShownFolderFirst) {
    test_support::TempFolder dir;
    testing::write_file(dir.sub("s.tar"), testing::TarBuilder()
                                              .entry("a", '0', "file a")
                                              .entry("a/b", '0', "b")
                                              .entry("c/d", '0', "d")
                                              .entry("c", '0', "file c")
                                              .entry("B", '0', "upper case first")
                                              .finish());
    PluginClient plugin(dir.sub("s.tar"));
    std::vector<std::string> names;
    for (const auto& e : testing::entries_of(plugin.reply(Op::List{"/"}))) names.push_back(e.name + (e.is_dir ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a/", "a", "c/", "c"}));
    // The same path means the file when it is read and the folder when it is listed.
    EXPECT_EQ(testing::bytes_of(plugin.reply(Op::Read{"/a", kNoCap})), "file a");
    EXPECT_EQ(testing::entries_of(plugin.reply(Op::List{"/a"})).size(), 1u);
}

// An archive that cannot be indexed does not stop the program. Requests that need the index all
// get the one stored message, even for the root or for paths that could not exist.
TEST(BrokenArchive, EveryArchiveRequestAnswersTheKeptError) {
    test_support::TempFolder dir;
    testing::write_file(dir.sub("not.tar"), std::string(4096, 'n'));
    PluginClient plugin(dir.sub("not.tar"));
    const std::string text = "error reading header: archive header checksum mismatch";
    for (Op op : {Op(Op::List{"/"}), Op(Op::Stat{"/"}), Op(Op::Read{"/x", 1}), Op(Op::ReadRange{"/x", 0, 1}),
                  Op(Op::OpenReadStream{"/x"}), Op(Op::DownloadLocal{"/x", dir.sub("o"), 0, 1}), Op(Op::StatTree{"/"})}) {
        EXPECT_ERROR(plugin.reply(op), PluginErrorKind::Other, text);
    }
    // These requests do not depend on the index: capabilities are still told, a stream number is
    // looked up among the open streams, and a pack writes another archive.
    EXPECT_NE(plugin.reply(Op::QueryCaps{}).get_if<Reply::Caps>(), nullptr);
    EXPECT_ERROR(plugin.reply(Op::ReadStreamNext{1}), PluginErrorKind::Other, "unknown stream 1");
    dir.write("src/f", "f");
    EXPECT_NE(plugin.reply(Op::Pack{dir.sub("new.tar"), {{dir.sub("src/f"), "f"}}}).get_if<Reply::Ok>(), nullptr);
}

// One way of making a compressed archive: the archive's name, which also decides how it is
// decoded, the programs it needs, and the command.
struct Kind {
    const char* name;
    std::vector<const char*> tools;
    const char* make;  // shell text run in the source folder; $F is the archive
};

// Decodes archives as different tools lay them out: one stream, several gzip members, parallel
// bzip2 and xz. Each must give the same sizes and contents as the files on disk.
TEST(CompressedArchives, MadeByTheToolsAreReadWhole) {
    const Kind kinds[] = {
        {"t.tar.gz", {"tar", "gzip"}, "tar -S -czf $F ."},
        {"t.tgz", {"tar", "pigz"}, "tar -S -cf - . | pigz -p 4 -b 128 > $F"},
        // One tar stream cut into pieces, each its own gzip member.
        {"m.tar.gz", {"tar", "gzip", "split"},
         "tar -S -cf $F.plain . && split -b 400000 $F.plain $F.part. && : > $F && for p in $F.part.*; do gzip -c $p >> $F; done"},
        {"t.tar.bz2", {"tar", "bzip2"}, "tar -S -cjf $F ."},
        {"p.tar.bz2", {"tar", "pbzip2"}, "tar -S -cf - . | pbzip2 -b1 -p4 > $F"},
        {"t.tar.xz", {"tar", "xz"}, "tar -S -cJf $F ."},
        {"p.tar.xz", {"tar", "pixz"}, "tar -S -cf - . | pixz -p 4 > $F"},
        {"t.tar.zst", {"tar", "zstd"}, "tar -S --zstd -cf $F ."},
    };
    test_support::TempFolder dir;
    Tree tree = make_tree(dir, "src");
    // A sparse file, stored by GNU tar as a sparse entry (-S).
    sh(fmt::format("cd {} && printf head > holes && dd if=/dev/zero of=holes bs=1 count=0 seek=2000000 2>/dev/null && "
                   "printf tail >> holes",
                   q(dir.sub("src"))));
    // dd cuts its output at the seek position and not at zero, so `head` survives and `holes`
    // becomes 2,000,004 bytes: 4 bytes, a gap of zeros up to 2,000,000, and `tail`. The contents
    // are read back from disk to serve as the expected value.
    tree.files["holes"] = testing::read_file(dir.sub("src/holes"));
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        bool tools = true;
        for (const char* t : k.tools) tools = tools && testing::have_tools({t});
        // A tool that is not installed fails the test, but the loop goes on so that the other
        // kinds are still checked.
        if (!tools) {
            ADD_FAILURE() << "a tool for " << k.name << " is missing";
            continue;
        }
        std::string archive = dir.sub(k.name);
        // The command runs inside the source folder, while the archive and its helper files lie
        // beside that folder. Otherwise `tar .` would pack its own output.
        sh(fmt::format("cd {} && F={} && {}", q(dir.sub("src")), q(archive), k.make));
        PluginClient plugin(archive);
        auto caps = plugin.reply(Op::QueryCaps{});
        ASSERT_NE(caps.get_if<Reply::Caps>(), nullptr);
        // An offset in the decoded data does not say where to read in a compressed file, so ranges
        // are neither offered nor served here.
        EXPECT_FALSE(caps.get_if<Reply::Caps>()->caps.can_read_range);
        EXPECT_ERROR(plugin.reply(Op::ReadRange{"/a.txt", 0, 1}), PluginErrorKind::Unsupported, "no random access to this entry");
        for (const auto& [rel, data] : tree.files) {
            SCOPED_TRACE(rel);
            // The keys of `tree.files` have no leading slash, and they are sent that way on
            // purpose.
            auto st = plugin.reply(Op::Stat{rel});
            ASSERT_NE(st.get_if<Reply::Entry>(), nullptr) << testing::describe(st);
            EXPECT_EQ(st.get_if<Reply::Entry>()->entry.size, data.size());
        }
        // Streams in archive order, a download, and a whole read.
        for (const auto& [rel, data] : tree.files) {
            auto id = testing::stream_id_of(plugin.reply(Op::OpenReadStream{rel}));
            EXPECT_TRUE(testing::read_stream(plugin, id) == data) << rel;
        }
        std::string out = dir.sub("dl");
        EXPECT_NE(plugin.reply(Op::DownloadLocal{"/z/big.bin", out, 1000, 500'000}).get_if<Reply::Ok>(), nullptr);
        // The copy puts 500,000 bytes at offset 1,000, so the part before them reads as zeros and
        // the file ends with the piece.
        EXPECT_TRUE(testing::read_file(out) == std::string(1000, '\0') + tree.files["z/big.bin"].substr(1000, 500'000));
        EXPECT_TRUE(testing::bytes_of(plugin.reply(Op::Read{"/sub/b.bin", kNoCap})) == tree.files["sub/b.bin"]);
        EXPECT_ERROR(plugin.reply(Op::Read{"/sub/b.bin", 10}), PluginErrorKind::TooLarge, "300000 bytes exceeds cap 10");
    }
}

// Sets an environment variable for the plugins started in its lifetime.
class ScopedEnv {
public:
    // The old value is copied before setenv runs, since that call may invalidate the pointer
    // getenv returned. The name is kept only as a pointer, so it has to outlive the object, as a
    // string literal does. A plugin takes the variable over when it is started, so the object must
    // be made first.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that was not set before is removed again and not left as an empty string, because
    // programs can tell the two apart.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty when the variable did not exist before.
    std::optional<std::string> old_;
};

// A compressed archive with ten entries (numbers 0 to 9).
std::string ten_entry_archive(const test_support::TempFolder& dir, std::vector<std::string>& data,
                              const char* compress = "gzip") {
    testing::TarBuilder b;
    for (int i = 0; i < 10; ++i) {
        // Entry i has 100,000 + i bytes and its own pattern seed, so a mix-up of two entries shows
        // in the size as well as in the contents.
        data.push_back(testing::pattern(100'000 + static_cast<std::size_t>(i), static_cast<unsigned>(i)));
        b.entry(fmt::format("e{}", i), '0', data.back());
    }
    testing::write_file(dir.sub("ten.tar"), b.finish());
    std::string tool(compress);
    // `compress` may carry options: `zstd -q` is cut at the first space to `zstd`, which selects
    // the suffix `zst`. Without a space, find returns npos and the whole string is kept. A tool
    // that is not in the map makes `at` throw.
    tool = tool.substr(0, tool.find(' '));
    const std::map<std::string, std::string> suffixes{{"gzip", "gz"}, {"zstd", "zst"}, {"xz", "xz"}, {"bzip2", "bz2"}};
    std::string out = dir.sub("ten.tar." + suffixes.at(tool));
    sh(fmt::format("{} -c {} > {}", compress, q(dir.sub("ten.tar")), q(out)));
    return out;
}

// Counts how often the plugin opens the archive to tell when it starts decoding anew. Streams and
// downloads share one cursor that moves forward; going back costs a new pass, and a whole read
// uses a pass of its own.
TEST(ScanCursor, GoesForwardInOnePassAndRestartsForEarlierEntries) {
    test_support::TempFolder dir;
    // A memory-backed temporary folder: the decompressed stream is not kept.
    ScopedEnv tmp("TMPDIR", "/dev/shm");
    std::vector<std::string> data;
    std::string archive = ten_entry_archive(dir, data);
    // Made before the plugin starts, so that the pass that builds the index is counted as the
    // first open.
    testing::OpenCounter opens(archive);
    PluginClient plugin(archive);
    EXPECT_EQ(opens.count(), 1) << "the index is built in one pass";
    auto stream = [&](int i) { return testing::read_stream(plugin, testing::stream_id_of(plugin.reply(Op::OpenReadStream{fmt::format("/e{}", i)}))); };
    auto download = [&](int i) {
        std::string out = dir.sub(fmt::format("d{}", i));
        EXPECT_NE(plugin.reply(Op::DownloadLocal{fmt::format("/e{}", i), out, 0, kNoCap}).get_if<Reply::Ok>(), nullptr);
        return testing::read_file(out);
    };
    // Opening entry 3 starts the second pass. Entries 7, 8 and 9 lie ahead of it, and the change
    // from streams to downloads halfway must not start another.
    EXPECT_TRUE(stream(3) == data[3]);
    EXPECT_TRUE(stream(7) == data[7]);
    EXPECT_TRUE(download(8) == data[8]);
    EXPECT_TRUE(download(9) == data[9]);
    EXPECT_EQ(opens.count(), 2) << "entries 3, 7, 8 and 9 in one pass";
    EXPECT_TRUE(download(2) == data[2]);
    EXPECT_EQ(opens.count(), 3) << "an earlier entry starts a new pass";
    // The cursor now stands behind the data of entry 2, so even the entry just served counts as an
    // earlier one.
    EXPECT_TRUE(download(2) == data[2]);
    EXPECT_EQ(opens.count(), 4) << "the same entry again starts a new pass";
    EXPECT_TRUE(testing::bytes_of(plugin.reply(Op::Read{"/e6", kNoCap})) == data[6]);
    EXPECT_EQ(opens.count(), 5) << "a whole read scans on its own";
    // The cursor still stands behind entry 2 from the last download, so entry 5 is reached going
    // forward. Had the read of entry 6 moved it, a sixth open would be needed.
    EXPECT_TRUE(stream(5) == data[5]);
    EXPECT_EQ(opens.count(), 5) << "the read did not disturb the cursor";
    // A stream closed in the middle: the cursor goes on with the next request.
    auto half = testing::stream_id_of(plugin.reply(Op::OpenReadStream{"/e6"}));
    // One piece is read so that the stream is really under way before it is closed.
    EXPECT_FALSE(testing::bytes_of(plugin.reply(Op::ReadStreamNext{half})).empty());
    EXPECT_NE(plugin.reply(Op::CloseReadStream{half}).get_if<Reply::Ok>(), nullptr);
    EXPECT_TRUE(stream(7) == data[7]);
    EXPECT_EQ(opens.count(), 5);
}

// The first stream is left open after one piece while other entries of the same archive are asked
// for. A plugin that waited for the host to drain it would hang here, because the host reads
// nothing from it until the end.
TEST(ScanCursor, AStreamLeftUnreadDoesNotHoldUpLaterRequests) {
    test_support::TempFolder dir;
    // Nothing kept by the index pass: every entry goes through a cursor.
    ScopedEnv tmp("TMPDIR", "/dev/shm");
    std::vector<std::string> data;
    testing::TarBuilder b;
    data.push_back(testing::pattern(3'000'000, 1));  // far more than a stream channel holds
    data.push_back("small one");
    data.push_back(testing::pattern(2'000'000, 3));
    for (std::size_t i = 0; i < data.size(); ++i) b.entry(fmt::format("e{}", i), '0', data[i]);
    testing::write_file(dir.sub("u.tar"), b.finish());
    sh(fmt::format("zstd -q -c {} > {}", q(dir.sub("u.tar")), q(dir.sub("u.tar.zst"))));
    PluginClient plugin(dir.sub("u.tar.zst"));
    auto first = testing::stream_id_of(plugin.reply(Op::OpenReadStream{"/e0"}));
    // The piece is kept, since the final check joins it with the rest of the stream and expects
    // all 3,000,000 bytes without a gap or a repeat.
    std::string head = testing::bytes_of(plugin.reply(Op::ReadStreamNext{first}));
    // Entries 1 and 2 lie behind the unread data of entry 0, so serving them means getting past an
    // entry whose reader is not done.
    auto second = testing::stream_id_of(plugin.reply(Op::OpenReadStream{"/e1"}));
    EXPECT_EQ(testing::read_stream(plugin, second), "small one");
    EXPECT_NE(plugin.reply(Op::DownloadLocal{"/e2", dir.sub("e2"), 0, kNoCap}).get_if<Reply::Ok>(), nullptr);
    EXPECT_TRUE(testing::read_file(dir.sub("e2")) == data[2]);
    // The first stream is still whole.
    EXPECT_TRUE(head + testing::read_stream(plugin, first) == data[0]);
}

// A name stored twice, a hard link to its first version, and a pax entry with a wrong header size
// are read from a plain and from an xz archive. What GNU tar extracts serves as the reference.
TEST(SpecialEntries, DuplicatesLinksAndPaxRecordsAreServedAsExtracted) {
    test_support::TempFolder dir;
    // The hard link stands between the two versions of `same`, so it belongs to the first. The
    // `paxed` entry is put together by hand: the nested builder gives a header with size 0, then
    // follows one data block of 5 + 507 = 512 bytes, and only the pax record before it tells the
    // true size.
    testing::write_file(dir.sub("d.tar"),
                        testing::TarBuilder()
                            .pax({{"comment", "a global record"}}, 'g')
                            .entry("same", '0', "first version")
                            .entry("link", '1', "", 0644, 1000, "same")
                            .entry("other", '0', "o")
                            .entry("same", '0', "second, longer version")
                            .entry("soft", '2', "", 0777, 1000, "other")
                            .pax({{"size", "5"}, {"mtime", "1600000000.25"}})
                            .raw(testing::TarBuilder().entry("paxed", '0', "", 0644, 7).finish().substr(0, 512) + "hello" +
                                 std::string(507, '\0'))
                            .entry("last", '0', "end")
                            .finish());
    sh(fmt::format("xz -c {} > {}", q(dir.sub("d.tar")), q(dir.sub("d.tar.xz"))));
    // Without tar just this comparison is left out; the plugin is checked in either case.
    if (testing::have_tools({"tar"})) {
        // GNU tar extracts the same contents.
        sh(fmt::format("mkdir {0} && tar -xf {1} -C {0}", q(dir.sub("x")), q(dir.sub("d.tar"))));
        EXPECT_EQ(testing::read_file(dir.sub("x/same")), "second, longer version");
        // The link was made while `same` still was the first version, and extracting the later
        // entry replaces the name, not the file the link shares.
        EXPECT_EQ(testing::read_file(dir.sub("x/link")), "first version");
        EXPECT_EQ(testing::read_file(dir.sub("x/paxed")), "hello");
    }
    for (const char* name : {"d.tar", "d.tar.xz"}) {
        SCOPED_TRACE(name);
        PluginClient plugin(dir.sub(name));
        auto listing = testing::entries_of(plugin.reply(Op::List{"/"}));
        std::vector<std::string> names;
        for (const auto& e : listing) names.push_back(e.name + (e.is_symlink ? "@" : ""));
        // The two entries named `same` show as one, and the global pax record is not listed.
        EXPECT_EQ(names, (std::vector<std::string>{"last", "link", "other", "paxed", "same", "soft@"}));
        auto read = [&](const char* path) { return testing::bytes_of(plugin.reply(Op::Read{path, kNoCap})); };
        auto stream = [&](const char* path) {
            return testing::read_stream(plugin, testing::stream_id_of(plugin.reply(Op::OpenReadStream{path})));
        };
        EXPECT_EQ(read("/same"), "second, longer version");
        EXPECT_EQ(read("/link"), "first version");
        EXPECT_EQ(read("/paxed"), "hello");
        EXPECT_EQ(read("/last"), "end");
        // In archive order through the cursor.
        EXPECT_EQ(stream("/link"), "first version");
        // The data of these four requests lies in entries 1, 4, 6 and 7, counting the global
        // record as 0: the link's data is that of the first `same`. So the order is ascending
        // although `/link` itself is entry 2.
        EXPECT_EQ(stream("/same"), "second, longer version");
        EXPECT_EQ(stream("/paxed"), "hello");
        EXPECT_EQ(stream("/last"), "end");
        auto st = plugin.reply(Op::Stat{"/paxed"});
        ASSERT_NE(st.get_if<Reply::Entry>(), nullptr);
        EXPECT_EQ(st.get_if<Reply::Entry>()->entry.size, 5u);
        EXPECT_EQ(st.get_if<Reply::Entry>()->entry.mtime, 1600000000u);
    }
}

// The index stays the one built at start, while the file under the archive's name is exchanged. A
// pass compares what it finds with the index, so the host gets an error and not the bytes of some
// other entry.
TEST(ScanCursor, AnArchiveChangedOnDiskIsReported) {
    test_support::TempFolder dir;
    ScopedEnv tmp("TMPDIR", "/dev/shm");
    std::vector<std::string> data;
    std::string archive = ten_entry_archive(dir, data);
    PluginClient plugin(archive);
    // Replaced (a new file under the old name), the way tools rewrite archives.
    auto replace = [&](const std::vector<std::pair<std::string, std::string>>& entries) {
        testing::TarBuilder b;
        for (const auto& [name, contents] : entries) b.entry(name, '0', contents);
        testing::write_file(dir.sub("new.tar"), b.finish());
        // The new archive is completed under another name and then moved over the old one, so the
        // plugin meets either the old file or the whole new one, not a half-written one.
        sh(fmt::format("gzip -c {} > {} && mv {} {}", q(dir.sub("new.tar")), q(dir.sub("new.gz")), q(dir.sub("new.gz")),
                       q(archive)));
    };
    // Returns the answer to the first piece only. Opening the stream still succeeds; the mismatch
    // comes out when data is asked for.
    auto next = [&](int i) {
        auto id = testing::stream_id_of(plugin.reply(Op::OpenReadStream{fmt::format("/e{}", i)}));
        return plugin.reply(Op::ReadStreamNext{id});
    };
    // The new archive ends after two entries, so entries 3 and 5 of the index cannot be reached.
    // Entry 1 is unchanged and can still be served.
    replace({{"e0", data[0]}, {"e1", data[1]}});
    EXPECT_ERROR(next(3), PluginErrorKind::Other, "entry past end of archive");
    EXPECT_ERROR(next(5), PluginErrorKind::Other, "entry past end of archive");
    // Entry 1 has 100,001 bytes, less than the limit given to substr, so the first piece is
    // expected to hold all of it.
    EXPECT_TRUE(testing::bytes_of(next(1)) == data[1].substr(0, 262144)) << "an earlier entry starts a new pass";
    replace({{"x0", "a"}, {"x1", "b"}});
    EXPECT_ERROR(next(0), PluginErrorKind::Other, "archive changed on disk: expected /e0, found /x0");
    // Entry 1 is asked for, but the message names `/e0`: a pass from the start checks the entries
    // it goes past too, and already the first one differs.
    EXPECT_ERROR(next(1), PluginErrorKind::Other, "archive changed on disk: expected /e0, found /x0");
}

// A temporary folder on disk (the build folder's file system) for the kept
// stream, empty again at the end.
class DiskTempFolder {
public:
    // The comma expression creates the folder before the variable points to it. The process number
    // in the name keeps test programs that run at the same time apart; two objects alive in one
    // process would share the folder.
    DiskTempFolder()
        : path_(fmt::format("{}/spill-test-{}", std::filesystem::current_path().string(), ::getpid())),
          env_((std::filesystem::create_directories(path_), "TMPDIR"), path_) {}
    // The body runs before the members are destroyed, so the folder goes first and TMPDIR gets its
    // old value back after it.
    ~DiskTempFolder() { std::filesystem::remove_all(path_); }
    bool empty() const { return std::filesystem::is_empty(path_); }

private:
    // Must be declared before `env_`: members are initialised in the order of their declaration,
    // and the constructor of `env_` reads this path.
    std::string path_;
    ScopedEnv env_;
};

// Reads ten entries backwards, the worst order for a cursor that only moves forward, and still
// expects a single open of the archive for each kind of compression.
TEST(KeptStream, TheIndexPassKeepsTheDecodedStreamForEveryCopy) {
    // The index pass keeps the stream it decodes in an unnamed file, and
    // every copy after it reads from there: archives without restart points
    // (one zstd frame, one xz block, one bzip2 stream) and with them (gzip's
    // checkpoints, xz blocks decoded on several threads) alike.
    if (!testing::have_tools({"zstd", "xz", "bzip2", "gzip"})) GTEST_FAIL() << "zstd, xz, bzip2 or gzip is missing";
    for (const char* compress : {"zstd -q", "xz -T1", "bzip2", "gzip", "xz -T2 --block-size=65536"}) {
        SCOPED_TRACE(compress);
        test_support::TempFolder dir;
        DiskTempFolder tmp;
        std::vector<std::string> data;
        std::string archive = ten_entry_archive(dir, data, compress);
        testing::OpenCounter opens(archive);
        {
            // The inner block ends the plugin before the check that its temporary folder is empty.
            PluginClient plugin(archive);
            // Against archive order, by every way of reading an entry.
            for (int i = 9; i >= 0; --i) {
                std::string path = fmt::format("/e{}", i);
                std::string got;
                // The remainder of i picks the way: entries 9, 6, 3 and 0 are downloaded, 7, 4 and
                // 1 streamed, 8, 5 and 2 read whole, so each way has to go backwards.
                if (i % 3 == 0) {
                    std::string out = dir.sub(fmt::format("d{}", i));
                    EXPECT_NE(plugin.reply(Op::DownloadLocal{path, out, 0, kNoCap}).get_if<Reply::Ok>(), nullptr);
                    got = testing::read_file(out);
                } else if (i % 3 == 1) {
                    got = testing::read_stream(plugin, testing::stream_id_of(plugin.reply(Op::OpenReadStream{path})));
                } else {
                    got = testing::bytes_of(plugin.reply(Op::Read{path, kNoCap}));
                }
                EXPECT_TRUE(got == data[static_cast<std::size_t>(i)]) << path;
            }
            EXPECT_EQ(opens.count(), 1) << "the index pass decoded the archive, nothing after it";
            // Replaced on disk: the kept stream is not used for the new file.
            testing::TarBuilder b;
            // The new archive has one entry with another name. Answering from the kept stream
            // would give the old `/e0` without an error, so the error shows that the file was
            // looked at again.
            b.entry("x0", '0', "a");
            testing::write_file(dir.sub("new.tar"), b.finish());
            sh(fmt::format("{} -c {} > {}.new && mv {}.new {}", compress, q(dir.sub("new.tar")), q(archive), q(archive),
                           q(archive)));
            EXPECT_ERROR(plugin.reply(Op::DownloadLocal{"/e0", dir.sub("x"), 0, kNoCap}), PluginErrorKind::Other,
                         "archive changed on disk: expected /e0, found /x0");
        }
        EXPECT_TRUE(tmp.empty()) << "the kept stream has no name";
    }
}

// Works on the plugin object itself, because the limit of the kept stream is a constructor
// argument.
TEST(KeptStream, AStreamKeptOnlyInPartIsCompletedByTheFirstPassAfterIt) {
    test_support::TempFolder dir;
    DiskTempFolder tmp;
    std::vector<std::string> data;
    std::string archive = ten_entry_archive(dir, data, "zstd -q");
    testing::OpenCounter opens(archive);
    // The index pass stops keeping inside the second entry.
    TarPlugin plugin(archive, 150'000);
    // Entry 0 takes a 512-byte header and 100,352 bytes of padded data. The data of entry 1
    // therefore runs from 101,376 to 201,377, and the limit of 150,000 falls inside it: entry 0 is
    // kept whole and entry 1 in part.
    ASSERT_FALSE(plugin.index().open_error) << *plugin.index().open_error;
    auto download = [&](int i) {
        std::string out = dir.sub(fmt::format("d{}", i));
        auto done = plugin.download_local(fmt::format("/e{}", i), out, 0, kNoCap);
        EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message);
        return testing::read_file(out);
    };
    // Does by hand what the client helper does over the socket: pieces are fetched until an empty
    // one marks the end. An error also ends the loop, with what came so far.
    auto stream = [&](int i) {
        auto id = plugin.open_read_stream(fmt::format("/e{}", i));
        EXPECT_TRUE(id.has_value());
        std::string out;
        for (;;) {
            auto chunk = plugin.read_stream_next(*id);
            EXPECT_TRUE(chunk.has_value()) << (chunk ? "" : chunk.error().message);
            if (!chunk || chunk->empty()) return out;
            out += *chunk;
        }
    };
    // Entry 0 lies wholly in the kept part, so the archive is not opened again.
    EXPECT_TRUE(download(0) == data[0]) << "from the part kept";
    EXPECT_EQ(opens.count(), 1);
    EXPECT_TRUE(stream(1) == data[1]) << "past it: through the cursor";
    EXPECT_TRUE(download(9) == data[9]);
    EXPECT_EQ(opens.count(), 2) << "one pass for both, keeping the rest";
    // Going down from 8 to 1, odd entries are streamed and even ones downloaded. All lie behind
    // the cursor, which stands after entry 9, so without the completed kept stream each step back
    // would need a new pass.
    for (int i = 8; i >= 1; --i) {
        EXPECT_TRUE((i % 2 ? stream(i) : download(i)) == data[static_cast<std::size_t>(i)]) << i;
    }
    EXPECT_EQ(opens.count(), 2) << "the entries behind the cursor came from the kept stream";
}

// Copies a folder tree the way the host does, with the order of the requests differing from the
// order in the archive. The number of opens must stay small for each layout, with restart points
// or without.
TEST(ScanCursor, AWholeFolderInTheCopyEnginesOrderTakesOnePass) {
    if (!testing::have_tools({"tar", "gzip", "xz", "zstd", "pzstd", "bzip2", "pbzip2"})) {
        FAIL() << "tar, gzip, xz, zstd, pzstd, bzip2 or pbzip2 is missing";
    }
    test_support::TempFolder dir;
    DiskTempFolder tmp;
    // Folders in folders, files made in an order other than their names':
    // GNU tar writes them depth first in the folder's own order, the copy
    // engine asks for them folder by folder in name order.
    for (int f = 0; f < 4; ++f) {
        // 7 and 20 have no common factor, so (i * 7) % 20 yields each number from 0 to 19 once, in
        // a mixed order: 19 gives 13, 18 gives 6, 17 gives 19.
        for (int i = 19; i >= 0; --i) {
            // The four groups of 20 files go to `top`, `top/s1`, `top/s2` and `top/s3/deep`. The
            // folder `s3` holds no file of its own, only another folder.
            std::string sub = f == 0 ? "" : fmt::format("/s{}", f) + (f == 3 ? "/deep" : "");
            dir.write(fmt::format("src/top{}/f{:02}", sub, (i * 7) % 20),
                      testing::pattern(40'000 + static_cast<std::size_t>(i * 100 + f), static_cast<unsigned>(i + 20 * f)));
        }
    }
    sh(fmt::format("cd {} && tar -cf ../tree.tar top", q(dir.sub("src"))));
    const std::string t = q(dir.sub("tree.tar"));
    const std::pair<const char*, std::string> archives[] = {
        {"tree.tar.gz", fmt::format("gzip -6 -c {}", t)},
        {"blocks.tar.xz", fmt::format("xz -1 -T4 --block-size=256KiB -c {}", t)},
        {"one.tar.xz", fmt::format("xz -1 -T1 -c {}", t)},
        {"frames.tar.zst", fmt::format("pzstd -q -p 4 -c {}", t)},
        {"one.tar.zst", fmt::format("zstd -q -c {}", t)},
        {"streams.tar.bz2", fmt::format("pbzip2 -b1 -c {}", t)},
        {"one.tar.bz2", fmt::format("bzip2 -c {}", t)},
    };
    std::string oracle = dir.sub("oracle");
    // GNU tar's own extraction of the plain tar is the reference for all seven archives.
    sh(fmt::format("mkdir -p {0} && tar -xf {1} -C {0}", q(oracle), t));
    for (const auto& [name, make] : archives) {
        SCOPED_TRACE(name);
        std::string archive = dir.sub(name);
        sh(fmt::format("{} > {}", make, q(archive)));
        testing::OpenCounter opens(archive);
        PluginClient plugin(archive);
        EXPECT_EQ(opens.count(), 1);
        // Folders found are put at the back and taken from the front, so a folder's files are all
        // copied before any of its subfolders is listed.
        std::deque<std::string> folders{"/top"};
        int files = 0;
        while (!folders.empty()) {
            std::string folder = folders.front();
            folders.pop_front();
            for (const auto& e : testing::entries_of(plugin.reply(Op::List{folder}))) {
                std::string key = folder + "/" + e.name;
                if (e.is_dir) {
                    folders.push_back(key);
                    continue;
                }
                // Each copy goes to the same local file. Sizes rise and fall in name order, `f06`
                // with 41,800 bytes being followed by `f07` with 40,100 in `top`, so the
                // comparison also demands that nothing of a longer predecessor is left at the end.
                std::string out = dir.sub("copy");
                auto r = plugin.reply(Op::DownloadLocal{key, out, 0, e.size});
                ASSERT_NE(r.get_if<Reply::Ok>(), nullptr) << key << ": " << testing::describe(r);
                EXPECT_TRUE(testing::read_file(out) == testing::read_file(oracle + key)) << key;
                ++files;
            }
        }
        // Guards against a listing that loses a folder, which would make the other checks pass
        // with fewer files.
        EXPECT_EQ(files, 80);
        // A pass starts at the restart point before the first entry asked;
        // one more for each run of entries before it: never one per step back.
        EXPECT_LE(opens.count(), 5) << "a few passes after the index pass serve the whole folder";
    }
}

// Compares an archive of many xz blocks with one of a single block. The first can be resumed at a
// block start, the second cannot, and both must serve entries in reverse order.
TEST(ScanCursor, MultiBlockXzResumesAtTheBlockBeforeEachEntry) {
    if (!testing::have_tools({"xz"})) GTEST_FAIL() << "xz is missing";
    test_support::TempFolder dir;
    testing::TarBuilder b;
    std::vector<std::string> data;
    for (int i = 0; i < 10; ++i) {
        // Ten entries of 1.5 MB make about 15 MB, so blocks of 2 MiB give eight of them, well
        // above the three restart points asked for below.
        data.push_back(testing::pattern(1'500'000 + static_cast<std::size_t>(i), static_cast<unsigned>(i)));
        b.entry(fmt::format("e{}", i), '0', data.back());
    }
    testing::write_file(dir.sub("ten.tar"), b.finish());
    // Blocks as the multi-threaded compressor writes them, and one block.
    sh(fmt::format("xz -0 -T2 --block-size=2MiB -c {} > {}", q(dir.sub("ten.tar")), q(dir.sub("blocks.tar.xz"))));
    sh(fmt::format("xz -0 -T1 -c {} > {}", q(dir.sub("ten.tar")), q(dir.sub("one.tar.xz"))));

    auto blocks = tar_build_index(dir.sub("blocks.tar.xz"), TarCompression::Xz);
    ASSERT_FALSE(blocks.open_error) << *blocks.open_error;
    EXPECT_GE(blocks.restart_points.size(), 3u);
    for (const auto& p : blocks.restart_points) EXPECT_GE(p.xz_check, 0) << "a block start, at " << p.input_offset;
    auto one = tar_build_index(dir.sub("one.tar.xz"), TarCompression::Xz);
    ASSERT_FALSE(one.open_error) << *one.open_error;
    EXPECT_TRUE(one.restart_points.empty()) << "one block: the kept stream serves reads behind the cursor";

    for (const char* name : {"blocks.tar.xz", "one.tar.xz"}) {
        PluginClient plugin(dir.sub(name));
        // Entries 9, 6, 3 and 0: after the first, each request lies behind the one before it.
        for (int i = 9; i >= 0; i -= 3) {
            std::string out = dir.sub(fmt::format("{}-{}", name, i));
            EXPECT_NE(plugin.reply(Op::DownloadLocal{fmt::format("/e{}", i), out, 0, kNoCap}).get_if<Reply::Ok>(), nullptr);
            EXPECT_TRUE(testing::read_file(out) == data[static_cast<std::size_t>(i)]) << name << " e" << i;
        }
    }
}

// A batch copies each file whole into the file named beside it, in archive
// order however the request orders them, and names what it cannot copy.
TEST(DownloadBatch, CopiesEveryItemInArchiveOrderAndNamesFailures) {
    if (!testing::have_tools({"tar", "gzip", "xz"})) GTEST_FAIL() << "tar, gzip or xz is missing";
    test_support::TempFolder dir;
    std::map<std::string, std::string> files;
    for (int i = 0; i < 30; ++i) {
        // The 30 files are spread over `d0`, `d1` and `d2` by i % 3, and sizes grow from 1,000
        // bytes in steps of 7,919, so no two are alike.
        files[fmt::format("/top/d{}/f{:02}", i % 3, i)] =
            testing::pattern(1000 + static_cast<std::size_t>(i) * 7919, static_cast<unsigned>(i));
    }
    for (const auto& [key, data] : files) dir.write("src" + key, data);
    ASSERT_EQ(::symlink("d0/f00", dir.sub("src/top/link").c_str()), 0);
    sh(fmt::format("cd {} && tar -cf ../b.tar top && gzip -6 -c ../b.tar > ../b.tar.gz && xz -1 -T1 -c ../b.tar > ../b.tar.xz",
                   q(dir.sub("src"))));
    for (const char* name : {"b.tar", "b.tar.gz", "b.tar.xz"}) {
        SCOPED_TRACE(name);
        PluginClient plugin(dir.sub(name));
        // Backwards, so that archive order is the plugin's doing; one that
        // does not exist, one folder, one whose local file is missing, the link.
        Op::DownloadBatch batch;
        std::vector<std::string> keys;
        // The map is sorted, so this lists `d2` from `f29` down, then `d1`, then `d0`.
        for (auto it = files.rbegin(); it != files.rend(); ++it) keys.push_back(it->first);
        // The positions matter: with these two keys put in at 5 and 9, item 12 is what was item 10
        // before, `/top/d1/f28`. That is the one whose local file is not created below.
        keys.insert(keys.begin() + 5, "/top/none");
        keys.insert(keys.begin() + 9, "/top/d1");
        keys.push_back("/top/link");
        for (std::size_t i = 0; i < keys.size(); ++i) {
            std::string out = dir.sub(fmt::format("out-{}-{}", name, i));
            // The targets exist and already hold text. The link's data, `d0/f00`, is shorter than
            // that text, so a target that was not emptied first would show its old end.
            if (i != 12) testing::write_file(out, "old contents, longer than some of the files");
            batch.items.push_back({keys[i], out});
        }
        auto result = plugin.request(batch);
        // Items that cannot be copied do not make the batch fail: the reply is Ok and each failure
        // is told with its item.
        ASSERT_NE(result.reply.get_if<Reply::Ok>(), nullptr) << testing::describe(result.reply);
        ASSERT_EQ(result.items.size(), keys.size());
        // As many results as items, each index in range and none seen twice: together this means
        // every item was told of exactly once.
        std::vector<bool> seen(keys.size(), false);
        for (const auto& item : result.items) {
            ASSERT_LT(item.index, keys.size());
            EXPECT_FALSE(seen[item.index]) << "item " << item.index << " told twice";
            seen[item.index] = true;
            const std::string& key = keys[item.index];
            const std::string out = batch.items[item.index].local_destination;
            if (key == "/top/none") {
                // The kinds match those of a single request: NotFound for an unknown path and
                // NotADirectory for a folder.
                EXPECT_TRUE(item.failed && item.kind == PluginErrorKind::NotFound) << item.message;
            } else if (key == "/top/d1") {
                EXPECT_TRUE(item.failed && item.kind == PluginErrorKind::NotADirectory) << item.message;
            } else if (item.index == 12) {
                // The batch writes only into files that exist: one that went
                // meanwhile is not made again.
                EXPECT_TRUE(item.failed) << key;
                EXPECT_FALSE(std::filesystem::exists(out));
            } else if (key == "/top/link") {
                EXPECT_FALSE(item.failed) << item.message;
                EXPECT_EQ(testing::read_file(out), "d0/f00");
            } else {
                EXPECT_FALSE(item.failed) << key << ": " << item.message;
                EXPECT_TRUE(testing::read_file(out) == files[key]) << key;
            }
        }
        // The files were asked for backwards: they are told of in the
        // archive's order, which is the order of their names here.
        std::vector<std::string> told;
        // The entries that fail are left out, and so is the link: its key does not start with
        // `/top/d`. What remains are the files that were copied.
        for (const auto& item : result.items)
            if (!item.failed && keys[item.index].starts_with("/top/d")) told.push_back(keys[item.index]);
        std::vector<std::string> in_archive;
        // tar lists names in the order of the archive, without a leading slash, and finds the
        // compression by itself. Folders and the link drop out because they are not in `files`,
        // and item 12 because its copy fails.
        std::istringstream listing(sh(fmt::format("tar -tf {}", q(dir.sub(name)))));
        for (std::string line; std::getline(listing, line);)
            if (files.contains("/" + line) && "/" + line != keys[12]) in_archive.push_back("/" + line);
        EXPECT_EQ(told, in_archive);
    }
}

// Files the host asks the batch to make: made only where nothing is (not
// through a link), with the mode and time asked for, and never left half
// made: a size other than the listed one and data the archive cuts short
// leave no file. A file the batch also names gets its name only whole, and
// replaces what is there only when asked to; no temporary stays behind.
TEST(DownloadBatch, FilesItMakesGetTheirModeTimeAndNameAndAreNeverLeftHalfMade) {
    if (!testing::have_tools({"tar", "gzip", "zstd"})) GTEST_FAIL() << "tar, gzip or zstd is missing";
    test_support::TempFolder dir;
    const std::string big = testing::pattern(300'000, 3);
    dir.write("src/top/a", "alpha");
    dir.write("src/top/big", big);
    sh(fmt::format("cd {} && tar -cf ../m.tar top && gzip -6 -c ../m.tar > ../m.tar.gz && zstd -q -c ../m.tar > ../m.tar.zst",
                   q(dir.sub("src"))));
    // A plain archive cut short within the big file's data once the plugin
    // has read its index.
    testing::TarBuilder cut;
    // A header and one data block for `top/a`, then the header of `top/big`: its data starts at 3
    // * 512 = 1,536. This sum is used again where the file is truncated.
    cut.entry("top/a", '0', "alpha").entry("top/big", '0', big);
    testing::write_file(dir.sub("cut.tar"), cut.finish());
    // The expected mode depends on the umask, because the mode asked for is reduced by it. 022
    // stands in when it cannot be found out.
    const mode_t mask = base::process_umask().value_or(022);
    for (const char* name : {"m.tar", "m.tar.gz", "m.tar.zst", "cut.tar"}) {
        SCOPED_TRACE(name);
        const bool damaged = std::string(name) == "cut.tar";
        const std::string out = dir.sub(fmt::format("out-{}", name));
        std::filesystem::create_directory(out);
        // What is there beforehand: a file that must survive, one that may be replaced, and a link
        // with its target, which shows whether a file is made or written through the link.
        testing::write_file(out + "/there", "kept");
        testing::write_file(out + "/replaced", "old");
        testing::write_file(out + "/aimed-at", "kept too");
        ASSERT_EQ(::symlink("aimed-at", (out + "/link").c_str()), 0);
        struct Case {
            std::string source, local;
            std::string named;  // the name the batch gives it ("": the host names it)
            bool replace;
            std::uint64_t size;
            bool ok;
            PluginErrorKind kind;  // of a failure
            std::string after;     // what its name holds after the batch ("": nothing is there)
        };
        // In the cut archive the big file cannot be copied whole, so its name must stay free.
        const std::string whole_big = damaged ? "" : big;
        // The first five have no name of their own to be given and are made directly under
        // `local`; the other six are written under a `.t-` name and then get `named`. Both groups
        // cover success, a size that differs from the 5 bytes of `top/a`, and a name already taken
        // by a file or a link. Only one case allows replacing.
        const std::vector<Case> cases = {
            {"/top/a", "a", "", false, 5, true, {}, "alpha"},
            {"/top/big", "big", "", false, big.size(), !damaged, PluginErrorKind::Other, whole_big},
            {"/top/a", "wrong-size", "", false, 6, false, PluginErrorKind::Other, ""},
            {"/top/a", "there", "", false, 5, false, PluginErrorKind::Other, "kept"},
            {"/top/a", "link", "", false, 5, false, PluginErrorKind::Other, "kept too"},
            {"/top/a", ".t-a", "named", false, 5, true, {}, "alpha"},
            {"/top/big", ".t-big", "big-named", false, big.size(), !damaged, PluginErrorKind::Other, whole_big},
            {"/top/a", ".t-there", "there", false, 5, false, PluginErrorKind::AlreadyExists, "kept"},
            {"/top/a", ".t-link", "link", false, 5, false, PluginErrorKind::AlreadyExists, "kept too"},
            {"/top/a", ".t-replaced", "replaced", true, 5, true, {}, "alpha"},
            {"/top/a", ".t-wrong", "wrong-named", false, 4, false, PluginErrorKind::Other, ""},
        };
        Op::DownloadBatch batch;
        for (const auto& c : cases) {
            pp::DownloadItem item{c.source, out + "/" + c.local};
            item.create = true;
            item.mode = 0640;
            item.size = c.size;
            item.mtime_secs = 1'600'000'000;
            item.mtime_nanos = 5000;
            // Left unset when the batch is not to name the file; an empty name would not say the
            // same.
            if (!c.named.empty()) item.publish_as = out + "/" + c.named;
            item.replace = c.replace;
            batch.items.push_back(std::move(item));
        }
        PluginClient plugin(dir.sub(name));
        if (damaged) {
            // Happens after the plugin has started, so the index is that of the whole file and the
            // big file's data then ends after 1,000 of its 300,000 bytes. `top/a` lies before the
            // cut and still has to be copied.
            ASSERT_EQ(::truncate(dir.sub(name).c_str(), 3 * 512 + 1000), 0);
        }
        auto result = plugin.request(batch);
        ASSERT_NE(result.reply.get_if<Reply::Ok>(), nullptr) << testing::describe(result.reply);
        ASSERT_EQ(result.items.size(), cases.size());
        for (const auto& item : result.items) {
            // Results come in the plugin's order, so the case is found by the item's index and not
            // by its place in the list.
            const Case& c = cases[item.index];
            SCOPED_TRACE(c.local + " " + c.named);
            EXPECT_EQ(!item.failed, c.ok) << item.message;
            if (item.failed) {
                EXPECT_EQ(item.kind, c.kind) << item.message;
            }
            const std::string path = out + "/" + (c.named.empty() ? c.local : c.named);
            if (c.after.empty()) {
                // symlink_status does not follow links, so a leftover link to nowhere would count
                // as something being there.
                EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
                continue;
            }
            EXPECT_TRUE(testing::read_file(path) == c.after);
            // Where the copy failed, what is there belongs to the earlier file, so mode and time
            // are not those of the request.
            if (!c.ok) continue;
            struct stat st;
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            // The umask applies to the mode asked for: 0640 stays 0640 with 022 and becomes 0600
            // with 077.
            EXPECT_EQ(st.st_mode & 07777, 0640u & ~mask);
            EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
            EXPECT_EQ(st.st_mtim.tv_nsec, 5000);
        }
        EXPECT_TRUE(std::filesystem::is_symlink(out + "/link"));
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(out)) names.insert(e.path().filename().string());
        // The whole folder is compared, so a `.t-` file left behind or a wrong-sized file fails
        // the test as much as one that is not there.
        std::set<std::string> want = {"there", "replaced", "aimed-at", "link", "a", "named"};
        if (!damaged) want.insert({"big", "big-named"});
        EXPECT_EQ(names, want);
    }
}

// A tar.gz of a small file, one of `blocks` times 64 MiB of zero bytes, and
// three small files: the gzip member of one block is written again and again, so
// that the archive is quick to make and takes seconds to decode.
std::string zero_archive(const test_support::TempFolder& dir, int blocks) {
    testing::TarBuilder head;
    head.entry("top/a", '0', "before");
    // The header announces blocks * 64 MiB (shifting by 26 multiplies by 67,108,864) while no data
    // is given. The bytes follow as separate gzip members. 64 MiB is a multiple of 512, so no
    // padding is needed after them.
    head.entry("top/big", '0', "", 0644, 1000, {}, static_cast<unsigned long long>(blocks) << 26);
    std::string bytes = head.finish();
    // Removes the two zero blocks that end a tar. With them in place, a reader would take the
    // archive as finished before the big entry's data.
    bytes.resize(bytes.size() - 1024);
    testing::write_file(dir.sub("head.tar"), bytes);
    testing::TarBuilder tail;
    for (int i = 0; i < 3; ++i) tail.entry(fmt::format("top/s{}", i), '0', fmt::format("small {}", i));
    testing::write_file(dir.sub("tail.tar"), tail.finish());
    const std::string archive = dir.sub("zeros.tar.gz");
    // Gzip members written one after another decode as one stream: the head, the same compressed
    // block of zeros as often as asked for, and the tail, which brings the end of the archive.
    sh(fmt::format("cd {} && gzip -1 -c head.tar > {} && head -c 64M /dev/zero | gzip -1 > block.gz && "
                   "for i in $(seq {}); do cat block.gz >> {}; done && gzip -1 -c tail.tar >> {} && rm block.gz",
                   q(dir.path()), q(archive), blocks, q(archive), q(archive)));
    return archive;
}

// CPU time the process has used so far.
std::chrono::milliseconds cpu_time(pid_t pid) {
    std::string stat = testing::read_file(fmt::format("/proc/{}/stat", pid));
    // The second field is the program's name in brackets and may itself hold spaces or brackets.
    // Reading therefore starts after the last closing bracket and the space behind it, at field 3,
    // which is why the counter starts at 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    // The kernel counts in clock ticks. Multiplying before dividing keeps the part below a second:
    // at 100 ticks per second, 7 ticks are 70 ms and not 0.
    return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

// The host cancels a copy out that would run for seconds: the plugin stops
// within a piece, answers the request, and is idle and ready for the next.
TEST(Cancel, ACancelledCopyOutStopsAndThePluginServesTheNextRequestAtOnce) {
    if (!testing::have_tools({"gzip", "head"})) GTEST_FAIL() << "gzip or head is missing";
    test_support::TempFolder dir;
    // Sixteen blocks of 64 MiB make `top/big` 1 GiB long, so that there is time to cancel the
    // copy.
    const std::string archive = zero_archive(dir, 16);
    // Uses the session and its socket directly, because the test has to send a second message
    // while the first request is still running.
    auto session = test_support::PluginSession::start(
        {.program = testing::tarvane_path(), .args = {archive}, .connect_timeout = std::chrono::seconds(120)});
    ASSERT_TRUE(session) << session.error();
    const int fd = session->fd();
    const std::string out = dir.sub("out");
    // The batch names the big file first, but `top/a` comes before it in the archive and is
    // finished by the time the cancel arrives; `top/s0` comes after it and is not yet begun.
    const Op copies[] = {Op::DownloadLocal{"/top/big", out, 0, kNoCap},
                         Op::DownloadBatch{{{"/top/big", out}, {"/top/a", dir.sub("a")}, {"/top/s0", dir.sub("s0")}}}};
    std::uint64_t id = 1000;
    for (const Op& op : copies) {
        SCOPED_TRACE(pp::op_kind_name(op.kind()));
        // The targets are emptied for each round, so the wait below sees bytes of this request and
        // not of the last one. They also have to exist for the batch to write into them.
        testing::write_file(out, "");
        testing::write_file(dir.sub("a"), "");
        testing::write_file(dir.sub("s0"), "");
        ASSERT_TRUE(pp::write_message(fd, pp::PluginMessage::Request{++id, op}));
        // Under way: bytes arrive in the target.
        const auto asked = std::chrono::steady_clock::now();
        // Gives up after 60 seconds, so a copy that never starts fails the test at the assertion
        // below and does not hang it.
        while (std::filesystem::file_size(out) == 0 && std::chrono::steady_clock::now() - asked < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GT(std::filesystem::file_size(out), 0u);
        const auto cancelled = std::chrono::steady_clock::now();
        ASSERT_TRUE(pp::write_message(fd, pp::PluginMessage::Cancel{id}));
        std::vector<pp::PluginMessage::ItemDone> items;
        auto reply = test_support::await_answer(fd, id, nullptr, &items);
        ASSERT_TRUE(reply) << reply.error();
        const auto answered = std::chrono::steady_clock::now() - cancelled;
        EXPECT_TRUE(testing::is_error(*reply, PluginErrorKind::Other, "cancelled")) << testing::describe(*reply);
        EXPECT_LT(answered, std::chrono::milliseconds(1500)) << "the copy of 1 GiB went on after the cancel";
        // Less than the full 1 GiB: the copy was really broken off and had not just come to its
        // end.
        EXPECT_LT(std::filesystem::file_size(out), 1ull << 30);
        if (op.kind() == pp::OpKind::DownloadBatch) {
            // What was done before the cancel is told of; the rest is not.
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(items[0].index, 1u);
            EXPECT_EQ(testing::read_file(dir.sub("a")), "before");
            EXPECT_EQ(testing::read_file(dir.sub("s0")), "");
        }
        // Idle: no decoding goes on behind the answer.
        const auto before = cpu_time(session->pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // A decoder still at work would use about as much CPU time as the 500 ms that pass, far
        // more than the 150 ms allowed.
        EXPECT_LT(cpu_time(session->pid()) - before, std::chrono::milliseconds(150));
        // And ready: the next request is answered at once.
        const auto listed_at = std::chrono::steady_clock::now();
        auto listed = session->call(Op::List{"/top"});
        ASSERT_TRUE(listed) << listed.error();
        // The five entries of the archive: `a`, `big`, `s0`, `s1` and `s2`.
        EXPECT_EQ(testing::entries_of(*listed).size(), 5u);
        EXPECT_LT(std::chrono::steady_clock::now() - listed_at, std::chrono::milliseconds(500));
    }
    // A cancel that comes after its request was answered is dropped.
    ASSERT_TRUE(pp::write_message(fd, pp::PluginMessage::Cancel{id}));
    // This request must not be taken for the cancelled one: the late cancel names a number that
    // has been answered, and the copy has to run to its end.
    auto again = session->call(Op::DownloadLocal{"/top/s2", dir.sub("s2"), 0, kNoCap});
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(again->get_if<Reply::Ok>(), nullptr) << testing::describe(*again);
    EXPECT_EQ(testing::read_file(dir.sub("s2")), "small 2");
}

// A cancel while several files of a batch are being written at once: the
// answer says cancelled, and every file the batch made is either told of
// (under its name when it was to name it) or gone; nothing is left under a
// temporary name. One target is a pipe nobody reads yet, which holds its
// writer (and the telling, in archive order) until the cancel is sent.
TEST(Cancel, ACancelWhileFilesAreWrittenAtOnceLeavesOnlyFilesItToldOf) {
    test_support::TempFolder dir;
    testing::TarBuilder archive;
    std::vector<test_support::BatchFile> sources;
    for (int i = 0; i < 12; ++i) {
        sources.push_back({fmt::format("/top/f{:02}", i), fmt::format("file {}", i)});
        // The requests use absolute keys while the archive stores relative names, so the leading
        // slash is cut off here.
        archive.entry(sources.back().source.substr(1), '0', sources.back().data);
    }
    testing::write_file(dir.sub("t.tar"), archive.finish());
    test_support::expect_batch_cancel_leaves_only_told(testing::tarvane_path(), dir.sub("t.tar"), sources,
                                                       dir.sub("out"));
}

// Lists an archive with GNU tar or bsdtar and extracts it into a fresh folder.
void check_with_tool(const test_support::TempFolder& dir, const std::string& archive, const char* tool,
                     const Tree& tree, const std::string& label) {
    std::string out = dir.sub(fmt::format("x-{}-{}", tool, label));
    // The output folder is removed and made anew, so files of an earlier run cannot stand in for
    // ones the archive lacks.
    sh(fmt::format("rm -rf {0} && mkdir {0} && {1} -xf {2} -C {0}", q(out), tool, q(archive)));
    std::string listing = sh(fmt::format("{} -tvf {}", tool, q(archive)));
    for (const auto& [rel, contents] : tree.files) {
        // The tree was packed under the name `d`, so its files are found below that folder.
        EXPECT_TRUE(testing::read_file(out + "/d/" + rel) == contents) << tool << " " << label << " " << rel;
        EXPECT_NE(listing.find("d/" + rel), std::string::npos) << listing;
    }
    // The empty folder is not in `tree.files`. It survives only if the archive has an entry for
    // the folder itself.
    EXPECT_TRUE(std::filesystem::is_directory(out + "/d/emptydir")) << tool << " " << label;
}

// Packs the same tree in six formats at four levels, 24 archives in all, and has each read by two
// independent tools and by the plugin itself.
TEST(Pack, EveryCompressionAndLevelRoundTripsThroughGnuTarAndBsdtar) {
    if (!testing::have_tools({"tar", "bsdtar"})) GTEST_FAIL() << "GNU tar or bsdtar is missing";
    test_support::TempFolder dir;
    Tree tree = make_tree(dir, "d");
    dir.write("f3", "xyz");
    // The archive this plugin was started for does not exist. Packing does not need it, as the
    // destination is part of the request.
    PluginClient plugin(dir.sub("whatever.tar"));
    for (const char* ext : {"tar", "tar.gz", "tgz", "tar.bz2", "tar.xz", "tar.zst"}) {
        for (int level : {0, 1, 2, 7}) {
            std::string label = fmt::format("l{}.{}", level, ext);
            SCOPED_TRACE(label);
            std::string dest = dir.sub("out/" + label);
            std::filesystem::create_directories(dir.sub("out"));
            // A folder and a single file are packed together. The second item gets the name
            // `top/f3` in the archive, which has nothing to do with where `f3` lies on disk.
            auto r = plugin.request(Op::Pack{dest, {{dir.sub("d"), "d"}, {dir.sub("f3"), "top/f3"}}, "", 0, level, true});
            ASSERT_NE(r.reply.get_if<Reply::Ok>(), nullptr) << testing::describe(r.reply);
            ASSERT_FALSE(r.progress.empty());
            EXPECT_EQ(r.progress[0].items_done, 1u);
            struct stat st;
            ASSERT_EQ(::stat(dest.c_str(), &st), 0);
            // The finished archive is readable and writable by its owner alone, whatever the modes
            // of the packed files.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            check_with_tool(dir, dest, "tar", tree, label);
            check_with_tool(dir, dest, "bsdtar", tree, label);
            EXPECT_EQ(sh(fmt::format("tar -xOf {} top/f3", q(dest))), "xyz");
            // The plugin reads back what it wrote.
            PluginClient reader(dest);
            EXPECT_TRUE(testing::bytes_of(reader.reply(Op::Read{"/d/z/big.bin", kNoCap})) == tree.files["z/big.bin"]);
        }
    }
    // Folders first as "name/" with mode 0755, files with their own mode, in walk order.
    std::string listing = sh("tar --numeric-owner -tvf " + q(dir.sub("out/l1.tar")));
    EXPECT_TRUE(listing.starts_with("drwxr-xr-x 0/0")) << listing;
    // The xz archive must carry the CRC64 check, which the tool prints by name.
    EXPECT_NE(sh("xz --robot -lv " + q(dir.sub("out/l1.tar.xz"))).find("CRC64"), std::string::npos);
    // Byte 8 of a gzip header is the extra-flags field: 4 marks the fastest compression and 2 the
    // strongest. So level 0 has to reach the compressor as the fast end and level 2 as the slow
    // one.
    EXPECT_EQ(static_cast<unsigned char>(testing::read_file(dir.sub("out/l0.tar.gz"))[8]), 4u);
    EXPECT_EQ(static_cast<unsigned char>(testing::read_file(dir.sub("out/l2.tar.gz"))[8]), 2u);
    // grep ends with an error status when it finds nothing, which is the result wanted here; `||
    // true` keeps that from counting as a failed command.
    EXPECT_EQ(sh("ls -a " + q(dir.sub("out")) + " | grep '^\\.tmp' || true"), "");
}

// Each refusal must leave the disk as it was: no archive, no temporary file, and an existing file
// untouched.
TEST(Pack, Refusals) {
    test_support::TempFolder dir;
    dir.write("src/f", "data");
    dir.write("exists.tar", "old");
    PluginClient plugin(dir.sub("a.tar"));
    EXPECT_ERROR(plugin.reply(Op::Pack{dir.sub("exists.tar"), {{dir.sub("src"), "src"}}}), PluginErrorKind::AlreadyExists,
                 "archive already exists: " + dir.sub("exists.tar"));
    EXPECT_EQ(testing::read_file(dir.sub("exists.tar")), "old");
    // An empty list is refused before the password is looked at. The same password with something
    // to pack gives the encryption error below.
    EXPECT_ERROR(plugin.reply(Op::Pack{dir.sub("n.tar"), {}, "secret"}), PluginErrorKind::Other, "nothing to pack");
    EXPECT_ERROR(plugin.reply(Op::Pack{dir.sub("n.tar"), {{dir.sub("src"), "src"}}, "secret"}), PluginErrorKind::Unsupported,
                 "tar archives do not support encryption");
    // The name inside the archive is checked, not the source path: the source is an ordinary file
    // in both of these cases.
    EXPECT_ERROR(plugin.reply(Op::Pack{dir.sub("n.tar.gz"), {{dir.sub("src/f"), "../f"}}}), PluginErrorKind::Other,
                 "paths in archives must not have `..` when setting path for ../f");
    EXPECT_ERROR(plugin.reply(Op::Pack{dir.sub("n.tar.gz"), {{dir.sub("src/f"), "/abs"}}}), PluginErrorKind::Other,
                 "paths in archives must be relative when setting path for /abs");
    // The first source exists, so the failure comes with the pack already under way. What was
    // written by then must be gone afterwards.
    auto missing = plugin.reply(Op::Pack{dir.sub("n.tar"), {{dir.sub("src/f"), "f"}, {dir.sub("nothing"), "x"}}});
    EXPECT_NE(missing.get_if<Reply::Error>(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir.sub("n.tar")));
    EXPECT_FALSE(std::filesystem::exists(dir.sub("n.tar.gz")));
    EXPECT_EQ(sh("ls -a " + q(dir.path()) + " | grep '^\\.tmp' || true"), "") << "no temporary file is left";
}

// Packs a folder with a pipe and a link together with a device, and lets tar show what was stored.
// Pipes and devices become entries with their type and mode; symbolic links are dropped.
TEST(Pack, FifosAndDevicesAreStoredWithoutBeingOpened) {
    if (!testing::have_tools({"tar"})) GTEST_FAIL() << "GNU tar is missing";
    test_support::TempFolder dir;
    dir.write("src/f", "data");
    ASSERT_EQ(::mkfifo(dir.sub("src/pipe").c_str(), 0644), 0);
    ::symlink("f", dir.sub("src/link").c_str());
    PluginClient plugin(dir.sub("a.tar"));
    // /dev/null is a character device anyone can name; a FIFO nobody writes would block a reader for ever.
    auto r = plugin.reply(Op::Pack{dir.sub("p.tar.gz"), {{dir.sub("src"), "src"}, {"/dev/null", "null"}}});
    ASSERT_NE(r.get_if<Reply::Ok>(), nullptr) << testing::describe(r);
    std::string listing = sh("tar -tvzf " + q(dir.sub("p.tar.gz")));
    EXPECT_NE(listing.find("prw-r--r--"), std::string::npos) << listing;
    EXPECT_NE(listing.find("src/pipe"), std::string::npos) << listing;
    // The leading `c` marks a character device: `/dev/null` is stored as such and not as an empty
    // file.
    EXPECT_NE(listing.find("crw-rw-rw-"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("src/link"), std::string::npos) << "symbolic links are left out";
}

// The destination lies in the folder being packed, so the walk meets the archive while it is being
// written. The exact listing shows that neither it nor a temporary file got in.
TEST(Pack, AnArchiveWrittenInsideThePackedFolderLeavesItselfOut) {
    if (!testing::have_tools({"tar"})) GTEST_FAIL() << "GNU tar is missing";
    test_support::TempFolder dir;
    dir.write("src/f", "data");
    PluginClient plugin(dir.sub("a.tar"));
    auto r = plugin.reply(Op::Pack{dir.sub("src/self.tar"), {{dir.sub("src"), "src"}}});
    ASSERT_NE(r.get_if<Reply::Ok>(), nullptr) << testing::describe(r);
    EXPECT_EQ(sh("tar -tf " + q(dir.sub("src/self.tar"))), "src/\nsrc/f\n");
}

// Calls the renaming step directly, since the moment in which another file appears cannot be
// arranged from outside. The function returns an errno value, or 0 when it succeeded.
TEST(Pack, TheArchiveNeverReplacesAFileThatAppearedMeanwhile) {
    test_support::TempFolder dir;
    dir.write("tmp", "new archive");
    dir.write("dest", "someone else's file");
    EXPECT_EQ(rename_no_replace(dir.sub("tmp"), dir.sub("dest")), EEXIST);
    EXPECT_EQ(testing::read_file(dir.sub("dest")), "someone else's file");
    // Also shows that the refused rename left the source in place, as the same file is now moved
    // to a free name.
    EXPECT_EQ(rename_no_replace(dir.sub("tmp"), dir.sub("free")), 0);
    EXPECT_EQ(testing::read_file(dir.sub("free")), "new archive");
    EXPECT_FALSE(std::filesystem::exists(dir.sub("tmp")));
}

// What a killed pack left beside an archive goes at the archive's next open;
// only our own: the archive's pattern, our owner, not touched for a while.
TEST(Pack, StaleTemporaryFilesAreRemovedAtOpen) {
    test_support::TempFolder dir;
    testing::TarBuilder b;
    b.entry("a.txt", '0', "hello");
    testing::write_file(dir.sub("t.tar"), b.finish());
    // Makes a file and sets its access and modification times `age` seconds into the past, so the
    // test need not wait for a file to become old.
    auto make = [&](const std::string& name, std::time_t age) {
        std::string path = dir.write(name, "partial");
        const timespec times[2] = {{std::time(nullptr) - age, 0}, {std::time(nullptr) - age, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        return path;
    };
    // The pattern is `.tmp`, six letters or digits, `~`, the archive's file name and `.tarvane`.
    // This one fits in all parts and is an hour old.
    const std::string stale = make(".tmpAb12Cd~t.tar.tarvane", 3600);
    // Each differs from the pattern in one respect: just written, for another archive, without
    // archive and suffix, three characters in place of six, a dash among the six, another plugin's
    // suffix, and an archive whose name merely starts with `t.tar`.
    std::vector<std::string> kept = {make(".tmpXy34Zw~t.tar.tarvane", 0), make(".tmpAb12Cd~u.tar.tarvane", 3600),
                                     make(".tmpAb12Cd", 3600), make(".tmpAb1~t.tar.tarvane", 3600),
                                     make(".tmpAb-2Cd~t.tar.tarvane", 3600), make(".tmpAb12Cd~t.tar.zipvane", 3600),
                                     make(".tmpAb12Cd~t.tar.gz.tarvane", 3600)};
    // Only root can give a file away, so the check that another owner's file is left alone runs
    // only then.
    if (::geteuid() == 0) {
        kept.push_back(make(".tmpQq99Qq~t.tar.tarvane", 3600));
        ASSERT_EQ(::chown(kept.back().c_str(), 65534, 65534), 0);
    }
    {
        // Opening the archive is what starts the clean-up. The read shows that the archive itself
        // is still served.
        PluginClient plugin(dir.sub("t.tar"));
        EXPECT_TRUE(testing::bytes_of(plugin.reply(Op::Read{"/a.txt", kNoCap})) == "hello");
    }
    EXPECT_FALSE(std::filesystem::exists(stale)) << "the stale temporary file stayed";
    for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;

}

}  // namespace
}  // namespace zorvik::tarvane
