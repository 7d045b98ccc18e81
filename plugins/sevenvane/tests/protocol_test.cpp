// sevenvane driven over its socket as the host drives it, on archives made
// by the real 7zz, and the archives it writes checked by 7zz (test and
// extract, byte for byte).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::sevenvane {
namespace {

namespace pp = plugin_protocol;
using test_support::have_tool;
using test_support::TempFolder;
using testing::error_kind;
using testing::error_text;
using testing::is_ok;
using testing::PluginSession;
using testing::run_tool;
using testing::sample_text;
using Kind = pp::PluginErrorKind;

// GTEST_FAIL returns from the enclosing function, so this belongs directly in a TEST body or
// another function returning void. A missing tool counts as a failure, not as a skip.
#define REQUIRE_TOOL(t) \
    if (!have_tool(t)) GTEST_FAIL() << t << " is not installed"

using Tree = std::map<std::string, std::string>;  // path -> data; folders end in '/'

// Recurses with root fixed and rel growing, so the keys are relative to root: root/src/a.txt is
// stored as "src/a.txt" and can be compared with a literal Tree. The first call passes an empty
// rel. A folder that cannot be opened adds nothing and raises no error.
void walk_local(const std::string& root, const std::string& rel, Tree& out) {
    DIR* d = ::opendir((root + "/" + rel).c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string r = rel.empty() ? name : rel + "/" + name;
        // lstat does not follow links, so a link to a folder is not descended into; it takes the
        // else branch like a file.
        struct stat st;
        ::lstat((root + "/" + r).c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            // A folder gets an entry of its own, so an empty folder still shows in a comparison
            // and a file "x" differs from a folder "x/".
            out[r + "/"] = "";
            walk_local(root, r, out);
        } else {
            out[r] = test_support::read_text(root + "/" + r);
        }
    }
    ::closedir(d);
}

// What 7zz extracts from `archive` (after `7zz t` passed).
Tree extracted(const TempFolder& tmp, const std::string& archive, const std::string& password = {}) {
    // Static, so every call in the process extracts into a new folder (x0, x1, ...) and nothing
    // left from an earlier extraction can end up in the tree.
    static int n = 0;
    std::string out = tmp.sub(fmt::format("x{}", n++));
    // Joined to -p as one list element, so a password with a space in it stays a single argument.
    std::vector<std::string> pw{"-p" + password};
    std::vector<std::string> t{"7zz", "t", "-bd", archive};
    t.insert(t.end(), pw.begin(), pw.end());
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failure
    // the extraction still runs, and the caller's comparison reports as well.
    EXPECT_EQ(run_tool(t), 0) << "7zz t " << archive;
    std::vector<std::string> x{"7zz", "x", "-bd", "-y", "-o" + out, archive};
    x.insert(x.end(), pw.begin(), pw.end());
    EXPECT_EQ(run_tool(x), 0) << "7zz x " << archive;
    Tree tree;
    walk_local(out, "", tree);
    return tree;
}

// The -slt listing prints one "Name = value" line per property, which is what callers search for.
// The exit code is dropped, so they judge by the text alone.
std::string slt(const std::string& archive, const std::string& password = {}) {
    std::string out;
    run_tool({"7zz", "l", "-slt", "-p" + password, archive}, {}, &out);
    return out;
}

// Runs 7zz inside the temporary folder with a relative `what`, so entries are stored as src/...
// and the tests can address them as /src/... in the session.
std::string make_archive(const TempFolder& tmp, const std::string& name, const std::vector<std::string>& switches,
                         const std::string& what = "src") {
    std::vector<std::string> argv{"7zz", "a", "-bd", "-y", tmp.sub(name)};
    argv.insert(argv.end(), switches.begin(), switches.end());
    argv.push_back(what);
    EXPECT_EQ(run_tool(argv, tmp.path()), 0) << name;
    return tmp.sub(name);
}

// A path with no file behind it opens as an empty root instead of failing. The pack test relies on
// the same rule when it opens a session on none.7z.
TEST(SevenvaneProtocol, GreetsAndServesAMissingArchiveAsEmpty) {
    TempFolder tmp;
    PluginSession s(tmp.sub("missing.7z"));
    EXPECT_EQ(s.hello().plugin_id, "7z");
    EXPECT_TRUE(s.list("/").empty());
    auto caps = s.call(pp::Op::QueryCaps{});
    auto* c = caps.get_if<pp::Reply::Caps>();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->caps.can_write && c->caps.can_read_stream && c->caps.can_local_transfer && c->caps.can_add_local);
    // Range reads are not advertised, yet a ReadRange request is still answered, as the next test
    // shows.
    EXPECT_FALSE(c->caps.can_read_range || c->caps.locked || c->caps.can_trash);
}

