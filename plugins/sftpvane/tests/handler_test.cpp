// The SFTP handler against a real sshd, with OpenSSH's sftp as the oracle
// for listings and contents.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "sftp_plugin.hpp"
#include "sshd_fixture.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::sftpvane {
namespace {

namespace fs = std::filesystem;
using pp::PluginError;
using pp::PluginErrorKind;
using test_support::TempFolder;
using namespace sshtest;

// The largest 64-bit value. As a cap for read no real file can exceed it, and as a length for the
// local transfers it stands for everything up to the end of the source.
constexpr std::uint64_t kAll = ~std::uint64_t{0};

// The connection arguments carry an empty password, so the one used for login arrives through
// unlock. Unlock is expected to succeed for a wrong password too: nothing is sent at this point,
// and a refusal shows up in the first request that needs the connection.
std::unique_ptr<SftpPlugin> plugin_for(const Sshd& s, const std::string& password = kPassword) {
    auto p = std::make_unique<SftpPlugin>(SftpConnectionArgs{"127.0.0.1", s.port(), kUser, ""}, s.known_hosts());
    EXPECT_TRUE(p->unlock(password));
    return p;
}

// Writes straight into the server's folder on the local disk, not over SFTP, so a test's input
// does not depend on the plugin it checks. The temporary stream is closed at the end of its
// statement, so the data is in the file before give runs over the whole root.
void put(const Sshd& s, const std::string& relative, const std::string& data) {
    fs::path p = fs::path(s.root()) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    s.give(s.root());
}

// Repeatable binary data in which misplaced blocks show. Byte 0 is 0, byte 1 is 131, byte 2 is 262
// % 251 = 11. The i / 7 term stretches the period from 251 to 7 * 251 = 1757 bytes, so a block
// shifted by a power of two does not match by chance.
std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 7) % 251);
    return out;
}

// "drwxr-xr-x" to the permission bits.
std::uint32_t perm_bits(const std::string& text) {
    std::uint32_t m = 0;
    // Skips the type letter and shifts in one bit per character, highest first: "-rw-------" gives
    // 110000000, which is 0600. The text must hold at least ten characters. Whatever is not a dash
    // counts as set, so an s or t in an execute place sets that bit too.
    for (int i = 0; i < 9; ++i) m = (m << 1) | (text[static_cast<std::size_t>(i + 1)] != '-' ? 1u : 0u);
    return m;
}

// These texts form the tail of the messages expected further down, as in "list: [SFTP(2)] no such
// file", so changing one breaks those tests as well.
TEST(SftpStatus, Texts) {
    EXPECT_EQ(sftp_status_text(2), "no such file");
    EXPECT_EQ(sftp_status_text(21), "link loop");
    EXPECT_EQ(sftp_status_text(99), "unknown error");
}

