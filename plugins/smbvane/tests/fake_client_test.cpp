// The SMB handler over a recording client: paths, arguments, error classes,
// the open-file cache rules, and what a dropped connection does.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_client.hpp"
#include "smb_plugin.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::smbvane {
namespace {

using pp::PluginError;
using pp::PluginErrorKind;
using testing::fake_errno;
using testing::FakeConnector;
using testing::FakeServer;
using Form = SmbPathTarget::Form;

// split_user cuts at the first backslash only: "CORP\dept\alice" gives domain "CORP" and user
// "dept\alice", so a later backslash stays in the user. With no backslash, or with one at the very
// start, the domain comes out empty.
TEST(SmbArgs, PortsUsersAndShare) {
    const std::tuple<const char*, const char*, const char*> users[] = {{"CORP\\alice", "CORP", "alice"},
                                                                       {"alice", "", "alice"},
                                                                       {"\\alice", "", "alice"},
                                                                       {"CORP\\dept\\alice", "CORP", "dept\\alice"}};
    for (auto [arg, domain, user] : users) {
        std::string d, u;
        split_user(arg, d, u);
        EXPECT_EQ(d, domain) << arg;
        EXPECT_EQ(u, user) << arg;
    }

    // Missing arguments must not fail the parse. The port falls back to 445 both when it is absent
    // and when it is not a number ("x"). An empty fifth argument means no configured share, just
    // like a missing one, and a sixth is ignored.
    auto none = parse_connection_args({});
    EXPECT_EQ(none.port, 445);
    EXPECT_TRUE(none.host.empty());
    EXPECT_FALSE(none.share);
    EXPECT_EQ(parse_connection_args({"h", "x"}).port, 445);
    EXPECT_FALSE(parse_connection_args({"h", "1", "u", "p", ""}).share);
    auto full = parse_connection_args({"h", "1", "u", "p", "docs", "ignored"});
    EXPECT_EQ(full.share, std::optional<std::string>("docs"));
}

// With no configured share the first path component names the share; with one, the whole path lies
// inside it. That is why "/data/x" under share "data" becomes "data/x" and the leading component
// is not taken as the share again.
TEST(SmbPaths, SplitAndNormalise) {
    const std::optional<std::string> none, data("data");
    struct Case {
        // A pointer, so that each row refers to one of the two optionals above; both must outlive
        // the table.
        const std::optional<std::string>* share;
        const char* path;
        SmbPathTarget want;
    };
    // ".." stops at the share root. In "/docs/a/../../../etc" the first ".." removes "a", the
    // other two find nothing left to remove, and "etc" lands in docs. Without this clamp a path
    // could climb out of one share and name another. Empty components, "." and trailing slashes
    // drop out.
    const Case cases[] = {
        {&none, "", {Form::ServerRoot, "", ""}},
        {&none, "/", {Form::ServerRoot, "", ""}},
        {&none, "docs", {Form::ShareRoot, "docs", ""}},
        {&none, "docs/", {Form::ShareRoot, "docs", ""}},
        {&none, "/docs/a/b.txt", {Form::InShare, "docs", "a/b.txt"}},
        {&none, "//docs//a/./b.txt/", {Form::InShare, "docs", "a/b.txt"}},
        {&none, "docs/a/", {Form::InShare, "docs", "a"}},
        {&none, "/docs/a/../../../etc", {Form::InShare, "docs", "etc"}},
        {&none, "/docs/..", {Form::ShareRoot, "docs", ""}},
        {&none, "/..", {Form::ServerRoot, "", ""}},
        {&data, "", {Form::ShareRoot, "data", ""}},
        {&data, "/", {Form::ShareRoot, "data", ""}},
        {&data, "/x/y", {Form::InShare, "data", "x/y"}},
        {&data, "/data/x", {Form::InShare, "data", "data/x"}},
        {&data, "/../../x", {Form::InShare, "data", "x"}},
        {&data, "/./", {Form::ShareRoot, "data", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(smb_split_path(*c.share, c.path), c.want) << c.path;
}

// The slashes between path components stay literal while reserved characters inside a component
// are escaped, "%" included, so a name that already holds "%d" survives. Non-ASCII text is escaped
// byte by byte in UTF-8: "ż" becomes %C5%BC. An IPv6 host needs brackets, or its colons would run
// into the port.
TEST(SmbPaths, UrlsAreEncodedPerComponent) {
    EXPECT_EQ(smb_url("srv", 445, "", ""), "smb://srv:445/");
    EXPECT_EQ(smb_url("srv", 4450, "my docs", "a b/c%d#?;@:.txt"),
              "smb://srv:4450/my%20docs/a%20b/c%25d%23%3F%3B%40%3A.txt");
    EXPECT_EQ(smb_url("::1", 445, "s", "zażółć"), "smb://[::1]:445/s/za%C5%BC%C3%B3%C5%82%C4%87");
}

// Both mappings agree except on two codes. EACCES means no permission on a read but ReadOnly on a
// write, and EROFS is ReadOnly only on a write. EPERM stays PermissionDenied in both, so it must
// not be merged with EACCES.
TEST(SmbErrors, ErrnoClasses) {
    struct Row {
        int err;
        PluginErrorKind read, write;
    };
    using K = PluginErrorKind;
    const Row rows[] = {
        {EACCES, K::PermissionDenied, K::ReadOnly},
        {EPERM, K::PermissionDenied, K::PermissionDenied},
        {EROFS, K::Other, K::ReadOnly},
        {ENOENT, K::NotFound, K::NotFound},
        {ENODEV, K::NotFound, K::NotFound},
        {EEXIST, K::AlreadyExists, K::AlreadyExists},
        {ENOTDIR, K::NotADirectory, K::NotADirectory},
        {ENOSYS, K::Unsupported, K::Unsupported},
        {ENOTSUP, K::Unsupported, K::Unsupported},
        {EBUSY, K::Other, K::Other},
        {ENOSPC, K::Other, K::Other},
        {EISDIR, K::Other, K::Other},
        {ENOTEMPTY, K::Other, K::Other},
        {ECONNRESET, K::Other, K::Other},
        {ETIMEDOUT, K::Other, K::Other},
    };
    // The whole error is compared, not just its kind: the client's own text has to come through
    // both mappings unchanged.
    for (const auto& r : rows) {
        SmbFailure f = fake_errno(r.err);
        EXPECT_EQ(smb_error(f), (PluginError{r.read, f.text})) << r.err;
        EXPECT_EQ(smb_write_error(f), (PluginError{r.write, f.text})) << r.err;
    }
}

// A FILETIME counts 100-nanosecond ticks from 1601, so a value before the Unix epoch has no
// unsigned Unix time and yields nullopt, as zero does. One tick before the epoch is still nullopt
// and the epoch itself is 0. Fractions are cut off: 15,000,000 ticks are 1.5 seconds and give 1.
TEST(SmbErrors, FiletimesAndLocalErrors) {
    EXPECT_EQ(filetime_to_unix(0), std::nullopt);
    EXPECT_EQ(filetime_to_unix(116444735999999999ULL), std::nullopt);
    EXPECT_EQ(filetime_to_unix(116444736000000000ULL), 0u);
    EXPECT_EQ(filetime_to_unix(116444736000000000ULL + 15000000), 1u);
    // A local ENOENT is reported as Other, while the same code from the server maps to NotFound,
    // so the caller can tell a missing local file from a missing remote one.
    auto e = local_io_error("open", "/x/y", ENOENT);
    EXPECT_EQ(e.kind, PluginErrorKind::Other);
    EXPECT_TRUE(e.message.starts_with("open /x/y: No such file or directory")) << e.message;
}

// The server is declared before the plugin, so it is built first and destroyed last. The plugin's
// connector works on that server, and swapping the two members would let the plugin's teardown
// reach a destroyed object.
struct Rig {
    FakeServer server;
    std::unique_ptr<SmbPlugin> plugin;
    // Passing a share pins the plugin to it, and paths then start inside that share. By default
    // there is none, and the first path component selects s, t or hid$.
    explicit Rig(std::optional<std::string> share = std::nullopt) {
        server.add_share("s");
        server.add_share("t");
        server.add_share("hid$");
        SmbConnectionArgs a{"h", 445, "CORP\\u", "", std::move(share)};
        plugin = std::make_unique<SmbPlugin>(a, std::make_unique<FakeConnector>(server));
    }
    // Swaps in an empty log, so each call returns only the requests made since the previous one.
    // Tests also call it just to discard setup traffic before a check.
    std::vector<std::string> take_log() { return std::exchange(server.log, {}); }
};

// Each request here is decided from the path alone. The empty log checked at the end shows that no
// connection was even attempted.
TEST(SmbFake, RefusalsNeedNoServer) {
    Rig r;
    auto& p = *r.plugin;
    using K = PluginErrorKind;
    // An ASSERT in a lambda leaves only the lambda, so one wrong answer does not stop the checks
    // that follow it.
    auto is = [](const auto& res, K kind, const char* text) {
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error(), (PluginError{kind, text}));
    };
    is(p.stat("/"), K::NotADirectory, "not a file path");
    is(p.stat("/s/"), K::NotADirectory, "not a file path");
    is(p.read("/s", 10), K::NotADirectory, "not a file path");
    is(p.mkdir("/t"), K::ReadOnly, "cannot create shares directly");
    is(p.remove("/s", true), K::Unsupported, "cannot remove shares");
    // "s/" is the share root too: a recursive remove can never empty a share.
    is(p.remove("s/", true), K::Unsupported, "cannot remove shares");
    // The path is normalised before the check: "x/.." cancels out and leaves the share root, so a
    // recursive remove is refused here as well.
    is(p.remove("/s/x/..", true), K::Unsupported, "cannot remove shares");
    is(p.rename("/s/a", "/t/a"), K::Unsupported, "cross-share rename not supported");
    // A share root as the target gets the cross-share text even though the share is the same. A
    // share root as the source gets the other text, as the next line checks.
    is(p.rename("/s/a", "/s"), K::Unsupported, "cross-share rename not supported");
    is(p.rename("/s", "/s/b"), K::Unsupported, "can only rename files within a share");
    is(p.trash("/s/a"), K::Unsupported, "trash not supported");
    auto caps = p.capabilities();
    ASSERT_TRUE(caps);
    EXPECT_TRUE(caps->can_write && caps->can_mkdir && caps->can_write_chunk && caps->can_read_range &&
                caps->can_local_transfer);
    EXPECT_FALSE(caps->can_trash || caps->unix_perms || caps->locked || caps->can_read_stream || caps->can_stat_tree ||
                 caps->can_add_local);
    EXPECT_TRUE(r.server.log.empty());
}

// Shares listed at the server root have no metadata of their own, so the entries carry a fixed
// directory mode of 0755 and no modification time. Folder listings and stat carry the values the
// server reports.
TEST(SmbFake, ListingSharesAndFolders) {
    Rig r;
    r.server.add_dir("s/d");
    r.server.add_file("s/d/f.txt", "12345");
    auto shares = r.plugin->list("/");
    ASSERT_TRUE(shares) << shares.error().message;
    ASSERT_EQ(shares->size(), 2u);  // hid$ is left out
    EXPECT_EQ((*shares)[0].name, "s");
    EXPECT_TRUE((*shares)[0].is_dir);
    EXPECT_EQ((*shares)[0].mode, 0755u);
    EXPECT_FALSE((*shares)[0].mtime);
    auto root = r.plugin->list("//s");
    ASSERT_TRUE(root);
    ASSERT_EQ(root->size(), 1u);
    EXPECT_EQ((*root)[0].name, "d");
    auto d = r.plugin->list("/s/./d/");
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), 1u);
    EXPECT_EQ((*d)[0], (pp::WireEntry{"f.txt", 1000, 5, 0644, false, false}));
    auto st = r.plugin->stat("/s/d/f.txt");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->name, "f.txt");
    // One connection, one share connect for the share.
    EXPECT_EQ(r.server.connects, 1);
    // The log is taken here, before the failures below, so the count covers only the successful
    // requests: four of them touch share s and still connect to it once.
    auto log = r.take_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "connect_share s"), 1);

    auto missing = r.plugin->list("/s/nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, PluginErrorKind::NotFound);
    auto hidden = r.plugin->list("/hid$");
    EXPECT_TRUE(hidden) << "a hidden share is reached when typed";

    // A share the server refuses names the share and keeps the client's text.
    r.server.fail_next["connect_share t"] = fake_errno(EACCES);
    // The planted failure is used up by this call. The identical call further down then succeeds,
    // which shows that the plugin does not remember the refusal.
    auto refused = r.plugin->list("/t");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PluginErrorKind::PermissionDenied);
    EXPECT_TRUE(refused.error().message.starts_with("The server refused access to share \"t\" for this connection."));
    EXPECT_TRUE(refused.error().message.ends_with("\n\nDetail: " + fake_errno(EACCES).text));
    EXPECT_TRUE(r.plugin->list("/t")) << "a refused share is tried again";

    // ENOSYS would map to Unsupported under the general table. For share enumeration the plugin
    // answers Other with its own leading text instead.
    r.server.fail_next["shares "] = fake_errno(ENOSYS);
    auto no_enum = r.plugin->list("");
    ASSERT_FALSE(no_enum);
    EXPECT_EQ(no_enum.error().kind, PluginErrorKind::Other);
    EXPECT_TRUE(no_enum.error().message.starts_with("Share enumeration failed — "));
}

