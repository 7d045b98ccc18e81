// The SMB handler against a real Samba server on 127.0.0.1, started and
// stopped by the test, with smbclient as the oracle.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "samba_server.hpp"
#include "smb_plugin.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::smbvane {
namespace {

namespace fs = std::filesystem;
using pp::PluginErrorKind;
using test_support::TempFolder;
using testing::kPassword;
using testing::kUser;
using testing::SambaServer;

// All bits set, the largest 64-bit value: as the limit of a read it lets a file of whatever size
// through.
constexpr std::uint64_t kNoCap = ~std::uint64_t{0};

// Fails instead of skipping, so a machine without Samba cannot pass these tests unnoticed.
// GTEST_FAIL returns from the enclosing function, so the macro belongs in the test body itself.
#define NEED_SAMBA()                                                                         \
    do {                                                                                     \
        if (!testing::have_samba()) GTEST_FAIL() << "smbd is not installed (package samba)"; \
    } while (0)

// Gives a plugin that logs on as the test user. unlock() accepts a wrong password too; the refusal
// comes with the first request, as LogonAndShareFailures relies on. Without a share, paths start
// with the share name; with one, "/" is the root of that share.
std::unique_ptr<SmbPlugin> plugin_for(const SambaServer& s, std::string password = kPassword,
                                      std::optional<std::string> share = std::nullopt) {
    auto p = std::make_unique<SmbPlugin>(SmbConnectionArgs{"127.0.0.1", s.port(), kUser, "", std::move(share)},
                                         make_libsmb_connector());
    // The password comes the way the host sends a connection's secret.
    EXPECT_TRUE(p->unlock(password));
    return p;
}

// A set ignores the order of the listing and also hides duplicates, so a test that cares about
// those has to check the size as well.
std::set<std::string> names(const std::vector<pp::WireEntry>& entries) {
    std::set<std::string> out;
    for (const auto& e : entries) out.insert(e.name);
    return out;
}

// The names smbclient's "ls" prints for a folder, "." and ".." left out.
std::set<std::string> smbclient_names(const SambaServer& s, const std::string& share, const std::string& dir) {
    // An empty dir gives the pattern "\*", the root of the share.
    auto r = s.smbclient(share, "ls \"" + dir + "\\*\"");
    std::set<std::string> out;
    std::size_t at = 0;
    while (at < r.out.size()) {
        auto nl = r.out.find('\n', at);
        // On a last line without a newline nl is npos, and the length npos - at makes substr take
        // the rest; the next line then moves to the end and stops the loop.
        std::string line = r.out.substr(at, nl - at);
        at = nl == std::string::npos ? r.out.size() : nl + 1;
        // "  name   A   12  Sat Dec 26 ..." : the name ends before the run of
        // blanks that precedes the attribute letters.
        if (!line.starts_with("  ")) continue;
        // Looks for six blanks in a row, so a name with single blanks, such as "a b.txt", stays
        // whole. In "  a.txt" followed by blanks the run starts at 7, and substr(2, 5) gives
        // "a.txt".
        auto end = line.find("      ");
        if (end == std::string::npos) continue;
        std::string name = line.substr(2, end - 2);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        auto attr = name.find_last_of(' ');
        (void)attr;
        if (name != "." && name != "..") out.insert(name);
    }
    return out;
}

// Writes straight to the disk, creating missing parent folders and replacing an existing file.
// Given a path from dir(), it fills a share without SMB, even the read-only one.
void write_file(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// The i / 7 term breaks the 256-byte cycle of i * 131: byte 0 is 0, but byte 256 is 36. The whole
// repeats only after 1792 bytes, and 256 KiB is no multiple of that, so neighbouring ranges of
// that size written in the wrong order would show up in a comparison.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

// Compares the plugin's listings with smbclient's and with the disk, then checks the kind of
// session through smbstatus. It uses the default server, as it needs the 10,000 files.
TEST(SmbServer, ConnectListAndShares) {
    NEED_SAMBA();
    SambaServer s;
    auto smb = plugin_for(s);
    ASSERT_TRUE(smb->capabilities());

    auto shares = smb->list("/");
    ASSERT_TRUE(shares) << shares.error().message;
    // smbclient's machine-readable share list: the disk shares without "$".
    std::set<std::string> want;
    std::string listing = s.smbclient_list_shares();
    std::size_t at = 0;
    while ((at = listing.find("Disk|", at)) != std::string::npos) {
        // Skips "Disk|" itself, so the name runs from here to the next bar: "Disk|rw|" gives "rw".
        at += 5;
        std::string name = listing.substr(at, listing.find('|', at) - at);
        if (!name.ends_with('$')) want.insert(name);
    }
    EXPECT_EQ(names(*shares), want);
    // The fixed list backs up the comparison above, which two empty listings would also pass.
    EXPECT_EQ(names(*shares), (std::set<std::string>{"rw", "ro", "many", "guest", "denied"}));
    for (const auto& e : *shares) {
        EXPECT_TRUE(e.is_dir);
        // A share entry carries a fixed folder mode and no time of change.
        EXPECT_EQ(e.mode, 0755u);
        EXPECT_FALSE(e.mtime);
    }
    auto hidden = smb->list("/hid$");
    EXPECT_TRUE(hidden) << "a hidden share opens when typed";

    auto many = smb->list("/many");
    ASSERT_TRUE(many) << many.error().message;
    // The size is checked apart from the names, because the set in the next comparison would hide
    // an entry listed twice.
    EXPECT_EQ(many->size(), 10000u);
    EXPECT_EQ(names(*many), smbclient_names(s, "many", ""));

    // Put in place on the disk, since the share refuses writes over SMB.
    write_file(s.dir("ro/sub/deep.txt"), "12345");
    // No leading slash and one at the end: the path has to mean the same as "/ro/sub".
    auto sub = smb->list("ro/sub/");
    ASSERT_TRUE(sub);
    ASSERT_EQ(sub->size(), 1u);
    EXPECT_EQ((*sub)[0].name, "deep.txt");
    EXPECT_EQ((*sub)[0].size, 5u);
    EXPECT_EQ((*sub)[0].mode, 0644u);
    // The disk gives the expected time, in whole seconds as the plugin reports it.
    struct stat st {};
    ::stat(s.dir("ro/sub/deep.txt").c_str(), &st);
    EXPECT_EQ((*sub)[0].mtime, static_cast<std::uint64_t>(st.st_mtime));
    // The doubled slash and the "." must fall away and leave /ro/sub/deep.txt.
    auto file = smb->stat("//ro/./sub/deep.txt");
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->name, "deep.txt");
    EXPECT_EQ(file->size, 5u);
    auto dir = smb->stat("/ro/sub");
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->is_dir);