TEST(SftpConnect, FailuresAreRememberedUntilTheUserConnectsAgain) {
    NEED_SSHD();
    Sshd s;
    // Nothing listens on port 1.
    SftpPlugin dead(SftpConnectionArgs{"127.0.0.1", 1, kUser, kPassword}, s.known_hosts());
    // Capabilities must be answered without a connection, since this plugin can never get one. It
    // is not locked because its password came with the arguments.
    auto caps = dead.capabilities();
    ASSERT_TRUE(caps);
    EXPECT_TRUE(caps->can_local_transfer && caps->can_read_range && caps->unix_perms);
    EXPECT_FALSE(caps->can_write_chunk || caps->can_trash || caps->locked);
    auto refused = dead.list("/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "connect: Connection refused (os error 111)");
    // A different request on the same object gets the identical text, which is why the message
    // begins with the connect step and not with the name of the request.
    auto still = dead.stat("/x");
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().message, refused.error().message);
    // Closing a stream that was never opened succeeds, even with no connection.
    EXPECT_TRUE(dead.close_read_stream(1));
    // The .invalid top-level domain is reserved and never resolves. Only the start of the message
    // is compared, because the resolver's own text differs between systems.
    auto unknown = SftpPlugin(SftpConnectionArgs{"no-such-host.invalid", 22, kUser, ""}, s.known_hosts()).list("/");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().message.starts_with("connect: failed to lookup address information: "))
        << unknown.error().message;

    auto p = plugin_for(s, "wrong password");
    auto first = p->list("/");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, PluginErrorKind::Other);
    EXPECT_TRUE(first.error().message.starts_with(
        "login failed: the server did not accept the user name or password (auth: [Session(-18)] "))
        << first.error().message;
    // Counted after the first failure, so the check below concerns only what the later requests
    // add, however many tries one login makes.
    const int after_first = s.password_attempts();
    // Later requests get the same answer at once: no new login attempt
    // that could lock the account.
    for (int i = 0; i < 3; ++i) {
        auto again = p->list("/");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, first.error().message);
    }
    EXPECT_EQ(s.password_attempts(), after_first) << "a later request tried to log in again";
    // Once the right password arrives, the next request gets in.
    ASSERT_TRUE(p->unlock(kPassword));
    // The same object is used again: unlock has to drop the remembered failure, or this request
    // would repeat the old answer.
    auto third = p->list("/");
    EXPECT_TRUE(third) << third.error().message;

    // The explicit length keeps the zero byte inside the user name; built from the bare literal,
    // the string would end after "a". Such a name has to be refused, not cut short and tried as
    // another user.
    auto nul_user = SftpPlugin(SftpConnectionArgs{"127.0.0.1", s.port(), std::string("a\0b", 3), "x"}, s.known_hosts());
    auto nul = nul_user.list("/");
    ASSERT_FALSE(nul);
    EXPECT_TRUE(nul.error().message.starts_with("auth: [Session(-34)]")) << nul.error().message;
}

TEST(SftpConnect, ALostConnectionIsMadeAgainByTheNextRequest) {
    NEED_SSHD();
    Sshd s;
    auto sftp = plugin_for(s);
    // Makes the connection first, so that there is a session process to kill and a log line that
    // names it.
    ASSERT_TRUE(sftp->list("/"));
    // The server's process for this session goes away.
    const std::string log = s.log();
    // The last match belongs to the newest session. The searched text is 21 characters long, so
    // the number starts at at + 21, and stoi stops at the first character that is not a digit.
    const auto at = log.rfind("User child is on pid ");
    ASSERT_NE(at, std::string::npos) << log;
    const pid_t child = std::stoi(log.substr(at + 21));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    // Signal 0 delivers nothing and only asks whether the process exists. The loop waits at most
    // 200 * 10 ms = 2 seconds for it to be gone, so the next request meets a connection that is
    // really broken.
    for (int i = 0; i < 200 && ::kill(child, 0) == 0; ++i) ::usleep(10000);
    // The request that discovers the break fails with the transport's error and is not silently
    // repeated. Which code it carries is left open.
    auto lost = sftp->list("/");
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().message.starts_with("list: [Session(")) << lost.error().message;
    // Unlike a refused login, a lost connection is not remembered: this request logs in again with
    // the password already held, without another unlock.
    auto again = sftp->list("/");
    EXPECT_TRUE(again) << again.error().message;
}