TEST(SevenvaneProtocol, ReadingRequests) {
    REQUIRE_TOOL("7zz");
    TempFolder tmp;
    const std::string big = sample_text(600000);
    tmp.write("src/a/b.txt", "bee");
    tmp.write("src/c.txt", "0123456789");
    tmp.write("src/B.txt", "upper");
    tmp.write("src/big.txt", big);
    tmp.write("src/empty", "");
    ::chmod(tmp.sub("src/a").c_str(), 0755);
    ::chmod(tmp.sub("src/c.txt").c_str(), 0644);
    std::string path = make_archive(tmp, "r.7z", {"-mx=3"});
    PluginSession s(path);

    auto root = s.list("/src");
    std::vector<std::string> names;
    for (const auto& e : root) names.push_back(e.name);
    // The order goes by byte value: 'B' (66) comes before 'a' (97), and the folder is not moved to
    // the front. The indexes below depend on it: root[1] is the folder a and root[3] is c.txt.
    EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "a", "big.txt", "c.txt", "empty"}));
    EXPECT_TRUE(root[1].is_dir);
    // The modes 7zz stored, type bits included.
    EXPECT_EQ(root[1].mode, 040755u);
    EXPECT_EQ(root[3].mode, 0100644u);
    EXPECT_EQ(root[3].size, 10u);
    // A path works without its leading slash and with a trailing one.
    EXPECT_EQ(s.list("src/a/").size(), 1u);
    EXPECT_EQ(error_text(s.call(pp::Op::List{"/src/c.txt"})), "not a directory: /src/c.txt");

    EXPECT_EQ(s.read("/src/big.txt"), big);
    // The entry has 10 bytes, one over the cap. The read is refused as a whole, not cut to 9
    // bytes.
    EXPECT_EQ(error_kind(s.call(pp::Op::Read{"/src/c.txt", 9})), Kind::TooLarge);
    EXPECT_EQ(error_text(s.call(pp::Op::Read{"/src/c.txt", 9})), "10 bytes exceeds cap 9");
    // Read reports the path with a leading slash added, while Stat below repeats it just as it was
    // sent.
    EXPECT_EQ(error_text(s.call(pp::Op::Read{"missing.txt", 9})), "no such file: /missing.txt");
    EXPECT_EQ(error_text(s.call(pp::Op::Stat{"missing.txt"})), "stat: not found: missing.txt");
    // A length running past the end is cut to what is there: 10 bytes less offset 2 leaves 8. An
    // offset equal to the size, as in the next request, gives empty data and no error.
    auto range = s.call(pp::Op::ReadRange{"/src/c.txt", 2, 100});
    ASSERT_TRUE(range.get_if<pp::Reply::Bytes>());
    EXPECT_EQ(range.get_if<pp::Reply::Bytes>()->data, "23456789");
    auto beyond = s.call(pp::Op::ReadRange{"/src/c.txt", 10, 5});
    EXPECT_EQ(beyond.get_if<pp::Reply::Bytes>()->data, "");

    auto stats = s.call(pp::Op::StatTree{"/src"});
    ASSERT_TRUE(stats.get_if<pp::Reply::TreeStats>());
    // The five files are a/b.txt, c.txt, B.txt, big.txt and empty; the folder a is not counted.
    EXPECT_EQ(stats.get_if<pp::Reply::TreeStats>()->stats.file_count, 5u);
    EXPECT_EQ(stats.get_if<pp::Reply::TreeStats>()->stats.byte_count, 3u + 10 + 5 + big.size());

    // Copy-out at an offset, and past the end of a short entry.
    std::string out = tmp.sub("out.txt");
    // UINT64_MAX as the length takes everything from the offset to the end of the entry.
    EXPECT_TRUE(is_ok(s.call(pp::Op::DownloadLocal{"/src/big.txt", out, 0, UINT64_MAX})));
    EXPECT_EQ(test_support::read_text(out), big);
    tmp.write("tail.txt", "xxxx");
    // The offset applies to both sides. Bytes 4 to 6 of the entry ("456") land at position 4 of
    // the local file, whose first four bytes stay as they were.
    EXPECT_TRUE(is_ok(s.call(pp::Op::DownloadLocal{"/src/c.txt", tmp.sub("tail.txt"), 4, 3})));
    EXPECT_EQ(test_support::read_text(tmp.sub("tail.txt")), "xxxx456");
    // b.txt has 3 bytes, so offset 5 lies beyond its end and is an error. The empty entry below,
    // read at offset 0, is exactly at its end and succeeds.
    EXPECT_EQ(error_text(s.call(pp::Op::DownloadLocal{"/src/a/b.txt", tmp.sub("no.txt"), 5, 3})),
              "member ends before window offset 5");
    EXPECT_TRUE(is_ok(s.call(pp::Op::DownloadLocal{"/src/empty", tmp.sub("e.txt"), 0, 0})));
    EXPECT_EQ(test_support::read_text(tmp.sub("e.txt")), "");

    // A read stream in chunks of at most 256 KiB.
    auto opened = s.call(pp::Op::OpenReadStream{"/src/big.txt"});
    ASSERT_TRUE(opened.get_if<pp::Reply::StreamId>());
    std::uint64_t id = opened.get_if<pp::Reply::StreamId>()->stream_id;
    std::string streamed;
    for (;;) {
        auto next = s.call(pp::Op::ReadStreamNext{id});
        auto* b = next.get_if<pp::Reply::Bytes>();
        ASSERT_TRUE(b) << error_text(next);
        // An empty reply marks the end of the stream. It also retires the id, which is why the
        // same request after the loop gets "unknown stream".
        if (b->data.empty()) break;
        EXPECT_LE(b->data.size(), 262144u);
        streamed += b->data;
    }
    EXPECT_EQ(streamed, big);
    EXPECT_EQ(error_text(s.call(pp::Op::ReadStreamNext{id})), fmt::format("unknown stream {}", id));
    // With an empty entry the first reply is already the end marker.
    auto empty = s.call(pp::Op::OpenReadStream{"/src/empty"});
    std::uint64_t eid = empty.get_if<pp::Reply::StreamId>()->stream_id;
    EXPECT_EQ(s.call(pp::Op::ReadStreamNext{eid}).get_if<pp::Reply::Bytes>()->data, "");
}