    // With a share configured, "/" is that share.
    auto only = plugin_for(s, kPassword, "ro");
    auto root = only->list("/");
    ASSERT_TRUE(root) << root.error().message;
    // "sub" is there because of the file written above; a list of shares here would mean that the
    // configured share was ignored.
    EXPECT_EQ(names(*root), (std::set<std::string>{"readme.txt", "sub"}));

    // The session is SMB2 or later and signed.
    std::string status = s.smbstatus();
    // NT1 is the name of the SMB1 dialect. Both plugins are still alive here, so their sessions
    // can appear in the status.
    EXPECT_EQ(status.find("NT1"), std::string::npos) << status;
    EXPECT_NE(status.find("SMB3"), std::string::npos) << status;
    // Only the start of the algorithm's name is matched, so either AES-128 signing variant will
    // do.
    EXPECT_NE(status.find("AES-128-"), std::string::npos) << "the session is not signed:\n" << status;
}

// Tries a wrong password by each way into the server: a named share, the share list and a
// configured share. All must give the same logon error. Refusals of a single share come after
// that, with the right password.
TEST(SmbServer, LogonAndShareFailures) {
    NEED_SAMBA();
    // Overrides "map to guest = never" of the common configuration, so that this server turns a
    // wrong password into a guest session.
    SambaServer s("  map to guest = bad password\n  guest account = root\n", 0);
    // A wrong password is refused: the server would offer a guest session,
    // which the plugin never takes when credentials were given.
    auto guest = s.smbclient_as("guest", "wrong", "ls");
    // The control: smbclient does get in with the wrong password, so the refusal below is the
    // plugin's decision and not the server's.
    ASSERT_TRUE(guest.status.success()) << "the server should offer a guest session: " << guest.err;
    auto wrong = plugin_for(s, "wrong");
    auto first = wrong->list("/guest");
    ASSERT_FALSE(first) << "a wrong password must not give a guest session";
    EXPECT_EQ(first.error().kind, PluginErrorKind::PermissionDenied) << first.error().message;
    EXPECT_TRUE(first.error().message.starts_with("login failed: the server did not accept the user name or password"))
        << first.error().message;
    // A second request on the same object must fail the same way, with no state left over from the
    // first.
    auto second = wrong->list("/rw");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, PluginErrorKind::PermissionDenied);
    // Without a share to go to, the share list: the same, not a failed share discovery.
    auto shares = plugin_for(s, "wrong")->list("/");
    ASSERT_FALSE(shares);
    EXPECT_TRUE(shares.error().message.starts_with("login failed: the server did not accept the user name or password"))
        << shares.error().message;
    auto configured = plugin_for(s, "wrong", "rw")->list("/");
    ASSERT_FALSE(configured);
    EXPECT_TRUE(configured.error().message.starts_with("login failed: the server did not accept the user name or password"))
        << configured.error().message;
    // The new password goes to the object that has just failed twice, which must not stay locked
    // by the old one.
    ASSERT_TRUE(wrong->unlock(kPassword));
    EXPECT_TRUE(wrong->list("/rw")) << "the next request connects again";

    auto smb = plugin_for(s);
    auto denied = smb->list("/denied");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, PluginErrorKind::PermissionDenied);
    EXPECT_TRUE(denied.error().message.starts_with("The server refused access to share \"denied\""))
        << denied.error().message;
    // The message has two parts: a sentence for the user, then after an empty line the technical
    // detail.
    EXPECT_NE(denied.error().message.find("\n\nDetail: "), std::string::npos);
    auto nosuch = smb->list("/nosuchshare");
    ASSERT_FALSE(nosuch);
    EXPECT_EQ(nosuch.error().kind, PluginErrorKind::NotFound) << nosuch.error().message;
    EXPECT_TRUE(smb->list("/rw")) << "failures do not end the connection";
}