TEST(SftpHandler, ListingAndStatAgreeWithOpenSsh) {
    NEED_SSHD();
    Sshd s;
    put(s, "docs/readme.txt", "hello");
    put(s, "a.txt", "twelve bytes");
    put(s, "with space é.bin", pattern(70000));
    put(s, ".hidden", "");
    fs::create_directory(s.root() + "/empty");
    // The relative target is resolved from the link's own folder, so this also covers links that
    // do not name a full path.
    fs::create_directory_symlink("docs", s.root() + "/link-to-docs");
    ::chmod((s.root() + "/a.txt").c_str(), 0600);
    auto sftp = plugin_for(s);

    // Rebuilds the same absolute path with a slash at its end, which the listing has to accept.
    auto entries = sftp->list("/" + s.root().substr(1) + "/");
    ASSERT_TRUE(entries) << entries.error().message;
    std::map<std::string, pp::WireEntry> ours;
    for (const auto& e : *entries) ours[e.name] = e;

    bool ok = false;
    // The options ask for the long form, with numeric owners and with dot files, so .hidden is
    // compared too.
    std::string out = s.oracle(fmt::format("ls -lna {}\n", s.root()), &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream lines(out);
    std::size_t theirs = 0;
    for (std::string line; std::getline(lines, line);) {
        // In the long form a line would start with "s" only for a socket, and this folder has
        // none.
        if (line.empty() || line[0] == 's') continue;  // the echoed command
        std::istringstream f(line);
        std::string perms, links, uid, gid, month, day, when;
        std::uint64_t size = 0;
        f >> perms >> links >> uid >> gid >> size >> month >> day >> when;
        std::string name;
        // Reads the rest of the line instead of one more word, since a name may hold spaces. The
        // next line drops the single space in front and any folder printed before the name.
        std::getline(f, name);
        name = fs::path(name.substr(1)).filename().string();
        // OpenSSH shows these two, the plugin's listing must not; counting them would upset the
        // comparison of sizes below.
        if (name == "." || name == "..") continue;
        ++theirs;
        SCOPED_TRACE(name);
        // Has to stop the test before ours[name] is used: the map would insert an empty entry for
        // a missing name, and the counts below could then agree wrongly.
        ASSERT_TRUE(ours.count(name));
        const auto& e = ours[name];
        if (perms[0] == 'l') {
            // Listed as what it points to (LinksListAsWhatTheyPointTo).
            EXPECT_TRUE(e.is_symlink);
            continue;
        }
        EXPECT_EQ(e.size, size);
        // The plugin's mode is expected to hold just the permission bits, without the file type.
        // For a.txt, set to 0600 above, both sides give 0600.
        EXPECT_EQ(e.mode, perm_bits(perms));
        EXPECT_EQ(e.is_dir, perms[0] == 'd');
        EXPECT_FALSE(e.is_symlink);
        EXPECT_TRUE(e.mtime.has_value());
    }
    // Each name from OpenSSH was found in the map, so equal counts mean the plugin lists nothing
    // extra. The six are docs, a.txt, the name with a space, .hidden, empty and link-to-docs.
    EXPECT_EQ(theirs, ours.size());
    EXPECT_EQ(ours.size(), 6u);
    EXPECT_TRUE(ours["link-to-docs"].is_dir) << "a link to a folder is listed as the folder";

    auto empty = sftp->list(s.root() + "/empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto missing = sftp->list(s.root() + "/nowhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (PluginError{PluginErrorKind::NotFound, "list: [SFTP(2)] no such file"}));

    auto file = sftp->stat(s.root() + "/docs/readme.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name, "readme.txt");
    EXPECT_EQ(file->size, 5u);
    auto link = sftp->stat(s.root() + "/link-to-docs");
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->is_dir) << "stat follows links";
    // The three spellings all mean the root, which has no last path part to take a name from, so
    // it is reported as "/".
    for (const char* root : {"", "/", "//"}) {
        auto r = sftp->stat(root);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->name, "/");
        EXPECT_TRUE(r->is_dir);
    }
    auto nul = sftp->stat(std::string("/a\0b", 4));
    ASSERT_FALSE(nul);
    EXPECT_TRUE(nul.error().message.starts_with("stat: [Session(-34)]"));
}