// A failed login must leave no half-made connection behind. connect_failure stays set until it is
// reset, unlike the one-shot fail_next, and a failed attempt counts too, which makes two connects
// in total.
TEST(SmbFake, ConfiguredShareAndFailedLogin) {
    Rig r("s");
    r.server.add_dir("s/a");
    r.server.connect_failure = fake_errno(EACCES);
    auto first = r.plugin->list("/");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, PluginErrorKind::PermissionDenied);
    r.server.connect_failure.reset();
    auto second = r.plugin->list("/");
    ASSERT_TRUE(second) << "a failed connection is tried again";
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ(r.server.connects, 2);
    EXPECT_EQ(r.server.log.front(), "connect CORP\\u");
    EXPECT_TRUE(r.plugin->list("/a"));  // directory a of share s, never a share named a
}

// The read cap is inclusive: 100 bytes pass with a cap of 100 and fail with TooLarge at 10. An
// empty file passes even with a cap of 0. An oversized file is an error and is not returned
// truncated.
TEST(SmbFake, ReadCapAndWholeWrites) {
    Rig r;
    r.server.add_file("s/f", std::string(100, 'x'));
    auto over = r.plugin->read("/s/f", 10);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, PluginErrorKind::TooLarge);
    auto exact = r.plugin->read("/s/f", 100);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), 100u);
    r.server.add_file("s/empty", "");
    EXPECT_EQ(r.plugin->read("/s/empty", 0), std::string());

    ASSERT_TRUE(r.plugin->write("/s/w", "data"));
    EXPECT_EQ(r.server.data("s/w"), "data");
    // A refused write goes through the write mapping, so EACCES arrives as ReadOnly and not as
    // PermissionDenied.
    r.server.fail_next["write s/w"] = fake_errno(EACCES);
    auto denied = r.plugin->write("/s/w", "more");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, PluginErrorKind::ReadOnly);
}