// Provokes one failure per row and checks which PluginErrorKind the plugin makes of it. The rows
// share one connection, so a failure must also leave it usable for the next.
TEST(SmbServer, ErrnoTableAgainstTheServer) {
    NEED_SAMBA();
    // This server demands signing, which the plugin gives.
    SambaServer s("  server signing = mandatory\n", 0);
    write_file(s.dir("rw/file.txt"), "x");
    fs::create_directories(s.dir("rw/full/inner"));
    fs::create_directories(s.dir("rw/empty"));
    auto smb = plugin_for(s);
    using K = PluginErrorKind;
    // Holds the outcome of a call that has already run: the calls happen while the array is being
    // filled, and the loop only compares.
    struct Row {
        const char* what;
        pp::PluginResult<void> result;
        K kind;
    };
    // Results with different value types cannot share a column, so this drops the value and keeps
    // the error.
    auto drop = [](auto r) -> pp::PluginResult<void> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    // A braced list is evaluated in order. Each call is expected to fail and change nothing, which
    // is why rw/full can be used both for the refused remove and for the read after it.
    Row rows[] = {
        {"missing file", drop(smb->stat("/rw/nope")), K::NotFound},
        {"missing folder", drop(smb->list("/rw/nope/deeper")), K::NotFound},
        {"mkdir over a file", smb->mkdir("/rw/file.txt"), K::AlreadyExists},
        {"list a file", drop(smb->list("/rw/file.txt")), K::NotADirectory},
        {"write on a read-only share", smb->write("/ro/new.txt", "x"), K::ReadOnly},
        {"mkdir on a read-only share", smb->mkdir("/ro/d"), K::ReadOnly},
        {"remove on a read-only share", smb->remove("/ro/readme.txt", false), K::ReadOnly},
        {"remove a full folder", smb->remove("/rw/full", false), K::Other},
        {"read a folder", drop(smb->read("/rw/full", 100)), K::Other},
    };
    for (auto& r : rows) {
        // Has to be an ASSERT, because error() on the next line may only be read from a failed
        // result.
        ASSERT_FALSE(r.result) << r.what;
        EXPECT_EQ(r.result.error().kind, r.kind) << r.what << ": " << r.result.error().message;
    }
    // The same call failed on rw/full above; only the contents of the folder make the difference.
    EXPECT_TRUE(smb->remove("/rw/empty", false)) << "an empty folder goes without the recursive flag";
    EXPECT_FALSE(fs::exists(s.dir("rw/empty")));
    // Confirms on the disk that the refused remove left the file alone.
    EXPECT_TRUE(fs::exists(s.dir("ro/readme.txt")));
}