TEST(SftpHandler, LinksListAsWhatTheyPointTo) {
    NEED_SSHD();
    Sshd s;
    const std::string r = s.root();
    put(s, "target/inside.txt", "inside");
    put(s, "dir/plain.txt", "plain");
    put(s, "file.txt", "twelve bytes");
    fs::create_directory_symlink(r + "/target", r + "/dir/folder-link");
    fs::create_symlink(r + "/file.txt", r + "/dir/file-link");
    // The target is never created. One link that leads nowhere must not make the whole listing
    // fail.
    fs::create_symlink(r + "/nowhere", r + "/dir/broken-link");
    // Needed again because the links were made after the last put.
    s.give(r);
    auto sftp = plugin_for(s);
    auto entries = sftp->list(r + "/dir");
    ASSERT_TRUE(entries) << entries.error().message;
    std::map<std::string, pp::WireEntry> by_name;
    for (const auto& e : *entries) by_name[e.name] = e;
    ASSERT_EQ(by_name.size(), 4u);
    // A link to a folder is a folder to walk into, as the local walk takes it.
    EXPECT_TRUE(by_name["folder-link"].is_dir);
    EXPECT_TRUE(by_name["folder-link"].is_symlink);
    auto inside = sftp->list(r + "/dir/folder-link");
    ASSERT_TRUE(inside) << inside.error().message;
    ASSERT_EQ(inside->size(), 1u);
    EXPECT_EQ((*inside)[0].name, "inside.txt");
    EXPECT_FALSE(by_name["file-link"].is_dir);
    EXPECT_TRUE(by_name["file-link"].is_symlink);
    // 12 is the length of "twelve bytes", the target's content; the link's own size would be the
    // length of the path it holds.
    EXPECT_EQ(by_name["file-link"].size, 12u);
    EXPECT_FALSE(by_name["broken-link"].is_dir);
    EXPECT_TRUE(by_name["broken-link"].is_symlink);
    EXPECT_FALSE(by_name["plain.txt"].is_symlink);
}

TEST(SftpHandler, ReadWriteAndRanges) {
    NEED_SSHD();
    Sshd s;
    auto sftp = plugin_for(s);
    const std::string d = s.root() + "/new";
    ASSERT_TRUE(sftp->mkdir(d));
    // Looks at the folder on disk, since the server's root is a local path, and expects exactly
    // 0755.
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms(0755));
    auto again = sftp->mkdir(d);
    ASSERT_FALSE(again);
    // The folder the plugin just made is known to be there.
    EXPECT_EQ(again.error().kind, PluginErrorKind::AlreadyExists) << again.error().message;

    // Far more than one SFTP request carries, so the write has to go on over many of them without
    // a gap.
    const std::string data = pattern(1'500'000);
    ASSERT_TRUE(sftp->write(d + "/f.bin", data));
    bool ok = false;
    TempFolder local;
    s.oracle(fmt::format("get {}/f.bin {}\n", d, local.sub("oracle.bin")), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(test_support::read_text(local.sub("oracle.bin")), data);
    // Five bytes over 1,500,000: without truncation the old tail would still follow them.
    ASSERT_TRUE(sftp->write(d + "/f.bin", "short"));
    EXPECT_EQ(test_support::read_text(d + "/f.bin"), "short") << "write truncates";

    // The cap is inclusive: five bytes pass a cap of 5 and fail a cap of 4.
    auto whole = sftp->read(d + "/f.bin", 5);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, "short");
    auto over = sftp->read(d + "/f.bin", 4);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), (PluginError{PluginErrorKind::TooLarge, "5 bytes exceeds cap 4"}));
    // A large file over a small cap: the full size is named (only one byte
    // past the cap is fetched).
    put(s, "new/big.bin", pattern(8 << 20));
    auto big = sftp->read(d + "/big.bin", 10);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), (PluginError{PluginErrorKind::TooLarge, "8388608 bytes exceeds cap 10"}));

    auto slice = sftp->read_range(d + "/big.bin", 3, 4);
    ASSERT_TRUE(slice);
    EXPECT_EQ(*slice, pattern(8 << 20).substr(3, 4));
    // The file holds "short", so from offset 3 there are two bytes, not 100. A range that runs
    // past the end is shortened, and one that starts past it is empty; neither is an error, while
    // a missing file is.
    auto tail = sftp->read_range(d + "/f.bin", 3, 100);
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, "rt");
    auto beyond = sftp->read_range(d + "/f.bin", 50, 4);
    ASSERT_TRUE(beyond);
    EXPECT_EQ(*beyond, "");
    auto none = sftp->read_range(d + "/none", 0, 4);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), (PluginError{PluginErrorKind::NotFound, "read_chunk: [SFTP(2)] no such file"}));

    put(s, "secret", "root only");
    // Must come after put, whose give runs over the whole root and would undo the change of owner.
    shell(fmt::format("chown root:root {0}/secret && chmod 600 {0}/secret", s.root()));
    // With no effective cap, the refusal can only come from the permissions.
    auto denied = sftp->read(s.root() + "/secret", kAll);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), (PluginError{PluginErrorKind::Other, "read: [SFTP(3)] permission denied"}));

    ASSERT_TRUE(sftp->rename(d + "/f.bin", d + "/g.bin"));
    EXPECT_TRUE(fs::exists(d + "/g.bin"));
    auto bad_rename = sftp->rename(d + "/none", d + "/other");
    ASSERT_FALSE(bad_rename);
    EXPECT_EQ(bad_rename.error().kind, PluginErrorKind::NotFound);
    EXPECT_TRUE(bad_rename.error().message.starts_with("rename: ")) << bad_rename.error().message;
}