TEST(SmbFake, RenameNeverReplaces) {
    Rig r;
    r.server.add_file("s/a", "A");
    r.server.add_file("s/b", "B");
    // The target already exists, so the rename must fail and leave both files as they were; the
    // checks below look at the contents of b and the presence of a.
    auto clash = r.plugin->rename("/s/a", "/s/b");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().kind, PluginErrorKind::AlreadyExists);
    EXPECT_EQ(r.server.data("s/b"), "B");
    EXPECT_TRUE(r.server.exists("s/a"));
    ASSERT_TRUE(r.plugin->rename("/s/a", "/s/c"));
    EXPECT_EQ(r.server.data("s/c"), "A");
    EXPECT_FALSE(r.server.exists("s/a"));
}

TEST(SmbFake, Removal) {
    Rig r;
    r.server.add_dir("s/empty");
    r.server.add_dir("s/full");
    r.server.add_file("s/full/x", "1");
    ASSERT_TRUE(r.plugin->remove("/s/empty", false)) << "an empty folder goes by the second attempt";
    EXPECT_FALSE(r.server.exists("s/empty"));
    // A folder that still has content is not removed without the recursive flag, and the failure
    // has the general kind Other.
    auto full = r.plugin->remove("/s/full", false);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, PluginErrorKind::Other);

    r.server.add_dir("s/tree");
    r.server.add_dir("s/tree/a/b");
    r.server.add_dir("s/tree/a");
    r.server.add_file("s/tree/a/b/f", "1");
    r.server.add_file("s/tree/g", "2");
    r.server.add_file("s/tree/h", "3");
    // Plants one refusal in the middle of a recursive remove. The first call stops with ReadOnly
    // and leaves a partly emptied tree, since subfolder a is already gone while g remains. As the
    // failure is used up, the second call can finish the job.
    r.server.fail_next["unlink s/tree/g"] = fake_errno(EACCES);
    auto denied = r.plugin->remove("/s/tree", true);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, PluginErrorKind::ReadOnly);
    EXPECT_TRUE(r.server.exists("s/tree/g"));
    EXPECT_FALSE(r.server.exists("s/tree/a")) << "subfolders go first";
    ASSERT_TRUE(r.plugin->remove("/s/tree", true));
    EXPECT_FALSE(r.server.exists("s/tree"));
    ASSERT_TRUE(r.plugin->remove("/s/full/x", true)) << "a file is removed as a file";
}