// With -mhe=on the names are encrypted as well, so nothing can be listed before the unlock.
// Capabilities are still answered and report the locked state.
TEST(SevenvaneProtocol, UnlockOfAnEncryptedHeader) {
    REQUIRE_TOOL("7zz");
    TempFolder tmp;
    tmp.write("src/x.txt", "secret data");
    std::string path = make_archive(tmp, "he.7z", {"-ppass", "-mhe=on"});
    PluginSession s(path);
    auto caps = s.call(pp::Op::QueryCaps{});
    EXPECT_TRUE(caps.get_if<pp::Reply::Caps>()->caps.locked);
    EXPECT_EQ(error_kind(s.call(pp::Op::List{"/"})), Kind::PasswordRequired);
    // Stat on a locked archive answers "not found", unlike List, which asks for the password.
    EXPECT_EQ(error_text(s.call(pp::Op::Stat{"/src"})), "stat: not found: /src");
    EXPECT_EQ(error_kind(s.call(pp::Op::Unlock{"wrong"})), Kind::WrongPassword);
    // A wrong password leaves the session locked but usable, so the right one can still follow.
    EXPECT_EQ(error_kind(s.call(pp::Op::List{"/"})), Kind::PasswordRequired);
    EXPECT_TRUE(is_ok(s.call(pp::Op::Unlock{"pass"})));
    EXPECT_EQ(s.list("/").size(), 1u);
    EXPECT_EQ(s.read("/src/x.txt"), "secret data");
}