// Covers the ways to get data out: whole reads with a limit, ranges, and downloads to a local file
// in windows. Expected bytes come from the disk copy or from smbclient.
TEST(SmbServer, ReadAndDownload) {
    NEED_SAMBA();
    SambaServer s({}, 0);
    TempFolder local;
    // 9 MiB and 17 bytes, so the last piece is an uneven one and there is data beyond the 8 MiB
    // offset used below.
    const std::string big = pattern(9 * 1024 * 1024 + 17);
    write_file(s.dir("rw/big.bin"), big);
    // Characters that have a meaning in a URL, and one outside ASCII. "%20" has to stay three
    // literal characters; decoding it would lead to another file.
    const std::string odd = "a b%20c#d;e@f+g ż.txt";
    write_file(s.dir("rw/dir one/" + odd), "odd name");
    auto smb = plugin_for(s);

    auto listed = smb->list("/rw/dir one");
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(names(*listed), std::set<std::string>{odd});
    EXPECT_EQ(names(*listed), smbclient_names(s, "rw", "dir one"));
    auto read_odd = smb->read("/rw/dir one/" + odd, 100);
    ASSERT_TRUE(read_odd) << read_odd.error().message;
    EXPECT_EQ(*read_odd, "odd name");

    auto whole = smb->read("/rw/big.bin", kNoCap);
    ASSERT_TRUE(whole) << whole.error().message;
    // Compared as a bool so that a failure does not print 9 MiB of bytes.
    EXPECT_EQ(*whole == big, true);
    // A file over the limit is an error, not a shortened result.
    auto capped = smb->read("/rw/big.bin", 10);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().kind, PluginErrorKind::TooLarge);
    // "odd name" is 8 bytes long, and a limit equal to the size is still enough.
    auto exact = smb->read("/rw/dir one/" + odd, 8);
    ASSERT_TRUE(exact);

    auto r1 = smb->read_range("/rw/big.bin", 0, 1000);
    // Asks for 2 MiB where only 1 MiB and 17 bytes remain: the range ends with the file and is no
    // error.
    auto r2 = smb->read_range("/rw/big.bin", 8ull * 1024 * 1024, 2ull * 1024 * 1024);
    // A start beyond the end succeeds with no bytes.
    auto r3 = smb->read_range("/rw/big.bin", 100ull * 1024 * 1024, 10);
    ASSERT_TRUE(r1 && r2 && r3);
    EXPECT_EQ(*r1, big.substr(0, 1000));
    EXPECT_EQ(*r2 == big.substr(8uz * 1024 * 1024), true);
    EXPECT_TRUE(r3->empty());

    const std::string dst = local.sub("big.bin");
    ASSERT_TRUE(smb->download_local("/rw/big.bin", dst, 0, 4ull * 1024 * 1024));
    // The second window starts where the first ended and writes into the same local file, so it
    // must leave the first 4 MiB as they are.
    ASSERT_TRUE(smb->download_local("/rw/big.bin", dst, 4ull * 1024 * 1024, big.size() - 4uz * 1024 * 1024));
    EXPECT_EQ(test_support::read_text(dst) == big, true);
    // smbclient fetches the same bytes.
    const std::string oracle = local.sub("oracle.bin");
    s.smbclient("rw", "get big.bin " + oracle);
    EXPECT_EQ(test_support::read_text(oracle) == big, true);
    auto missing = smb->download_local("/rw/nope.bin", local.sub("x"), 0, 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, PluginErrorKind::NotFound);
    // Unlike read_range, a download that gets fewer bytes than asked for is a failure: here the
    // file is 10 bytes too short.
    auto short_dl = smb->download_local("/rw/big.bin", local.sub("y"), 0, big.size() + 10);
    ASSERT_FALSE(short_dl);
    EXPECT_NE(short_dl.error().message.find("short transfer"), std::string::npos);
}