TEST(SmbFake, RemoveTreeDoesNotEnterReparsePoints) {
    // A listing that reports a folder link: it is removed itself, its
    // content is never listed.
    class LinkConnection : public testing::FakeConnection {
    public:
        using FakeConnection::FakeConnection;
        // Invents the content of folder t, which the server itself does not have: one entry
        // flagged both as a directory and as a reparse point. Other paths go on to the fake, which
        // logs them, so a listing of "t/link" would show up in the server's log.
        SmbResult<void> list_dir(const std::string& share, const std::string& path,
                                 const std::function<void(const SmbDirEntry&)>& sink) override {
            if (path == "t") {
                sink(SmbDirEntry{"link", 0, 0, kAttrDirectory | kAttrReparsePoint});
                return {};
            }
            return FakeConnection::list_dir(share, path, sink);
        }
        // Only records the path, since neither the link nor t exists on the server. The order of
        // the records is what the test checks.
        SmbResult<void> rmdir(const std::string&, const std::string& path) override {
            removed.push_back(path);
            return {};
        }
        std::vector<std::string> removed;
    };
    class LinkConnector : public SmbConnector {
    public:
        // Takes the pointer by reference because the plugin makes its connection later, during the
        // first request. The test can read the pointer once that request has run.
        explicit LinkConnector(FakeServer& s, LinkConnection*& out) : s_(s), out_(out) {}
        SmbResult<std::unique_ptr<SmbConnection>> connect(const SmbCredentials&) override {
            auto c = std::make_unique<LinkConnection>(s_);
            // A borrowed pointer: ownership goes to the plugin with the return value, so it may be
            // used only while the plugin keeps this connection.
            out_ = c.get();
            return std::unique_ptr<SmbConnection>(std::move(c));
        }
        FakeServer& s_;
        LinkConnection*& out_;
    };
    // The server and the pointer must be declared before the plugin, because its connector holds
    // references to both.
    FakeServer server;
    server.add_share("s");
    LinkConnection* conn = nullptr;
    SmbPlugin p(SmbConnectionArgs{"h", 445, "u", "", std::nullopt}, std::make_unique<LinkConnector>(server, conn));
    ASSERT_TRUE(p.remove("/s/t", true));
    // The link is removed with rmdir under its own name, and then the folder that held it.
    // Descending into the link could delete files outside the tree being removed.
    EXPECT_EQ(conn->removed, (std::vector<std::string>{"t/link", "t"}));
    EXPECT_EQ(std::count(server.log.begin(), server.log.end(), "list_dir s/t/link"), 0);
}