TEST(SftpHandler, RemoveLooksAtTheLinkAndHonoursRecursive) {
    NEED_SSHD();
    Sshd s;
    const std::string r = s.root();
    put(s, "file.txt", "x");
    put(s, "tree/a/b/deep.txt", "deep");
    put(s, "tree/top.txt", "top");
    put(s, "target/keep.txt", "keep");
    fs::create_directory(r + "/empty");
    fs::create_directory_symlink(r + "/target", r + "/link");
    fs::create_directory_symlink(r + "/target", r + "/tree/inner-link");
    s.give(r);
    auto sftp = plugin_for(s);

    // Without recursive, remove still takes a plain file and an empty folder; just a folder with
    // something in it is refused.
    ASSERT_TRUE(sftp->remove(r + "/file.txt", false));
    EXPECT_FALSE(fs::exists(r + "/file.txt"));
    ASSERT_TRUE(sftp->remove(r + "/empty", false));
    EXPECT_FALSE(fs::exists(r + "/empty"));

    auto full = sftp->remove(r + "/tree", false);
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().message.starts_with("rmdir: [SFTP(")) << full.error().message;
    EXPECT_TRUE(fs::exists(r + "/tree/a/b/deep.txt")) << "without recursive nothing inside goes";

    // A link to a folder is unlinked, never followed, with or without recursive.
    ASSERT_TRUE(sftp->remove(r + "/link", true));
    // symlink_status looks at the link itself. A plain exists would follow it and so report on the
    // target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(r + "/link")));
    EXPECT_TRUE(fs::exists(r + "/target/keep.txt"));

    ASSERT_TRUE(sftp->remove(r + "/tree", true));
    EXPECT_FALSE(fs::exists(fs::symlink_status(r + "/tree")));
    EXPECT_TRUE(fs::exists(r + "/target/keep.txt")) << "a link inside the tree is not followed";

    // Recursive does not turn a missing path into a success.
    auto missing = sftp->remove(r + "/none", true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (PluginError{PluginErrorKind::NotFound, "remove: [SFTP(2)] no such file"}));
}