// Covers the changes a plugin can make on the server. Results are checked on the disk or with
// smbclient, so a mistake the plugin makes in both directions cannot cancel itself out.
TEST(SmbServer, UploadMkdirRenameRemove) {
    NEED_SAMBA();
    SambaServer s({}, 0);
    TempFolder local;
    const std::string data = pattern(6 * 1024 * 1024 + 5);
    const std::string src = local.write("up.bin", data);
    auto smb = plugin_for(s);

    ASSERT_TRUE(smb->mkdir("/rw/new dir"));
    EXPECT_TRUE(fs::is_directory(s.dir("rw/new dir")));
    ASSERT_TRUE(smb->upload_local(src, "/rw/new dir/up.bin", 0, 4ull * 1024 * 1024));
    // The offset counts in the source and in the target alike: this call sends the remaining 2 MiB
    // and 5 bytes to the same position.
    ASSERT_TRUE(smb->upload_local(src, "/rw/new dir/up.bin", 4ull * 1024 * 1024, data.size() - 4uz * 1024 * 1024));
    const std::string back = local.sub("back.bin");
    s.smbclient("rw", "get \"new dir\\up.bin\" " + back);
    EXPECT_EQ(test_support::read_text(back) == data, true);

    // A missing source changes nothing on the server.
    write_file(s.dir("rw/keep.txt"), "precious");
    // An upload at offset 0 replaces the target, so the source has to be found unusable before the
    // target is touched. The next line tries a folder as the source.
    EXPECT_FALSE(smb->upload_local(local.sub("nope"), "/rw/keep.txt", 0, 5));
    EXPECT_FALSE(smb->upload_local(local.path(), "/rw/keep.txt", 0, 5));
    EXPECT_EQ(test_support::read_text(s.dir("rw/keep.txt")), "precious");

    ASSERT_TRUE(smb->write_chunk("/rw/chunks.bin", 0, "hello "));
    // Offset 6 is the length of "hello ", so the chunks join without a gap and give 11 bytes.
    ASSERT_TRUE(smb->write_chunk("/rw/chunks.bin", 6, "world"));
    auto st = smb->stat("/rw/chunks.bin");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size, 11u);
    EXPECT_EQ(test_support::read_text(s.dir("rw/chunks.bin")), "hello world");
    ASSERT_TRUE(smb->write("/rw/whole.txt", "whole"));
    EXPECT_EQ(test_support::read_text(s.dir("rw/whole.txt")), "whole");

    // Rename never replaces what is there.
    auto clash = smb->rename("/rw/whole.txt", "/rw/keep.txt");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().kind, PluginErrorKind::AlreadyExists);
    EXPECT_EQ(test_support::read_text(s.dir("rw/keep.txt")), "precious");
    ASSERT_TRUE(smb->rename("/rw/whole.txt", "/rw/new dir/moved.txt"));
    EXPECT_EQ(test_support::read_text(s.dir("rw/new dir/moved.txt")), "whole");
    EXPECT_FALSE(fs::exists(s.dir("rw/whole.txt")));

    // A recursive remove takes the tree and never what a link in it points
    // at (a server that follows links hides them from the client, so the
    // share here does not follow them).
    write_file(s.dir("rw/outside/important.txt"), "keep me");
    write_file(s.dir("rw/tree/a/b/c.txt"), "c");
    write_file(s.dir("rw/tree/d.txt"), "d");
    // Made on the disk, where the link leads out of the tree to a folder that must survive.
    fs::create_directory_symlink(s.dir("rw/outside"), s.dir("rw/tree/link"));
    // The result is kept and judged further down: what happened on the disk is checked first,
    // because this call is expected to fail after removing most of the tree.
    auto removed = smb->remove("/rw/tree", true);
    EXPECT_EQ(test_support::read_text(s.dir("rw/outside/important.txt")), "keep me") << "the remove followed a link";
    EXPECT_FALSE(fs::exists(s.dir("rw/tree/a")));
    EXPECT_FALSE(fs::exists(s.dir("rw/tree/d.txt")));
    // The link the server hides stays, and so does its folder: that is
    // said, not taken as done.
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, PluginErrorKind::Other);
    // With the link gone from the disk, only an empty folder is left for the second remove.
    fs::remove(s.dir("rw/tree/link"));
    ASSERT_TRUE(smb->remove("/rw/tree", true));
    EXPECT_FALSE(fs::exists(s.dir("rw/tree")));
    auto gone = s.smbclient("rw", "ls tree");
    // The status may come on either output of smbclient, so both are searched.
    EXPECT_NE((gone.out + gone.err).find("NT_STATUS_"), std::string::npos) << gone.out << gone.err;
}