TEST(SmbFake, ChunkedWritesShareOneWriter) {
    Rig r;
    r.server.add_file("s/old", std::string(1 << 20, 'o'));
    auto& p = *r.plugin;
    // Each chunk starts where the one before ended (0, 1000, 1500), so all three go through one
    // open writer and the file ends at 1510 bytes. The writer is not finished until something else
    // needs it closed.
    ASSERT_TRUE(p.write_chunk("/s/f", 0, std::string(1000, 'a')));
    ASSERT_TRUE(p.write_chunk("/s/f", 1000, std::string(500, 'b')));
    ASSERT_TRUE(p.write_chunk("/s/f", 1500, std::string(10, 'c')));
    EXPECT_EQ(p.cached_writer_path(), "s/f");
    // Stat of the file being written finishes it first.
    auto st = p.stat("/s/f");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size, 1510u);
    EXPECT_FALSE(p.cached_writer_path());
    auto log = r.take_log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& l) { return l.starts_with("open_write"); }), 1);
    EXPECT_NE(std::find(log.begin(), log.end(), "finish s/f"), log.end());

    ASSERT_TRUE(p.write_chunk("/s/old", 0, "new"));
    EXPECT_EQ(r.server.data("s/old"), "new") << "offset 0 truncates";
    // Only one writer is cached, so a chunk for another file finishes the old one first, and the
    // log below fixes that order. Opening at a nonzero offset must not truncate, because the file
    // may already hold data. One byte at 4096 gives a size of 4097.
    ASSERT_TRUE(p.write_chunk("/s/g", 4096, "x"));  // old is finished, g opened without truncation at 4096
    EXPECT_EQ(r.take_log(), (std::vector<std::string>{"open_write s/old @0 trunc", "write s/old", "finish s/old",
                                                      "open_write s/g @4096", "write s/g"}));
    EXPECT_EQ(r.server.data("s/g").size(), 4097u);
    ASSERT_TRUE(p.write_chunk("/s/g", 10, "y"));  // not next_offset: a new writer
    EXPECT_EQ(r.take_log(), (std::vector<std::string>{"finish s/g", "open_write s/g @10", "write s/g"}));

    // Finishing the previous writer fails: that is the new request's answer.
    r.server.fail_next["finish s/g"] = fake_errno(ENOSPC);
    // The finish comes before the open, so its failure ends this request and s/b is never created.
    // An error that surfaces only at close would otherwise be lost, as the chunk calls for g had
    // already returned success. Afterwards neither file has a cached writer.
    auto b = p.write_chunk("/s/b", 0, "never");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, fake_errno(ENOSPC).text);
    EXPECT_FALSE(r.server.exists("s/b"));
    EXPECT_FALSE(p.cached_writer_path());

    // A failed write drops the writer without finishing it.
    ASSERT_TRUE(p.write_chunk("/s/c", 0, "1"));
    r.server.fail_next["write s/c"] = fake_errno(EACCES);
    auto c = p.write_chunk("/s/c", 1, "2");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, PluginErrorKind::ReadOnly);
    EXPECT_FALSE(p.cached_writer_path());
    // The writer is discarded and not finished, since finishing would treat a file with a missing
    // chunk as complete.
    EXPECT_EQ(r.take_log().back(), "discard s/c");

    // A List after a chunked upload finishes it and answers its failure.
    ASSERT_TRUE(p.write_chunk("/s/d", 0, "1"));
    r.server.fail_next["finish s/d"] = fake_errno(EIO);
    // The listing itself would work; its answer is the failed close of the upload before it. The
    // caller has no other request that would report that loss.
    auto l = p.list("/s");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message, fake_errno(EIO).text);
}

TEST(SmbFake, RangeReadsShareOneReader) {
    Rig r;
    r.server.add_file("s/a", std::string(100, 'a'));
    r.server.add_file("s/b", "b");
    auto& p = *r.plugin;
    // A range is cut at the end of the file: 100 bytes asked at 90 return the last 10, and an
    // offset of 200 returns an empty string and no error. All three calls share one open reader.
    ASSERT_EQ(p.read_range("/s/a", 0, 10), std::string(10, 'a'));
    ASSERT_EQ(p.read_range("/s/a", 90, 100), std::string(10, 'a'));
    ASSERT_EQ(p.read_range("/s/a", 200, 10), std::string());
    auto log = r.take_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "open_read s/a"), 1);
    // Writing another file keeps the reader; writing this one closes it.
    ASSERT_TRUE(p.write_chunk("/s/b", 0, "x"));
    EXPECT_EQ(p.cached_reader_path(), "s/a");
    // A cached reader of the file about to be written has to go, or a later range read could use a
    // handle opened on the old content.
    ASSERT_TRUE(p.write_chunk("/s/a", 0, "x"));
    EXPECT_FALSE(p.cached_reader_path());
    // A read failure discards the reader.
    ASSERT_TRUE(p.read_range("/s/b", 0, 1));
    r.server.fail_next["read_at s/b"] = fake_errno(EIO);
    EXPECT_FALSE(p.read_range("/s/b", 0, 1));
    EXPECT_FALSE(p.cached_reader_path());
}