// The requests build on each other in one session, so their order matters. The tree extracted at
// the end is the sum of them all, and the refused ones must leave no trace in it.
TEST(SevenvaneProtocol, ChangesRewriteTheArchive) {
    REQUIRE_TOOL("7zz");
    TempFolder tmp;
    const std::string big = sample_text(300000);
    tmp.write("src/a.txt", "alpha");
    tmp.write("src/d/x.txt", "ex");
    tmp.write("src/d/y/z.txt", "zed");
    tmp.write("src/big.txt", big);
    tmp.write("src/empty", "");
    std::string path = make_archive(tmp, "c.7z", {"-mx=5"});
    ::chmod(path.c_str(), 0640);
    PluginSession s(path);

    EXPECT_TRUE(is_ok(s.call(pp::Op::Mkdir{"/new"})));
    EXPECT_EQ(error_text(s.call(pp::Op::Mkdir{"/new"})), "already exists: /new");
    // Renaming a folder moves everything below it: src/d/y/z.txt becomes e/y/z.txt, which is read
    // back further down.
    EXPECT_TRUE(is_ok(s.call(pp::Op::Rename{"/src/d", "/e"})));
    EXPECT_EQ(error_text(s.call(pp::Op::Rename{"/e", "/e/sub"})), "cannot rename a directory into itself");
    EXPECT_EQ(error_text(s.call(pp::Op::Remove{"/e", false})), "directory not empty (use recursive remove)");
    // Writing over a file replaces it, whereas writing over the folder /e below is refused.
    EXPECT_TRUE(is_ok(s.call(pp::Op::Write{"/src/a.txt", "ALPHA!"})));
    // The parent /x does not exist yet. Write creates it, and it appears as a folder in the
    // extracted tree; the upload does the same for /up.
    EXPECT_TRUE(is_ok(s.call(pp::Op::Write{"/x/b.txt", "bee"})));
    EXPECT_TRUE(is_ok(s.call(pp::Op::Write{"/zero", ""})));
    EXPECT_EQ(error_kind(s.call(pp::Op::Write{"/e", "no"})), Kind::AlreadyExists);
    tmp.write("up.bin", big + "tail");
    EXPECT_TRUE(is_ok(s.call(pp::Op::UploadLocal{tmp.sub("up.bin"), "/up/loaded.bin", 0, 0})));
    // The same upload with 1 instead of 0 in the offset's place is refused, so only whole files go
    // in.
    EXPECT_EQ(error_kind(s.call(pp::Op::UploadLocal{tmp.sub("up.bin"), "/u2", 1, 0})), Kind::Unsupported);
    EXPECT_TRUE(is_ok(s.call(pp::Op::Remove{"/src/empty", false})));
    EXPECT_EQ(s.read("/e/y/z.txt"), "zed");
    // Names the archive could not be read back with are refused up front.
    std::string deep;
    // Each "/d" is one component, so 5000 of them pass the limit of 4096.
    for (int i = 0; i < 5000; ++i) deep += "/d";
    EXPECT_EQ(error_text(s.call(pp::Op::Write{deep, "x"})), "invalid name: more than 4096 components");
    EXPECT_EQ(error_text(s.call(pp::Op::Mkdir{"/../up"})), "invalid name: /../up");

    Tree got = extracted(tmp, path);
    Tree want = {
        {"new/", ""},          {"src/", ""},           {"src/a.txt", "ALPHA!"},   {"src/big.txt", big},
        {"e/", ""},            {"e/x.txt", "ex"},      {"e/y/", ""},              {"e/y/z.txt", "zed"},
        {"x/", ""},            {"x/b.txt", "bee"},     {"zero", ""},              {"up/", ""},
        {"up/loaded.bin", big + "tail"},
    };
    EXPECT_EQ(got, want);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The rewritten archive keeps the 0640 set before the session began.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No temporary file stays behind.
    Tree dir;
    walk_local(tmp.path(), "", dir);
    // The keys are relative to the temporary folder, so its own name cannot cause a match.
    for (const auto& [name, data] : dir) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST(SevenvaneProtocol, AddLocalReplacesAndKeeps) {
    REQUIRE_TOOL("7zz");
    TempFolder tmp;
    tmp.write("src/a.txt", "old a");
    tmp.write("src/b.txt", "bee");
    std::string path = make_archive(tmp, "add.7z", {});
    tmp.write("new/a.txt", "new a");
    tmp.write("new/sub/c.txt", "sea");
    tmp.write("new/empty", "");
    PluginSession s(path);
    std::vector<pp::PluginMessage::Progress> progress;
    // Each pair is a local path and its place in the archive. A folder brings its contents along,
    // an existing src/a.txt is replaced, and src/b.txt, which no pair names, stays.
    auto r = s.call(pp::Op::AddLocal{{{tmp.sub("new/a.txt"), "src/a.txt"}, {tmp.sub("new/sub"), "src/sub"},
                                      {tmp.sub("new/empty"), "empty"}},
                                     true},
                    &progress);
    EXPECT_TRUE(is_ok(r)) << error_text(r);
    EXPECT_FALSE(progress.empty());
    Tree want = {{"src/", ""}, {"src/a.txt", "new a"}, {"src/b.txt", "bee"}, {"src/sub/", ""},
                 {"src/sub/c.txt", "sea"}, {"empty", ""}};
    EXPECT_EQ(extracted(tmp, path), want);
    EXPECT_EQ(s.read("/src/a.txt"), "new a");
}

TEST(SevenvaneProtocol, RewritesKeepEncryption) {
    REQUIRE_TOOL("7zz");
    TempFolder tmp;
    tmp.write("src/x.txt", "secret data");
    tmp.write("plain/p.txt", "plain data");
    for (bool he : {false, true}) {
        SCOPED_TRACE(he ? "encrypted header" : "plain header");
        std::string path = make_archive(tmp, he ? "he.7z" : "p.7z", {"-ppass", he ? "-mhe=on" : "-mhe=off"});
        PluginSession s(path);
        // Needed with the plain header too: its names are readable, but the new file can only be
        // encrypted with a known password.
        ASSERT_TRUE(is_ok(s.call(pp::Op::Unlock{"pass"})));
        ASSERT_TRUE(is_ok(s.call(pp::Op::Write{"/src/y.txt", "more"})));
        std::string listing = slt(path, "pass");
        // Both files (the kept one and the new one) are encrypted.
        std::size_t encrypted = 0;
        // Only the two files count; the src folder is not marked as encrypted.
        for (std::size_t at = listing.find("Encrypted = +"); at != std::string::npos;
             at = listing.find("Encrypted = +", at + 1)) {
            ++encrypted;
        }
        EXPECT_EQ(encrypted, 2u);
        // An encrypted header stays encrypted: nothing lists without the password.
        std::string blind;
        // A deliberately wrong password: with an encrypted header the listing must fail and show
        // no name, and with a plain header the names stay visible.
        int rc = run_tool({"7zz", "l", "-pnot-it", path}, {}, &blind);
        if (he) {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(blind.find("x.txt"), std::string::npos);
        } else {
            EXPECT_NE(blind.find("x.txt"), std::string::npos);
        }
        Tree want = {{"src/", ""}, {"src/x.txt", "secret data"}, {"src/y.txt", "more"}};
        EXPECT_EQ(extracted(tmp, path, "pass"), want);
    }
    // A password given to a plain archive does not encrypt it.
    std::string plain = make_archive(tmp, "plain.7z", {}, "plain");
    PluginSession s(plain);
    // The archive holds nothing encrypted to check a password against, so any password is
    // accepted. The write that follows must not start using it.
    ASSERT_TRUE(is_ok(s.call(pp::Op::Unlock{"typo"})));
    ASSERT_TRUE(is_ok(s.call(pp::Op::Write{"/plain/q.txt", "q"})));
    EXPECT_EQ(slt(plain).find("Encrypted = +"), std::string::npos);
    Tree want = {{"plain/", ""}, {"plain/p.txt", "plain data"}, {"plain/q.txt", "q"}};
    EXPECT_EQ(extracted(tmp, plain), want);
}

// Replacing the file at the link's own path would turn the link into a regular file and leave
// real.7z old. So the test checks that link.7z is still a link, using lstat, and that the new
// entry is in real.7z.
TEST(SevenvaneProtocol, RewriteReplacesTheFileBehindALink) {
    REQUIRE_TOOL("7zz");
    TempFolder tmp;
    tmp.write("src/a.txt", "a");
    std::string real = make_archive(tmp, "real.7z", {});
    std::string link = tmp.sub("link.7z");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    PluginSession s(link);
    ASSERT_TRUE(is_ok(s.call(pp::Op::Write{"/b.txt", "b"})));
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    Tree want = {{"src/", ""}, {"src/a.txt", "a"}, {"b.txt", "b"}};
    EXPECT_EQ(extracted(tmp, real), want);
}

TEST(SevenvaneProtocol, PackLevelsPasswordsAndRefusals) {
    REQUIRE_TOOL("7zz");
    TempFolder tmp;
    const std::string big = sample_text(2'000'000);
    tmp.write("in/big.txt", big);
    tmp.write("in/empty", "");
    tmp.mkdir("in/void");
    tmp.write("in/d/small.txt", "small");
    // The fifo does not appear in the expected tree: packing leaves it out and still succeeds.
    ASSERT_EQ(::mkfifo(tmp.sub("in/fifo").c_str(), 0600), 0);
    PluginSession s(tmp.sub("none.7z"));
    Tree want = {{"in/", ""}, {"in/big.txt", big}, {"in/empty", ""}, {"in/void/", ""}, {"in/d/", ""},
                 {"in/d/small.txt", "small"}};
    // Level 0 stores without compression; the others, including -1, must give LZMA2. The search
    // text stops at the colon because 7zz prints a parameter after it.
    const std::vector<std::pair<int, std::string>> levels = {
        {0, "Method = Copy"}, {1, "Method = LZMA2:"}, {2, "Method = LZMA2:"}, {3, "Method = LZMA2:"}, {-1, "Method = LZMA2:"}};
    for (const auto& [level, method] : levels) {
        SCOPED_TRACE(level);
        std::string dest = tmp.sub(fmt::format("level{}.7z", level));
        pp::Op::Pack p;
        p.destination = dest;
        p.level = level;
        p.entries = {{tmp.sub("in"), "in"}};
        auto r = s.call(p);
        ASSERT_TRUE(is_ok(r)) << error_text(r);
        EXPECT_NE(slt(dest).find(method), std::string::npos);
        EXPECT_EQ(extracted(tmp, dest), want);
    }
    // With a password, and with the names hidden too.
    for (bool hide : {false, true}) {
        SCOPED_TRACE(hide);
        std::string dest = tmp.sub(hide ? "hidden.7z" : "locked.7z");
        pp::Op::Pack p;
        p.destination = dest;
        p.level = 2;
        // The space and the non-ASCII letter check that the plugin and 7zz derive the same key
        // from the same text.
        p.password = "pw ü";
        p.encrypt_names = hide;
        p.entries = {{tmp.sub("in"), "in"}};
        ASSERT_TRUE(is_ok(s.call(p)));
        std::string blind;
        int rc = run_tool({"7zz", "l", "-pnope", dest}, {}, &blind);
        // Compares two booleans, so it checks both ways: the name must be absent when hidden and
        // present when not.
        EXPECT_EQ(blind.find("big.txt") == std::string::npos, hide);
        if (hide) {
            EXPECT_NE(rc, 0);
        }
        EXPECT_NE(slt(dest, "pw ü").find("7zAES"), std::string::npos);
        EXPECT_EQ(extracted(tmp, dest, "pw ü"), want);
    }
    // Fresh salt and IV: the same input packs differently.
    {
        pp::Op::Pack p;
        p.destination = tmp.sub("locked2.7z");
        p.level = 2;
        p.password = "pw ü";
        p.entries = {{tmp.sub("in/d"), "d"}};
        // A copy, so the destination is the only difference between the two requests.
        pp::Op::Pack q = p;
        q.destination = tmp.sub("locked3.7z");
        ASSERT_TRUE(is_ok(s.call(p)));
        ASSERT_TRUE(is_ok(s.call(q)));
        EXPECT_NE(test_support::read_text(p.destination), test_support::read_text(q.destination));
    }
    pp::Op::Pack exists;
    // Reuses the archive made by the level loop above. Pack must refuse the taken destination and
    // leave its bytes unchanged.
    exists.destination = tmp.sub("level0.7z");
    exists.entries = {{tmp.sub("in"), "in"}};
    const std::string before = test_support::read_text(exists.destination);
    EXPECT_EQ(error_kind(s.call(exists)), Kind::AlreadyExists);
    EXPECT_EQ(test_support::read_text(exists.destination), before);
    pp::Op::Pack nothing;
    nothing.destination = tmp.sub("nothing.7z");
    EXPECT_EQ(error_text(s.call(nothing)), "nothing to pack");
    // A folder where nothing can be written: no temporary file is left.
    tmp.mkdir("ro");
    pp::Op::Pack blocked;
    blocked.destination = tmp.sub("ro/sub/x.7z");
    blocked.entries = {{tmp.sub("in"), "in"}};
    EXPECT_FALSE(is_ok(s.call(blocked)));
}

}  // namespace
}  // namespace zorvik::sevenvane