// Past the (here small) split threshold an upload goes as ranges over
// several connections to the same file; what arrives is the file, whole.
TEST(SmbServer, LargeUploadsInRangesArriveWhole) {
    NEED_SAMBA();
    SambaServer s({}, 0);
    TempFolder local;
    // Far above the 256 KiB threshold set below and no multiple of it: 12 times 256 KiB leaves 7
    // bytes.
    const std::string data = pattern(3 * 1024 * 1024 + 7);
    const std::string src = local.write("up.bin", data);
    auto smb = plugin_for(s);
    smb->set_parallel({256ull * 1024, 4});

    // Over a longer file, in one piece and in two windows.
    write_file(s.dir("rw/whole.bin"), std::string(4uz * 1024 * 1024, 'o'));
    // The target held 4 MiB of "o" and the source is shorter, so a target that was not cut would
    // keep a tail of old bytes.
    ASSERT_TRUE(smb->upload_local(src, "/rw/whole.bin", 0, data.size()));
    EXPECT_TRUE(test_support::read_text(s.dir("rw/whole.bin")) == data);
    ASSERT_TRUE(smb->upload_local(src, "/rw/windows.bin", 0, 2ull * 1024 * 1024));
    // The second window must extend the file and not start it anew, or the first 2 MiB would be
    // lost.
    ASSERT_TRUE(smb->upload_local(src, "/rw/windows.bin", 2ull * 1024 * 1024, data.size() - 2uz * 1024 * 1024));
    EXPECT_TRUE(test_support::read_text(s.dir("rw/windows.bin")) == data);
    auto st = smb->stat("/rw/windows.bin");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size, data.size());
}

// Past the (here small) threshold a download is read as ranges by helper
// processes with connections of their own; a server that goes away fails
// the piece, and the next one connects again.
TEST(SmbServer, LargeDownloadsInRangesArriveWhole) {
    NEED_SAMBA();
    SambaServer s({}, 0);
    TempFolder local;
    const std::string data = pattern(3 * 1024 * 1024 + 7);
    write_file(s.dir("rw/big.bin"), data);
    auto smb = plugin_for(s);
    smb->set_parallel({256ull * 1024, 4});

    const std::string dst = local.sub("big.bin");
    ASSERT_TRUE(smb->download_local("/rw/big.bin", dst, 0, data.size()));
    EXPECT_TRUE(test_support::read_text(dst) == data);
    const std::string mixed = local.write("mixed.bin", std::string(1024 * 1024, 'z'));
    // The local file already holds 1 MiB of "z". The download begins at that offset, and the check
    // below wants those bytes unchanged in front of the new ones.
    ASSERT_TRUE(smb->download_local("/rw/big.bin", mixed, 1024 * 1024, data.size() - 1024 * 1024));
    EXPECT_TRUE(test_support::read_text(mixed) == std::string(1024 * 1024, 'z') + data.substr(1024 * 1024));

    // The plugin has connections from the downloads above, so the next call meets dead ones as
    // well as a closed port.
    s.stop();
    const std::string cut = local.write("cut.bin", std::string(1000, 'y'));
    EXPECT_FALSE(smb->download_local("/rw/big.bin", cut, 1000, data.size() - 1000));
    // A failed piece must leave the local file at its old length and contents, because the retry
    // below continues from offset 1000.
    EXPECT_EQ(test_support::read_text(cut), std::string(1000, 'y'));
    s.start();
    // The same object and the same local file: the plugin has to connect anew without being told.
    ASSERT_TRUE(smb->download_local("/rw/big.bin", cut, 1000, data.size() - 1000));
    EXPECT_TRUE(test_support::read_text(cut) == std::string(1000, 'y') + data.substr(1000));
}