TEST(SmbFake, LocalTransfers) {
    Rig r;
    test_support::TempFolder tmp;
    // Five MiB and three bytes, so that the 4 MiB window used below does not divide it evenly and
    // the last window is a short one.
    const std::string src = tmp.write("src.bin", std::string(5 * 1024 * 1024 + 3, 's'));
    auto& p = *r.plugin;
    // The source is checked before the remote file is touched.
    r.server.add_file("s/keep", "precious");
    auto missing = p.upload_local(tmp.sub("nope"), "/s/keep", 0, 10);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("open " + tmp.sub("nope") + ": ")) << missing.error().message;
    auto dir = p.upload_local(tmp.path(), "/s/keep", 0, 10);
    ASSERT_FALSE(dir);
    // Opening a pipe for reading normally waits until a writer appears. With no writer here, an
    // ordinary open would hang the test and not merely fail it.
    auto fifo = tmp.sub("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(p.upload_local(fifo, "/s/keep", 0, 10)) << "a pipe is refused without blocking";
    // Six MiB are asked of a source with five MiB and three bytes. The length is compared before
    // the remote file is opened, because opening it at offset 0 would already have cut "precious"
    // away.
    auto shorter = p.upload_local(src, "/s/keep", 0, 6ull * 1024 * 1024);
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().message, src + ": local file shorter than expected");
    EXPECT_EQ(r.server.data("s/keep"), "precious");
    EXPECT_EQ(r.take_log(), std::vector<std::string>{}) << "nothing was sent";

    // Two windows of one file: one writer, finished by the window that ends it.
    r.take_log();
    ASSERT_TRUE(p.upload_local(src, "/s/up", 0, 4ull * 1024 * 1024));
    EXPECT_EQ(p.cached_writer_path(), "s/up");
    // 4 MiB plus 1 MiB + 3 is exactly the source's length, so this window ends the file and
    // finishes the writer at once, with no wait for a later request.
    ASSERT_TRUE(p.upload_local(src, "/s/up", 4ull * 1024 * 1024, 1024 * 1024 + 3));
    EXPECT_FALSE(p.cached_writer_path());
    EXPECT_EQ(r.server.data("s/up"), test_support::read_text(src));
    auto log = r.take_log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& l) { return l.starts_with("open_write"); }), 1);
    // The last close reports its own failure.
    r.server.fail_next["finish s/up2"] = fake_errno(ENOSPC);
    // One window covers the whole source, so the writer is closed inside this call and the close
    // error is its result.
    auto last = p.upload_local(src, "/s/up2", 0, 5 * 1024 * 1024 + 3);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().message, fake_errno(ENOSPC).text);

    // Downloads: whole, windowed through one reader, short, and bad targets.
    const std::string dst = tmp.sub("dst.bin");
    // Two windows go into the same local file through one remote reader. The second must keep the
    // 4 MiB already there, so only a window at offset 0 may start the file afresh.
    ASSERT_TRUE(p.download_local("/s/up", dst, 0, 4ull * 1024 * 1024));
    ASSERT_TRUE(p.download_local("/s/up", dst, 4ull * 1024 * 1024, 1024 * 1024 + 3));
    EXPECT_EQ(test_support::read_text(dst), test_support::read_text(src));
    log = r.take_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "open_read s/up"), 1);
    auto short_dl = p.download_local("/s/up", dst, 0, 6ull * 1024 * 1024);
    ASSERT_FALSE(short_dl);
    EXPECT_NE(short_dl.error().message.find("short transfer"), std::string::npos);
    auto no_target = p.download_local("/s/up", tmp.sub("missing/x"), 100, 10);
    ASSERT_FALSE(no_target);
    EXPECT_TRUE(no_target.error().message.starts_with("open " + tmp.sub("missing/x"))) << no_target.error().message;
    // A zero-length download at offset 0 still succeeds and leaves an empty local file, which is
    // how an empty remote file gets its local copy.
    ASSERT_TRUE(p.download_local("/s/up", dst, 0, 0));
    EXPECT_EQ(test_support::read_text(dst), "");
}