TEST(SftpHandler, LocalTransfers) {
    NEED_SSHD();
    Sshd s;
    TempFolder local;
    const std::string r = s.root();
    const std::string big = pattern(3'000'000);
    const std::string src = local.write("big.bin", big);
    auto sftp = plugin_for(s);

    ASSERT_TRUE(sftp->upload_local(src, r + "/big.bin", 0, big.size()));
    EXPECT_EQ(test_support::read_text(r + "/big.bin"), big);
    // Resumed: the first half, then the rest at its offset.
    ASSERT_TRUE(sftp->upload_local(src, r + "/halves.bin", 0, 1'000'000));
    // The offset counts on both sides: bytes from 1,000,000 on are read from the source and
    // written at the same place in the remote file, 2,000,000 of them here.
    ASSERT_TRUE(sftp->upload_local(src, r + "/halves.bin", 1'000'000, big.size() - 1'000'000));
    EXPECT_EQ(test_support::read_text(r + "/halves.bin"), big);
    // A length of zero still creates the remote file, so empty files are copied too.
    ASSERT_TRUE(sftp->upload_local(src, r + "/empty.bin", 0, 0));
    EXPECT_EQ(fs::file_size(r + "/empty.bin"), 0u);

    // A source that cannot serve the request leaves the remote file as it was.
    struct Bad {
        std::string source;
        std::uint64_t offset, length;
        std::string starts;
    };
    // The last two ask for one byte more than there is: 0 + 3,000,001 and 2,999,999 + 2 both end
    // at 3,000,001 in a source of 3,000,000 bytes.
    const Bad bad[] = {
        {local.sub("none"), 0, 5, "open local: No such file or directory (os error 2)"},
        {local.path(), 0, 5, "open local: Is a directory (os error 21)"},
        {src, 0, big.size() + 1, src + ": local file shorter than expected"},
        {src, 2'999'999, 2, src + ": local file shorter than expected"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.starts);
        auto e = sftp->upload_local(b.source, r + "/big.bin", b.offset, b.length);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message, b.starts);
        // An upload at offset 0 truncates the remote file, so the source has to be opened and
        // measured before the remote file is opened for writing.
        EXPECT_EQ(test_support::read_text(r + "/big.bin"), big);
    }
    // An upload at an offset above zero continues an existing file. Creating the file here would
    // leave ten bytes at its start that nobody sent.
    auto no_remote = sftp->upload_local(src, r + "/missing.bin", 10, 5);
    ASSERT_FALSE(no_remote);
    EXPECT_EQ(no_remote.error(), (PluginError{PluginErrorKind::NotFound, "upload: [SFTP(2)] no such file"}));
    EXPECT_FALSE(fs::exists(r + "/missing.bin"));

    const std::string back = local.sub("back.bin");
    ASSERT_TRUE(sftp->download_local(r + "/big.bin", back, 0, big.size()));
    EXPECT_EQ(test_support::read_text(back), big);
    // Resumed into an existing file: the bytes around the range stay.
    const std::string mixed = local.write("mixed.bin", std::string(20, 'z'));
    // Bytes 5 to 14 of the remote file replace the same bytes of the 20 here, leaving five on
    // either side. The local file is neither truncated nor cut after the range.
    ASSERT_TRUE(sftp->download_local(r + "/big.bin", mixed, 5, 10));
    EXPECT_EQ(test_support::read_text(mixed), std::string(5, 'z') + big.substr(5, 10) + std::string(5, 'z'));
    ASSERT_TRUE(sftp->download_local(r + "/empty.bin", local.sub("zero.bin"), 0, 0));
    EXPECT_TRUE(fs::exists(local.sub("zero.bin")));

    // A remote file shorter than the length asked for is not a whole copy.
    auto short_one = sftp->download_local(r + "/big.bin", local.sub("short.bin"), 0, big.size() + 10);
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error().message,
              fmt::format("download: {}/big.bin: remote file shorter than expected (3000000 of 3000010 bytes)", r));
    // A missing remote file never touches the local side.
    auto missing = sftp->download_local(r + "/none.bin", local.sub("none.bin"), 0, 5);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (PluginError{PluginErrorKind::NotFound, "download: [SFTP(2)] no such file"}));
    EXPECT_FALSE(fs::exists(local.sub("none.bin")));
    // Here the remote file exists and the local path cannot be opened, so the message names the
    // local side instead of the download.
    auto no_folder = sftp->download_local(r + "/big.bin", local.sub("no/such/file"), 0, 5);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().message, "open local: No such file or directory (os error 2)");
}