// The processes whose parent is `parent`, zombies left out.
std::set<pid_t> children_of(pid_t parent) {
    std::set<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        // atoi gives 0 for entries that are not processes, such as "self" or "meminfo".
        if (pid <= 0) continue;
        std::ifstream in(fmt::format("/proc/{}/stat", pid));
        std::string line;
        std::getline(in, line);
        // The program name stands in parentheses and may itself hold blanks or ")", so the fields
        // are counted from the last one: "12 (a b) S 7" leaves " S 7", state S and parent 7. A
        // process that ended meanwhile gives an empty line and is skipped.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == parent && state != 'Z') out.insert(pid);
    }
    ::closedir(d);
    return out;
}

// The state letter stands two places after the last ")": in "42 (x) Z 1" that is index 7. A zombie
// counts as dead, since it has ended and only waits for its new parent to collect it.
bool alive(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(in, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Kills a plugin that has upload helpers and checks that they end as well. Three kinds of process
// take part: the plugin forked here, its helpers, and a holder that keeps inherited sockets open.
TEST(SmbServer, UploadHelpersDieWithThePlugin) {
    NEED_SAMBA();
    SambaServer s({}, 0);
    TempFolder local;
    const std::string src = local.write("up.bin", pattern(2 * 1024 * 1024));
    // Through this pipe the forked plugin tells the test that the upload is over and what the
    // holder's pid is.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    base::UniqueFd ready_read(ends[0]), ready_write(ends[1]);
    // The plugin runs in a process of its own, which the test kills. A
    // process it forked keeps the helpers' sockets open, as a helper busy
    // with a long range would not notice that its plugin is gone either.
    const pid_t plugin = ::fork();
    // This branch never returns into the test: it waits in pause() until the test kills it, which
    // keeps the helpers' parent alive while they are counted.
    if (plugin == 0) {
        ready_read.reset();
        auto smb = plugin_for(s);
        smb->set_parallel({256ull * 1024, 4});
        const bool ok = static_cast<bool>(smb->upload_local(src, "/rw/up.bin", 0, 2 * 1024 * 1024));
        // Forked after the upload, so that it inherits the plugin's ends of the helpers' sockets.
        // With these copies open, the plugin's death does not show as an end of file at the
        // helpers.
        const pid_t holder = ::fork();
        if (holder == 0) {
            ::pause();
            ::_exit(0);
        }
        // The first number is the holder's pid, or 0 to say that the upload failed.
        const pid_t msg[2] = {ok ? holder : 0, 0};
        (void)::write(ready_write.get(), msg, sizeof msg);
        ::pause();
        ::_exit(0);
    }
    // The test gives up its own write end, so the read below ends with 0 bytes, instead of waiting
    // for ever, if the plugin dies before it forks the holder.
    ready_write.reset();
    pid_t msg[2] = {0, 0};
    ASSERT_EQ(::read(ready_read.get(), msg, sizeof msg), static_cast<ssize_t>(sizeof msg));
    ready_read.reset();
    const pid_t holder = msg[0];
    ASSERT_NE(holder, 0) << "the upload failed";
    // Has to be taken before the kill, because orphans get another parent. The holder is a child
    // of the plugin too and is no helper, so it is left out.
    std::set<pid_t> helpers = children_of(plugin);
    helpers.erase(holder);
    EXPECT_FALSE(helpers.empty()) << "the upload started no helper processes";
    ::kill(plugin, SIGKILL);
    ::waitpid(plugin, nullptr, 0);
    bool any = true;
    // Gives the helpers about 2 s to end and stops as soon as none is alive.
    for (int i = 0; i < 200 && any; ++i) {
        any = false;
        for (pid_t h : helpers) any = any || alive(h);
        if (any) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(any) << "an upload helper outlived its plugin";
    // Runs after the check, so that a failed test leaves no processes behind.
    for (pid_t h : helpers) ::kill(h, SIGKILL);
    ::kill(holder, SIGKILL);
}

// Breaks the connection twice, once between requests and once within a chunked upload. Each time
// the request without a server fails, and the same plugin object works again once the server is
// back.
TEST(SmbServer, DroppedConnectionIsReopenedForTheNextRequest) {
    NEED_SAMBA();
    SambaServer s({}, 0);
    write_file(s.dir("rw/a.txt"), "a");
    auto smb = plugin_for(s);
    // Opens the connection that stop() then cuts; without it the next call would only test a first
    // connect.
    ASSERT_TRUE(smb->list("/rw"));
    s.stop();
    auto down = smb->list("/rw");
    ASSERT_FALSE(down);
    s.start();
    auto back = smb->list("/rw");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(names(*back), std::set<std::string>{"a.txt"});
    // The server goes away in the middle of a chunked upload: that write
    // fails, and the next request works on a new connection.
    ASSERT_TRUE(smb->write_chunk("/rw/up.bin", 0, std::string(1 << 20, 'u')));
    s.stop();
    // Continues at 1 MiB, right after the first chunk, so the plugin may still hold the upload
    // open when the server is gone.
    EXPECT_FALSE(smb->write_chunk("/rw/up.bin", 1 << 20, std::string(1 << 20, 'v')));
    s.start();
    EXPECT_TRUE(smb->stat("/rw/a.txt"));
}

// Runs the plugin as a separate program through PluginProcess, so requests and replies pass
// between processes as they do with the host.
TEST(SmbProgram, ServesTheHostWithThePasswordFromUnlock) {
    NEED_SAMBA();
    SambaServer s({}, 0);
    write_file(s.dir("rw/hello.txt"), "hello");
    const std::string exe = test_support::program_path("plugins/smbvane");
    auto process = plugin_host::PluginProcess::create(exe, {"127.0.0.1", std::to_string(s.port()), kUser, "", ""});
    // The password is not among the program's arguments; it is handed over here, before the first
    // call needs it.
    process->set_unlock_password(std::string(kPassword));
    auto listed = process->call(pp::Op::List{"/rw"});
    ASSERT_TRUE(listed) << listed.error().text();
    // A successful call may still carry another kind of reply, so the type is checked before the
    // entries are used.
    auto* entries = listed->get_if<pp::Reply::Entries>();
    ASSERT_NE(entries, nullptr) << pp::reply_kind_name(listed->kind());
    ASSERT_EQ(entries->entries.size(), 1u);
    EXPECT_EQ(entries->entries[0].name, "hello.txt");
    auto read = process->call(pp::Op::Read{"/rw/hello.txt", 100});
    ASSERT_TRUE(read);
    ASSERT_NE(read->get_if<pp::Reply::Bytes>(), nullptr);
    EXPECT_EQ(read->get_if<pp::Reply::Bytes>()->data, "hello");

    // A file past the split threshold goes in ranges from the program's own
    // child processes, and arrives whole.
    TempFolder local;
    // This test cannot call set_parallel() in the other process, so the file is made large enough
    // for the program's own threshold.
    const std::string data = pattern(9 * 1024 * 1024 + 11);
    const std::string src = local.write("big.bin", data);
    auto up = process->call(pp::Op::UploadLocal{src, "/rw/big.bin", 0, data.size()});
    ASSERT_TRUE(up) << up.error().text();
    ASSERT_NE(up->get_if<pp::Reply::Ok>(), nullptr) << pp::reply_kind_name(up->kind());
    EXPECT_TRUE(test_support::read_text(s.dir("rw/big.bin")) == data);
}

// Searches everything the child wrote for the right password and the wrong one, as errors are a
// likely place for a secret to slip into.
TEST(SmbProgram, NothingOfThePasswordIsPrinted) {
    NEED_SAMBA();
    SambaServer s({}, 0);
    // Logons that succeed and fail, in a child whose output is kept.
    auto child = test_support::run_in_child([&] {
        auto good = plugin_for(s);
        auto bad = plugin_for(s, "not-the-password-xyz");
        // The good logon must work and the bad one must fail. Otherwise the child exits with 1,
        // because output from logons that did not take place would prove nothing.
        bool ok = good->list("/rw").has_value() && !bad->list("/rw").has_value();
        return ok ? 0 : 1;
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.code, 0);
    for (const std::string& out : {child.out, child.err}) {
        EXPECT_EQ(out.find(kPassword), std::string::npos) << out;
        EXPECT_EQ(out.find("not-the-password-xyz"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace zorvik::smbvane