// Data for the ranged transfers: not a multiple of the four ranges.
std::string ranged_data() {
    std::string data(10'003, '\0');
    // The pattern repeats every 253 bytes, since 7 and 253 share no factor. The range starts used
    // below are not a multiple of 253 apart, so a range placed at another one's offset would
    // change the result.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 253);
    return data;
}

// Uploads past the split threshold go as ranges written side by side over
// connections of their own; the threshold is small here.
TEST(SmbFake, LargeUploadsAreWrittenInRanges) {
    Rig r;
    auto& p = *r.plugin;
    // Sets the split threshold to 1000 bytes and the number of ranges to 4, so a file of about 10
    // kB already takes the parallel path.
    p.set_parallel({1000, 4});
    test_support::TempFolder tmp;
    const std::string data = ranged_data();
    const std::string src = tmp.write("src.bin", data);
    // The ranges open side by side and their log order can vary from run to run, so the lines are
    // sorted before they are compared.
    auto opens = [](const std::vector<std::string>& log) {
        std::vector<std::string> out;
        for (const auto& l : log)
            if (l.starts_with("open_write")) out.push_back(l);
        std::sort(out.begin(), out.end());
        return out;
    };

    // Two windows: the first creates the file and makes the extra
    // connections, the second reuses them.
    ASSERT_TRUE(p.upload_local(src, "/s/big", 0, 8000));
    EXPECT_EQ(r.server.connects, 4);
    EXPECT_EQ(opens(r.take_log()), (std::vector<std::string>{"open_write s/big @0 trunc", "open_write s/big @2000",
                                                             "open_write s/big @4000", "open_write s/big @6000"}));
    EXPECT_EQ(p.cached_writer_path(), "s/big");
    ASSERT_TRUE(p.upload_local(src, "/s/big", 8000, data.size() - 8000));
    EXPECT_EQ(r.server.connects, 4);
    EXPECT_FALSE(p.cached_writer_path()) << "the window that ends the file closes it";
    EXPECT_EQ(r.server.data("s/big"), data);

    // A server that takes no more connections gets one range.
    Rig one;
    one.plugin->set_parallel({1000, 4});
    // Makes the main connection first. The failure planted next then hits only the helper
    // connections, and the upload has to fall back to a single range.
    ASSERT_TRUE(one.plugin->list("/s"));
    one.server.connect_failure = fake_errno(ECONNREFUSED);
    ASSERT_TRUE(one.plugin->upload_local(src, "/s/one", 0, data.size()));
    EXPECT_EQ(one.server.data("s/one"), data);
    EXPECT_EQ(opens(one.take_log()), std::vector<std::string>{"open_write s/one @0 trunc"});
}

// A range that fails, in its writes, its open or its close, fails the piece
// and takes the file back to the size it had before the piece.
TEST(SmbFake, AFailedRangeFailsTheUpload) {
    test_support::TempFolder tmp;
    const std::string data(9000, 'd');
    const std::string src = tmp.write("src.bin", data);
    struct Case {
        const char* plant;
        std::uint64_t offset;
    };
    // The main range reuses the writer of the window before, so a planted
    // open fails a helper's.
    const Case cases[] = {{"write", 0}, {"write", 3000}, {"open_write", 3000}, {"finish", 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.plant) + " @" + std::to_string(c.offset));
        Rig r;
        auto& p = *r.plugin;
        p.set_parallel({1000, 3});
        // Sends the earlier window first. It does not reach the end of the source, so its writer
        // stays cached and serves as the main range of the piece that fails.
        if (c.offset != 0) {
            ASSERT_TRUE(p.upload_local(src, "/s/f", 0, c.offset));
            ASSERT_EQ(r.server.data("s/f").size(), c.offset);
        }
        r.server.fail_next[std::string(c.plant) + " s/f"] = fake_errno(ENOSPC);
        auto e = p.upload_local(src, "/s/f", c.offset, data.size() - c.offset);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message, fake_errno(ENOSPC).text);
        // Other ranges may have written beyond the failed one, leaving a file of full length with
        // a hole in it. Cutting back to the piece's start keeps the size honest: with offset 3000
        // it is 3000, not 9000.
        EXPECT_EQ(r.server.data("s/f").size(), c.offset) << "no file claims to be complete";
        EXPECT_FALSE(p.cached_writer_path());
        // The next upload of the file works.
        ASSERT_TRUE(p.upload_local(src, "/s/f", 0, data.size()));
        EXPECT_EQ(r.server.data("s/f"), data);
    }
}

// Downloads past the split threshold are read as ranges side by side over
// the same connections; a piece that fails or comes short leaves the local
// file where the piece began.
TEST(SmbFake, LargeDownloadsAreReadInRanges) {
    Rig r;
    auto& p = *r.plugin;
    p.set_parallel({1000, 4});
    test_support::TempFolder tmp;
    const std::string data = ranged_data();
    r.server.add_file("s/big", data);
    // Drops the last field of each read line and collects the rest in a set, because the order of
    // parallel reads is not fixed.
    auto range_starts = [](const std::vector<std::string>& log) {
        std::set<std::string> out;
        for (const auto& l : log)
            if (l.starts_with("read_at ")) out.insert(l.substr(0, l.rfind(' ')));
        return out;
    };

    const std::string dst = tmp.sub("dst.bin");
    ASSERT_TRUE(p.download_local("/s/big", dst, 0, data.size()));
    EXPECT_EQ(test_support::read_text(dst), data);
    EXPECT_EQ(r.server.connects, 4);
    // 10,003 bytes in four ranges round up to 2501 each, so the starts are 0, 2501, 5002 and 7503,
    // and the last range takes the remaining 2500.
    EXPECT_EQ(range_starts(r.take_log()), (std::set<std::string>{"read_at s/big @0", "read_at s/big @2501",
                                                                "read_at s/big @5002", "read_at s/big @7503"}));
    // A window into an existing file keeps the bytes around it; the
    // connections are kept.
    const std::string mixed = tmp.write("mixed.bin", std::string(9000, 'z'));
    // The window covers bytes 2000 to 6999 of a 9000-byte file. The 2000 bytes on either side must
    // stay, so a successful piece must not cut the local file at its own end.
    ASSERT_TRUE(p.download_local("/s/big", mixed, 2000, 5000));
    EXPECT_EQ(test_support::read_text(mixed), std::string(2000, 'z') + data.substr(2000, 5000) + std::string(2000, 'z'));
    EXPECT_EQ(r.server.connects, 4);

    // The file is shorter than asked: the last range comes short.
    const std::string cut = tmp.write("cut.bin", std::string(500, 'y'));
    // Asks for 10,003 bytes from offset 500, where only 9503 remain. Whatever arrived is cut away
    // again, so the local file keeps its 500 bytes and a retry can start at the same offset.
    auto short_dl = p.download_local("/s/big", cut, 500, data.size());
    ASSERT_FALSE(short_dl);
    EXPECT_EQ(short_dl.error().message, "download /s/big: short transfer: 9503 of 10003 bytes arrived");
    EXPECT_EQ(test_support::read_text(cut), std::string(500, 'y'));

    // A read that fails in any range fails the piece; the next one works.
    for (const char* plant : {"read_at", "open_read"}) {
        SCOPED_TRACE(plant);
        r.server.fail_next[std::string(plant) + " s/big"] = fake_errno(EIO);
        // The remote file holds bytes 500 to 9499 in full, so only the planted error can make this
        // piece fail. The download after it shows that the connections and readers are usable
        // again.
        auto e = p.download_local("/s/big", cut, 500, 9000);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message, fake_errno(EIO).text);
        EXPECT_EQ(test_support::read_text(cut), std::string(500, 'y'));
        ASSERT_TRUE(p.download_local("/s/big", dst, 0, data.size()));
        EXPECT_EQ(test_support::read_text(dst), data);
    }
}