// Past the (here small) split threshold a download goes as ranges over
// several SSH connections, each logged on once and kept for the next.
TEST(SftpHandler, LargeDownloadsInRanges) {
    NEED_SSHD();
    Sshd s;
    TempFolder local;
    const std::string r = s.root();
    const std::string big = pattern(3'000'001);
    put(s, "big.bin", big);
    auto sftp = plugin_for(s);
    // Ranges start above 64 KiB, with at most four connections, so the three million bytes here
    // are well past the threshold.
    sftp->set_parallel({64ull * 1024, 4});

    const std::string back = local.sub("back.bin");
    ASSERT_TRUE(sftp->download_local(r + "/big.bin", back, 0, big.size()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(test_support::read_text(back) == big);
    // One login for each of the four connections. Later transfers must leave this count as it is.
    EXPECT_EQ(s.password_attempts(), 4);
    // A window into an existing file; to the end of the file.
    const std::string mixed = local.write("mixed.bin", std::string(1'000'000, 'z'));
    // The local file ends exactly where the window starts, so the result grows to 2,500,000 bytes:
    // the old million, then the window.
    ASSERT_TRUE(sftp->download_local(r + "/big.bin", mixed, 1'000'000, 1'500'000));
    EXPECT_TRUE(test_support::read_text(mixed) == std::string(1'000'000, 'z') + big.substr(1'000'000, 1'500'000));
    const std::string all = local.sub("all.bin");
    // With kAll the end of the file is the expected end, so this is no short copy, unlike a
    // definite length that is too large.
    ASSERT_TRUE(sftp->download_local(r + "/big.bin", all, 0, kAll));
    EXPECT_TRUE(test_support::read_text(all) == big);
    EXPECT_EQ(s.password_attempts(), 4) << "the connections are kept";

    // The last range finds the file shorter than asked: the download fails
    // and the local file ends where the piece began.
    const std::string cut = local.write("cut.bin", std::string(500'000, 'y'));
    // From 500,000 on there are 2,500,001 bytes, but 3,000,001 are asked for. Ranges that did
    // arrive must be cut off again, or a later resume would take the longer local file for
    // finished data.
    auto e = sftp->download_local(r + "/big.bin", cut, 500'000, big.size());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, fmt::format("download: {}/big.bin: remote file shorter than expected ({} of {} bytes)",
                                             r, big.size() - 500'000, big.size()));
    EXPECT_EQ(test_support::read_text(cut), std::string(500'000, 'y'));
}

// A file is only written when the server could close it: a close that the
// server answers with an error (its disk could not keep the file) fails the
// write and the upload, whole or in ranges, instead of passing for done.
TEST(SftpHandler, AFileTheServerCouldNotCloseIsNotWritten) {
    NEED_SSHD();
    // The module makes close report an error for names that hold "close-fails", so the file names
    // below decide which operations fail.
    Sshd s(SFTP_CLOSE_FAILS_MODULE);
    TempFolder local;
    const std::string r = s.root();
    const std::string data = pattern(400'000);
    const std::string src = local.write("src.bin", data);
    auto sftp = plugin_for(s);
    // A name without the marker has to work with the module loaded; otherwise the failures below
    // would prove nothing about closing.
    auto fine = sftp->upload_local(src, r + "/fine.bin", 0, data.size());
    ASSERT_TRUE(fine.has_value()) << fine.error().message << "\n" << s.log();
    EXPECT_TRUE(test_support::read_text(r + "/fine.bin") == data);

    struct Case {
        const char* what;
        // Held as functions so that each operation runs in the loop, in order. The third changes
        // the plugin's settings, which must not happen before the first two have run.
        std::function<pp::PluginResult<void>()> run;
    };
    const Case cases[] = {
        {"write", [&] { return sftp->write(r + "/close-fails-w.bin", data); }},
        {"upload", [&] { return sftp->upload_local(src, r + "/close-fails-u.bin", 0, data.size()); }},
        {"upload",
         [&] {
             // 400,000 bytes are above the 65,536-byte threshold, so this upload goes as ranges
             // and reports its close error by that path.
             sftp->set_parallel({64ull * 1024, 4});
             return sftp->upload_local(src, r + "/close-fails-ranges.bin", 0, data.size());
         }},
    };
    for (const auto& c : cases) {
        auto got = c.run();
        ASSERT_FALSE(got.has_value()) << c.what;
        EXPECT_TRUE(got.error().message.starts_with(std::string(c.what) + ": ")) << got.error().message;
    }
}

// Past the split threshold an upload goes as ranges too; the ranges of a
// piece that fails are not left behind a hole.
TEST(SftpHandler, LargeUploadsInRanges) {
    NEED_SSHD();
    Sshd s;
    TempFolder local;
    const std::string r = s.root();
    // Not a multiple of the ranges nor of the transfer buffer.
    const std::string big = pattern(3'000'001);
    const std::string src = local.write("big.bin", big);
    auto sftp = plugin_for(s);
    sftp->set_parallel({64ull * 1024, 4});

    ASSERT_TRUE(sftp->upload_local(src, r + "/big.bin", 0, big.size()));
    EXPECT_TRUE(test_support::read_text(r + "/big.bin") == big);
    EXPECT_EQ(s.password_attempts(), 4);
    // Over a longer file: truncated first, then written whole.
    put(s, "long.bin", std::string(4'000'000, 'q'));
    // The source is 999,999 bytes shorter than the file it replaces, so without the truncation
    // that many old bytes would remain at the end.
    ASSERT_TRUE(sftp->upload_local(src, r + "/long.bin", 0, kAll));
    EXPECT_TRUE(test_support::read_text(r + "/long.bin") == big);
    // Resumed: the first part, then the rest at its offset.
    ASSERT_TRUE(sftp->upload_local(src, r + "/halves.bin", 0, 1'000'000));
    ASSERT_TRUE(sftp->upload_local(src, r + "/halves.bin", 1'000'000, big.size() - 1'000'000));
    EXPECT_TRUE(test_support::read_text(r + "/halves.bin") == big);
    EXPECT_EQ(s.password_attempts(), 4) << "the connections are kept";

    // The server's process of the newest helper connection goes away: the
    // next piece fails with the transport's error and the remote file ends
    // where the piece began; the one after that connects again.
    const std::string log = s.log();
    // The newest session is one of the helpers, because the plugin's first connection was made
    // before them. Killing it breaks one range of the next piece while the others can still
    // succeed.
    const auto at = log.rfind("User child is on pid ");
    ASSERT_NE(at, std::string::npos) << log;
    const pid_t child = std::stoi(log.substr(at + 21));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    for (int i = 0; i < 200 && ::kill(child, 0) == 0; ++i) ::usleep(10000);
    put(s, "cut.bin", big.substr(0, 1'000'000));
    // The piece covers 2,000,001 bytes from offset 1,000,000. Ranges written past the broken one
    // would leave a file of nearly full length with a hole in it, so the failure has to bring it
    // back to 1,000,000 bytes.
    auto e = sftp->upload_local(src, r + "/cut.bin", 1'000'000, big.size() - 1'000'000);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().message.starts_with("upload: [Session(")) << e.error().message;
    EXPECT_TRUE(test_support::read_text(r + "/cut.bin") == big.substr(0, 1'000'000));
    ASSERT_TRUE(sftp->upload_local(src, r + "/cut.bin", 1'000'000, big.size() - 1'000'000));
    EXPECT_TRUE(test_support::read_text(r + "/cut.bin") == big);
    // The four earlier logins and one for the killed connection; the other three stay in use after
    // the failure.
    EXPECT_EQ(s.password_attempts(), 5);
}

}  // namespace
}  // namespace zorvik::sftpvane