TEST(SmbFake, ADroppedConnectionIsReopenedOnceAndChangesAreNotRepeated) {
    Rig r;
    r.server.add_dir("s/d");
    auto& p = *r.plugin;
    // Opens the first connection, so the connects counted below are reconnects.
    ASSERT_TRUE(p.list("/s"));
    // A read that meets a dead connection runs again on a new one.
    r.server.fail_next["list_dir s/d"] = fake_errno(ECONNRESET);
    auto again = p.list("/s/d");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(r.server.connects, 2);
    // A change that meets it is answered with the failure, not sent again;
    // the next request opens a new connection.
    r.server.fail_next["mkdir s/n"] = fake_errno(ECONNRESET);
    // A lost connection does not tell whether the server had already made the folder. Sending the
    // request again could do the change twice or turn a success into AlreadyExists, so the caller
    // gets the error.
    auto made = p.mkdir("/s/n");
    ASSERT_FALSE(made);
    EXPECT_EQ(r.server.connects, 2);
    auto log = r.take_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "mkdir s/n"), 1);
    ASSERT_TRUE(p.mkdir("/s/m"));
    EXPECT_EQ(r.server.connects, 3);
    // A write stream that died with the connection is forgotten, not finished.
    ASSERT_TRUE(p.write_chunk("/s/w", 0, "a"));
    r.server.fail_next["write s/w"] = fake_errno(EPIPE);
    EXPECT_FALSE(p.write_chunk("/s/w", 1, "b"));
    // Clears the log so that what follows comes only from the listing. If the plugin still held
    // the dead writer, the listing would try to finish it and a finish line would appear.
    r.take_log();
    ASSERT_TRUE(p.list("/s"));
    log = r.take_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "finish s/w"), 0);
}

TEST(SmbFake, UnlockReplacesThePassword) {
    Rig r;
    auto& p = *r.plugin;
    // The password is set before any connection exists and is used by the first listing. Setting
    // the same one again keeps the connection; only a different one makes the next request log in
    // anew, so the count goes from 1 to 2.
    ASSERT_TRUE(p.unlock("pw"));
    ASSERT_TRUE(p.list("/s"));
    ASSERT_TRUE(p.unlock("pw"));
    ASSERT_TRUE(p.list("/s"));
    EXPECT_EQ(r.server.connects, 1);
    ASSERT_TRUE(p.unlock("other"));
    ASSERT_TRUE(p.list("/s"));
    EXPECT_EQ(r.server.connects, 2);
}

}  // namespace
}  // namespace zorvik::smbvane

namespace zorvik::smbvane {
namespace {

TEST(SmbFake, ACopyOfSmallFilesAsksTheServerOnlyForTheData) {
    Rig r;
    test_support::TempFolder tmp;
    const std::string one = tmp.write("one", "12345");
    auto& p = *r.plugin;
    ASSERT_TRUE(p.mkdir("/s/dst"));
    // Drops the log of the first mkdir, since the loop below must show no mkdir or stat lines at
    // all.
    r.take_log();
    // The copy engine's requests for each file: is the target there, make
    // its folder, upload, check its size.
    for (int i = 0; i < 5; ++i) {
        const std::string target = "/s/dst/f" + std::to_string(i);
        // This has to be answered NotFound from what the plugin already knows of the folder, as
        // the log check after the loop allows no stat request. The same holds for the size read
        // back after the upload, which must therefore be recorded by the upload itself.
        auto none = p.stat(target);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().kind, pp::PluginErrorKind::NotFound);
        (void)p.mkdir("/s/dst");
        ASSERT_TRUE(p.upload_local(one, target, 0, 5));
        auto st = p.stat(target);
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(st->size, 5u);
    }
    // Only lines beginning with "stat " or "mkdir " are ruled out, so other requests may still
    // appear in the log.
    for (const auto& line : r.take_log()) {
        EXPECT_FALSE(line.starts_with("stat ")) << line;
        EXPECT_FALSE(line.starts_with("mkdir ")) << line;
    }
    // A listing answers the stats of a copy out; the plugin's own changes
    // are asked again.
    ASSERT_TRUE(p.list("/s/dst"));
    ASSERT_TRUE(p.stat("/s/dst/f0"));
    // The plugin's own changes must update or drop what the listing left behind. Otherwise f0
    // would still appear to exist after its removal, and after the rename f1 would be found while
    // g1 was not.
    ASSERT_TRUE(p.remove("/s/dst/f0", false));
    EXPECT_FALSE(p.stat("/s/dst/f0"));
    ASSERT_TRUE(p.rename("/s/dst/f1", "/s/dst/g1"));
    EXPECT_TRUE(p.stat("/s/dst/g1"));
    EXPECT_FALSE(p.stat("/s/dst/f1"));
}

}  // namespace
}  // namespace zorvik::smbvane
