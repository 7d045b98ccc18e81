// The FTP handler against a real pyftpdlib server on 127.0.0.1, started and
// stopped by the test, with the commands it received checked exactly.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ftp_plugin.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/plugin_host/remote_vfs.hpp"
#include "zorvik/plugin_protocol/network.hpp"
#include "zorvik/test_support/capture_log.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::ftpvane {
namespace {

namespace fs = std::filesystem;
using pp::PluginErrorKind;
using test_support::TempFolder;

// All 64 bits set, the largest cap there is, so no file size can exceed it.
constexpr std::uint64_t kNoCap = ~std::uint64_t{0};
constexpr const char* kUser = "tester";
// The space checks that the password travels whole, both as a program argument and in the PASS
// command.
constexpr const char* kPassword = "s3cret pass";

// Runs the server as a child process for the lifetime of one object. The port file is the sign
// that it is ready, and the log file is how the tests learn which commands arrived.
class Server {
public:
    // A gtest ASSERT cannot be used in a constructor, so a failed start is recorded with
    // ADD_FAILURE and the constructor returns with port_ still 0.
    Server() {
        root_ = tmp_.mkdir("root");
        log_ = tmp_.sub("commands.log");
        const char* script = std::getenv("ZORVIK_FTP_TEST_SERVER");
        EXPECT_NE(script, nullptr);
        const std::string port_file = tmp_.sub("port");
        // The child does nothing but replace itself with python. If that fails it leaves through
        // _exit, so the parent's exit handlers and buffered output are not run a second time in
        // the copy.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/usr/bin/python3", "python3", script, root_.c_str(), kUser, kPassword, log_.c_str(),
                    port_file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // A loaded machine may take seconds to start python; a server that
        // ended is not waited for.
        for (int i = 0; i < 3000 && !fs::exists(port_file); ++i) {
            // With WNOHANG the call gives 0 while the child runs and its pid once it has ended.
            // That also reaps it, so pid_ is reset: the system may give the number to another
            // process, which the destructor must not signal.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            // 3000 rounds of 10 ms allow about 30 seconds before the start counts as failed.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!fs::exists(port_file)) {
            ADD_FAILURE() << "the pyftpdlib server did not start (package python3-pyftpdlib)";
            return;
        }
        // The file is taken as complete as soon as it exists; stoi would throw on an empty one.
        port_ = static_cast<std::uint16_t>(std::stoi(test_support::read_text(port_file)));
    }
    // The guard matters beyond tidiness: kill with pid -1 would signal every process the user may
    // signal. Waiting after the signal reaps the child, and the server is gone before the members,
    // with the folder it uses, are destroyed.
    ~Server() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::uint16_t port() const { return port_; }
    const std::string& root() const { return root_; }
    // Reads the whole file anew on each call, so the result is a snapshot of the commands since
    // the start or the last clear_log; a log that does not exist yet gives an empty list.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Empties the file while the server keeps running. The server has to append to it: a writer
    // that held on to its old offset would leave a gap of NUL bytes before its next line.
    void clear_log() const { std::ofstream(log_, std::ios::trunc); }

private:
    // Declared first, so it is destroyed last, after the paths that point into it.
    TempFolder tmp_;
    std::string root_, log_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// Makes a handler that has not connected yet; the first request that needs the server logs in. One
// time-out serves both listings and transfers, so a test can shorten everything with one value.
std::unique_ptr<FtpPlugin> plugin_for(const Server& s, std::string password = kPassword,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                      std::string user = kUser) {
    // The password field stays empty here, so a login that works proves that unlock delivered it.
    auto p = std::make_unique<FtpPlugin>(FtpConnectionArgs{"127.0.0.1", s.port(), user, ""}, FtpTimeouts{timeout, timeout});
    // The password comes the way the host sends a connection's secret.
    EXPECT_TRUE(p->unlock(password));
    return p;
}

// Creates missing parent folders and replaces an existing file. The stream is a temporary, closed
// at the end of the statement, so the server sees the full content from the next line on.
void write_file(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// The exact command list shows what a first request costs: login, binary mode and FEAT once, then
// PASV and LIST for the listing itself.
TEST(FtpServer, LoginListingAndTheCommandsSent) {
    Server s;
    write_file(s.root() + "/docs/readme.txt", "hello");
    write_file(s.root() + "/a.txt", "twelve bytes");
    auto ftp = plugin_for(s);
    EXPECT_TRUE(ftp->capabilities());
    EXPECT_TRUE(s.commands().empty()) << "capabilities needs no server";

    auto entries = ftp->list("/");
    ASSERT_TRUE(entries) << entries.error().message;
    ASSERT_EQ(entries->size(), 2u);
    std::map<std::string, pp::WireEntry> by_name;
    // Indexed by name because the order in which a server lists a folder is not part of what is
    // tested.
    for (const auto& e : *entries) by_name[e.name] = e;
    EXPECT_TRUE(by_name["docs"].is_dir);
    EXPECT_EQ(by_name["a.txt"].size, 12u);
    // The data connection reached the server although its PASV reply named
    // another address.
    EXPECT_EQ(s.commands(),
              (std::vector<std::string>{"USER tester", "PASS ***", "TYPE I", "FEAT", "PASV", "LIST /"}));

    auto file = ftp->stat("/docs/readme.txt");
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->size, 5u);
    // An empty path stands for the root, which has no parent listing to be found in and must still
    // be reported as a folder.
    auto root = ftp->stat("");
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->is_dir);
    auto missing = ftp->stat("/docs/nope");
    ASSERT_FALSE(missing);
    // Here the whole error is the plugin's own, with the path in it, unlike the failed listing
    // below, which carries the server's 550 reply after the operation word.
    EXPECT_EQ(missing.error(), (pp::PluginError{PluginErrorKind::NotFound, "/docs/nope: not found"}));
    auto not_dir = ftp->list("/docs/readme.txt/");
    ASSERT_FALSE(not_dir);
    // The message repeats the path as the caller gave it, trailing slash included.
    EXPECT_EQ(not_dir.error(), (pp::PluginError{PluginErrorKind::NotADirectory, "not a directory: /docs/readme.txt/"}));
    auto gone = ftp->list("/nowhere");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, PluginErrorKind::NotFound);
    EXPECT_TRUE(gone.error().message.starts_with("list: Invalid response: [550] ")) << gone.error().message;

    // Line breaks and NUL never reach the server.
    s.clear_log();
    // Sent as it stands, the line break would end the MKD command and the server would run the
    // rest as a second command, deleting /a.txt.
    auto injected = ftp->mkdir("/x\r\nDELE /a.txt");
    ASSERT_FALSE(injected);
    EXPECT_TRUE(injected.error().message.starts_with("invalid name: "));
    // The length of 8 is given because the string would otherwise end at the NUL, and the call
    // would become a valid removal of /a.txt.
    EXPECT_FALSE(ftp->remove(std::string("/a.txt\0x", 8), false));
    // An empty log shows that both names were refused before anything was sent, not rejected by
    // the server.
    EXPECT_TRUE(s.commands().empty());
    EXPECT_TRUE(fs::exists(s.root() + "/a.txt"));
}

TEST(FtpServer, FailedLoginAndDeadServerAreRemembered) {
    Server s;
    auto wrong = plugin_for(s, "not it");
    auto first = wrong->list("/");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, PluginErrorKind::Other);
    EXPECT_TRUE(first.error().message.starts_with(
        "login failed: the server did not accept the user name or password (Invalid response: [530] "))
        << first.error().message;
    // The server's reply ends in a line break, which must be gone once the reply is part of a
    // one-line message.
    EXPECT_EQ(first.error().message.find_first_of("\r\n"), std::string::npos) << first.error().message;
    // A different operation fails with the very same text, since the failure belongs to the
    // connection and is kept there. Trying the login again on each request could lock the account
    // on some servers.
    auto second = wrong->mkdir("/d");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, first.error().message);
    auto cmds = s.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "USER tester"), 1) << "one attempt only";
    // Until the user connects again with a password.
    ASSERT_TRUE(wrong->unlock(kPassword));
    // Unlocking must also drop the remembered failure; a new password alone would never be tried.
    EXPECT_TRUE(wrong->list("/"));

    // Nothing is expected to listen on port 1, and the loopback interface refuses such a
    // connection at once, so the long default time-outs do not slow the test.
    FtpPlugin dead(FtpConnectionArgs{"127.0.0.1", 1, kUser, ""});
    auto a = dead.list("/");
    auto b = dead.list("/");
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().message.starts_with("connect: Connection error: ")) << a.error().message;
    ASSERT_FALSE(b);
    EXPECT_EQ(a.error().message, b.error().message);
}

TEST(FtpServer, FilesAndFolders) {
    Server s;
    auto ftp = plugin_for(s);
    ASSERT_TRUE(ftp->mkdir("/new"));
    ASSERT_TRUE(ftp->write("/new/f.txt", "0123456789"));
    EXPECT_EQ(test_support::read_text(s.root() + "/new/f.txt"), "0123456789");
    // No data bytes are sent, yet the upload must still take place, or the file would not exist.
    ASSERT_TRUE(ftp->write("/new/empty", ""));
    EXPECT_TRUE(fs::exists(s.root() + "/new/empty"));

    // The cap is inclusive: 10 bytes pass a cap of 10, and the next read shows that 9 is one too
    // few.
    auto whole = ftp->read("/new/f.txt", 10);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, "0123456789");
    auto over = ftp->read("/new/f.txt", 9);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), (pp::PluginError{PluginErrorKind::TooLarge, "10 bytes exceeds cap 9"}));
    // FtpPlugin does not declare read_range, so this runs the base class's version. Offset 3 and
    // length 4 of 0123456789 give 3456.
    auto slice = ftp->read_range("/new/f.txt", 3, 4);
    ASSERT_TRUE(slice);
    EXPECT_EQ(*slice, "3456");
    // A range that starts past the end is a success with no bytes, not an error.
    auto beyond = ftp->read_range("/new/f.txt", 50, 4);
    ASSERT_TRUE(beyond);
    EXPECT_EQ(*beyond, "");

    s.clear_log();
    auto bad_rename = ftp->rename("/new/none", "/new/other");
    ASSERT_FALSE(bad_rename);
    EXPECT_EQ(bad_rename.error().kind, PluginErrorKind::NotFound);
    // A rename is two commands, RNFR and RNTO. When the server refuses the first, the second must
    // not follow, as there is no source for it to act on.
    for (const auto& c : s.commands()) EXPECT_FALSE(c.starts_with("RNTO")) << c;
    ASSERT_TRUE(ftp->rename("/new/f.txt", "/new/g.txt"));
    EXPECT_TRUE(fs::exists(s.root() + "/new/g.txt"));

    // A file goes with DELE; an empty folder with RMD after DELE failed.
    s.clear_log();
    ASSERT_TRUE(ftp->remove("/new/g.txt", false));
    EXPECT_EQ(s.commands(), std::vector<std::string>{"DELE /new/g.txt"});
    // Empties /new, so that the next removal meets a folder without children.
    ASSERT_TRUE(ftp->remove("/new/empty", false));
    s.clear_log();
    ASSERT_TRUE(ftp->remove("/new", true));
    // Even with the recursive flag the folder is not listed first: DELE fails, RMD succeeds, and
    // the walk through the tree is not needed.
    EXPECT_EQ(s.commands(), (std::vector<std::string>{"DELE /new", "RMD /new"}));
    auto none = ftp->remove("/new", false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, PluginErrorKind::NotFound);
    EXPECT_TRUE(none.error().message.starts_with("remove: ")) << none.error().message;
}

TEST(FtpServer, LocalTransfers) {
    Server s;
    TempFolder local;
    std::string big(3'000'000, '\0');
    // The pattern repeats every 251 bytes, a prime, so a block lost, doubled or moved by a
    // power-of-two buffer size changes the content. It also contains CR, LF, NUL and bytes above
    // 127, which a text-mode transfer could alter. For example, i = 2 gives 262 % 251 = 11.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
    const std::string src = local.write("big.bin", big);
    auto ftp = plugin_for(s);

    // An offset other than 0 is refused outright; starting over from the beginning instead would
    // break the caller's count of what is already there.
    auto resumed = ftp->upload_local(src, "/big.bin", 1, big.size());
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error(), (pp::PluginError{PluginErrorKind::Unsupported, "FTP cannot resume writes"}));
    ASSERT_TRUE(ftp->upload_local(src, "/big.bin", 0, big.size()));
    EXPECT_EQ(test_support::read_text(s.root() + "/big.bin"), big);
    // The length limits what is sent: 1000 bytes of a source of 3,000,000.
    ASSERT_TRUE(ftp->upload_local(src, "/part.bin", 0, 1000));
    EXPECT_EQ(fs::file_size(s.root() + "/part.bin"), 1000u);
    auto no_source = ftp->upload_local(local.sub("none"), "/x", 0, 1);
    ASSERT_FALSE(no_source);
    EXPECT_TRUE(no_source.error().message.starts_with("open " + local.sub("none") + ": "));

    const std::string back = local.sub("back.bin");
    ASSERT_TRUE(ftp->download_local("/big.bin", back, 0, big.size()));
    EXPECT_EQ(test_support::read_text(back), big);

    // A missing remote file leaves nothing behind; a missing local folder
    // fails before the server is asked.
    auto missing = ftp->download_local("/none.bin", local.sub("none.bin"), 0, 5);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, PluginErrorKind::NotFound);
    EXPECT_TRUE(missing.error().message.starts_with("download: ")) << missing.error().message;
    // The two entries are big.bin and back.bin, so neither the target nor a temporary file was
    // left.
    EXPECT_EQ(std::distance(fs::directory_iterator(local.path()), fs::directory_iterator()), 2);
    s.clear_log();
    auto no_folder = ftp->download_local("/big.bin", local.sub("no/such/file"), 0, 5);
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().message.starts_with("create " + local.sub("no/such/file") + ": "));
    EXPECT_TRUE(s.commands().empty());
    // A file that came shorter than announced is not complete.
    auto short_one = ftp->download_local("/part.bin", local.sub("short.bin"), 0, 2000);
    ASSERT_FALSE(short_one);
    EXPECT_NE(short_one.error().message.find("short transfer: 1000 of 2000 bytes"), std::string::npos);
    // The target did not exist before the call, so a failed download removes it again.
    EXPECT_FALSE(fs::exists(local.sub("short.bin")));
}

TEST(FtpServer, AStalledTransferDoesNotHangOrBreakTheConnection) {
    Server s;
    write_file(s.root() + "/stall", "never sent");
    write_file(s.root() + "/ok.txt", "fine");
    // 700 ms is short enough to let the time-out fire quickly in the stalled read, and still has
    // to suffice for the login and for the good read that follows.
    auto ftp = plugin_for(s, kPassword, std::chrono::milliseconds(700));
    auto started = std::chrono::steady_clock::now();
    auto stalled = ftp->read("/stall", kNoCap);
    ASSERT_FALSE(stalled);
    // The limit lies well above the 700 ms time-out to allow for a loaded machine, but shows that
    // the call does not wait without end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(stalled.error().message.starts_with("read: Connection error: ")) << stalled.error().message;
    // The control connection is usable again (or reopened) for the next request.
    auto after = ftp->read("/ok.txt", kNoCap);
    ASSERT_TRUE(after) << after.error().message;
    // The content proves that the replies are in step again: an answer left over from the aborted
    // transfer would be taken for the answer to a later command.
    EXPECT_EQ(*after, "fine");
    auto cmds = s.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "USER tester"), 1) << "the same control connection";
    // One login and one ABOR together mean the transfer was cancelled on the open control
    // connection, not by dropping it and logging in again.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "ABOR"), 1);
}

TEST(FtpServer, RecursiveRemoveWalksTheTreeChildrenFirst) {
    Server s;
    write_file(s.root() + "/tree/a.txt", "a");
    write_file(s.root() + "/tree/sub/b.txt", "b");
    write_file(s.root() + "/tree/sub/deeper/c.txt", "c");
    // The leading space has to survive the reading of the listing; trimmed, the commands would
    // name a folder that does not exist and the tree could not be emptied.
    write_file(s.root() + "/tree/ spaced/d.txt", "d");
    write_file(s.root() + "/keep/precious.txt", "keep me");
    // The link leads out of the tree. Treating it as a folder would delete the contents of /keep,
    // so it has to be removed as a single entry.
    fs::create_directory_symlink(s.root() + "/keep", s.root() + "/tree/link");
    auto ftp = plugin_for(s);

    // Without the flag a folder that is not empty stays, and the server's
    // "not empty" is no "not found".
    auto refused = ftp->remove("/tree", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PluginErrorKind::Other) << refused.error().message;
    EXPECT_EQ(refused.error().message.find_first_of("\r\n"), std::string::npos) << refused.error().message;
    EXPECT_TRUE(fs::exists(s.root() + "/tree/a.txt"));

    ASSERT_TRUE(ftp->remove("/tree", true)) << "recursive";
    EXPECT_FALSE(fs::exists(s.root() + "/tree"));
    // The link went, not what it pointed to.
    EXPECT_EQ(test_support::read_text(s.root() + "/keep/precious.txt"), "keep me");
    auto cmds = s.commands();
    // Gives the position of the first matching command, or cmds.size() if it was not sent. That
    // value is not less than any other result, so the left side of each comparison below must
    // really have been sent.
    auto at = [&](const std::string& c) { return std::find(cmds.begin(), cmds.end(), c) - cmds.begin(); };
    EXPECT_LT(at("DELE /tree/sub/deeper/c.txt"), at("RMD /tree/sub/deeper"));
    EXPECT_LT(at("RMD /tree/sub/deeper"), at("RMD /tree/sub"));
    // The right side is the size of the list, so this checks only that the command was sent, with
    // the space intact.
    EXPECT_LT(at("RMD /tree/ spaced"), static_cast<long>(cmds.size()));
    // The last command is checked here, not a position, because the refused attempt above worked
    // on the same path and a search could stop at its commands.
    EXPECT_EQ(cmds.back(), "RMD /tree");

    auto gone = ftp->remove("/tree", true);
    // Removing what is already gone is an error with the recursive flag too, not a silent success.
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, PluginErrorKind::NotFound) << gone.error().message;
}

// The test server answers LIST for /odd with the text of the .listing file, so lines that
// pyftpdlib would not write itself can be tried over a real connection.
TEST(FtpServer, OddListingLinesAreListedOrCounted) {
    Server s;
    write_file(s.root() + "/odd/.listing",
               "total 8\r\n"
               "-rw-r--r--+  1 ftp ftp 10 Mar  5  2019 acl.txt\r\n"
               "-rw-r--r--   1 John Smith Domain Users 11 Sept  5  2019  two spaces\r\n"
               "crw-rw-rw-   1 root root 1, 3 Mar  5  2019 null\r\n"
               "drwxr-xr-x   2 ftp ftp 4096 2024-01-05 12:00 iso\r\n"
               "01-05-2024  22:30       <DIR>          dos\r\n"
               "this is no listing line\r\n");
    auto ftp = plugin_for(s);
    // Must exist before the listing is made, since the warning is logged during that call.
    test_support::CaptureLog logs;
    auto listed = ftp->list_entries("/odd");
    ASSERT_TRUE(listed) << listed.error().message;
    std::vector<std::string> names;
    for (const auto& e : listed->entries) names.push_back(e.name);
    // The order is that of the lines. Of the two blanks before "two spaces" the first ends the
    // date, and the second belongs to the name.
    EXPECT_EQ(names, (std::vector<std::string>{"acl.txt", " two spaces", "null", "iso", "dos"}));
    // The "total 8" line is left out without being counted, so 1 stands for the plain text line
    // alone.
    EXPECT_EQ(listed->unreadable, 1u);
    int warned = 0;
    for (const auto& r : logs.records()) {
        // Other parts of the program may log too, so only warnings with the plugin's own target
        // are counted.
        if (r.level != log::Level::Warn || r.target != "zorvik::ftpvane") continue;
        ++warned;
        EXPECT_EQ(r.field("count"), "1");
        EXPECT_EQ(r.field("lines"), "this is no listing line");
        EXPECT_EQ(r.field("folder"), "/odd");
    }
    EXPECT_EQ(warned, 1) << "once per listing";
}

// Unlike the other server tests this one starts the plugin as its own program, so the count of
// unreadable lines has to pass through the protocol between the two processes.
TEST(FtpProgram, TellsTheHostHowManyListingLinesItCouldNotRead) {
    Server s;
    write_file(s.root() + "/odd/.listing",
               "-rw-r--r--   1 ftp ftp 10 Mar  5  2019 kept.txt\r\n"
               "what is this\r\n"
               "nor this\r\n");
    write_file(s.root() + "/plain/a.txt", "a");
    auto host = plugin_host::PluginHost::create(std::chrono::seconds(8));
    // The connection arguments follow the field order of FtpConnectionArgs: host, port, user,
    // password.
    auto vfs = plugin_host::RemoteVfs::connect(*host, test_support::program_path("plugins/ftpvane"),
                                               {"127.0.0.1", std::to_string(s.port()), kUser, kPassword},
                                               "ftp://127.0.0.1", {false, false, false, true});
    auto odd = vfs->list_checked("/odd");
    ASSERT_TRUE(odd) << odd.error().text();
    ASSERT_EQ(odd->entries.size(), 1u);
    EXPECT_EQ(odd->entries[0].name, "kept.txt");
    EXPECT_EQ(odd->unreadable, 2u);
    auto plain = vfs->list_checked("/plain");
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(plain->entries.size(), 1u);
    // The count belongs to one listing; the 2 from /odd must not carry over on the same
    // connection.
    EXPECT_EQ(plain->unreadable, 0u);
}

TEST(FtpServer, HostileAnswersAreCut) {
    Server s;
    // The file really has 1000 bytes on disk, the same number that is used as length and cap
    // below, so its size gives no reason to refuse the transfer beforehand.
    write_file(s.root() + "/endless", std::string(1000, 'e'));
    TempFolder local;
    auto ftp = plugin_for(s);
    // A download that runs far past the listed size stops just past it.
    const auto started = std::chrono::steady_clock::now();
    auto endless = ftp->download_local("/endless", local.sub("endless"), 0, 1000);
    ASSERT_FALSE(endless);
    // The text comes from the shared protocol function, so the plugin has to use that wording and
    // not one of its own.
    EXPECT_EQ(endless.error().message, pp::download_overrun_text("/endless", 1000));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_FALSE(fs::exists(local.sub("endless"))) << "nothing is left of it";
    // A whole-file read stops too.
    auto read = ftp->read("/endless", 1000);
    ASSERT_FALSE(read);
    // The size on disk is exactly the cap, so the excess can be noticed only by counting the bytes
    // as they arrive.
    EXPECT_EQ(read.error().kind, PluginErrorKind::TooLarge) << read.error().message;
    // Measured from the same start as the download, so both calls together have to fit into the 20
    // seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // ... and the connection serves the next request.
    auto after = ftp->list("/");
    // After two transfers cut short, the handler must still be able to serve a plain listing.
    ASSERT_TRUE(after) << after.error().message;

    // A reply without end fails the login with a clear text, in bounded memory.
    auto flooded = plugin_for(s, kPassword, std::chrono::seconds(10), "flood");
    // The user name makes the server flood its reply, so the failure comes during the login,
    // before any LIST is sent.
    auto f = flooded->list("/");
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().message.find("Response too long"), std::string::npos) << f.error().message;
}

TEST(FtpServer, DownloadWritesTheFileTheHostWatches) {
    Server s;
    write_file(s.root() + "/f.bin", std::string(300'000, 'f'));
    TempFolder local;
    // The copy engine's own temporary, watched for the progress it shows.
    const std::string dest = local.write(".f.bin.part", "");
    struct stat before {};
    ASSERT_EQ(::stat(dest.c_str(), &before), 0);
    auto ftp = plugin_for(s);
    ASSERT_TRUE(ftp->download_local("/f.bin", dest, 0, 300'000));
    struct stat after {};
    ASSERT_EQ(::stat(dest.c_str(), &after), 0);
    // An equal inode number means the same file on disk. A temporary renamed over it would have a
    // new one, and whoever watches the old file would see no progress.
    EXPECT_EQ(after.st_ino, before.st_ino) << "written in place, not renamed over";
    EXPECT_EQ(after.st_size, 300'000);
    // Only the target is in the folder, so no helper file was put beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(local.path()), fs::directory_iterator()), 1);
    // A failed download of the watched file leaves it empty, not half full.
    auto missing = ftp->download_local("/none", dest, 0, 5);
    ASSERT_FALSE(missing);
    // file_size throws when the file is missing, so this also shows that a target that existed
    // before the call is kept. Only the 300,000 bytes of the earlier download are gone.
    EXPECT_EQ(fs::file_size(dest), 0u);
}

TEST(FtpServer, ManySmallFilesAskTheServerLittle) {
    Server s;
    // File number i holds i bytes, from 0 to 19, so an answer taken from the wrong entry shows in
    // its size.
    for (int i = 0; i < 20; ++i) write_file(fmt::format("{}/src/f{:02}", s.root(), i), std::string(i, 'x'));
    TempFolder local;
    const std::string one = local.write("one", "12345");
    auto ftp = plugin_for(s);
    // A copy out: the folder is listed once, every stat answered from it.
    ASSERT_TRUE(ftp->list("/src"));
    s.clear_log();
    for (int i = 0; i < 20; ++i) {
        auto st = ftp->stat(fmt::format("/src/f{:02}", i));
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(st->size, static_cast<std::uint64_t>(i));
    }
    // The login happened before the log was cleared, so an empty log means that the 20 answers
    // came from the remembered listing.
    EXPECT_TRUE(s.commands().empty());

    // A copy in, with the requests the copy engine sends for each file: is
    // the target there, make its folder, upload, check its size.
    ASSERT_TRUE(ftp->mkdir("/dst"));
    for (int i = 0; i < 20; ++i) {
        const std::string target = fmt::format("/dst/f{:02}", i);
        // This answer must not outlive the upload below: the second stat has to see the new file,
        // not the remembered absence.
        auto none = ftp->stat(target);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().kind, PluginErrorKind::NotFound);
        (void)ftp->mkdir("/dst");
        ASSERT_TRUE(ftp->upload_local(one, target, 0, 5));
        auto st = ftp->stat(target);
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(st->size, 5u);
    }
    auto cmds = s.commands();
    // 21 calls of mkdir lead to one MKD, so the plugin has to remember which folder it made.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "MKD /dst"), 1);
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](const std::string& c) { return c.starts_with("LIST"); }), 0);
    // 40 stat calls cost 20 MLST and no LIST: for each file one of the two answers comes from
    // memory.
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](const std::string& c) { return c.starts_with("MLST"); }), 20);

    // The plugin's own changes are seen; a folder removed is made again.
    ASSERT_TRUE(ftp->remove("/dst/f00", false));
    auto removed = ftp->stat("/dst/f00");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, PluginErrorKind::NotFound);
    ASSERT_TRUE(ftp->rename("/dst/f01", "/dst/renamed"));
    // A rename touches two remembered names: the old one must vanish and the new one must be
    // found.
    EXPECT_FALSE(ftp->stat("/dst/f01"));
    EXPECT_TRUE(ftp->stat("/dst/renamed"));
    ASSERT_TRUE(ftp->remove("/dst", true));
    ASSERT_TRUE(ftp->mkdir("/dst"));
    // Checked on disk, because a plugin that still remembered making /dst would report success
    // without sending MKD.
    EXPECT_TRUE(fs::is_directory(s.root() + "/dst"));
}

// Compares the default time-outs with the host's waiting time for each kind of request. A socket
// that gave up sooner would turn a slow but valid answer into an error while the host was still
// willing to wait. A new kind is covered only once it is added to one of the two lists.
TEST(FtpTimeouts, NeverShorterThanTheHostWaits) {
    using K = pp::OpKind;
    const FtpTimeouts t;
    for (K k : {K::List, K::Stat}) EXPECT_GE(t.listing, plugin_host::request_timeout_for(k));
    for (K k : {K::Read, K::Write, K::Mkdir, K::Rename, K::Remove, K::UploadLocal, K::DownloadLocal})
        EXPECT_GE(t.transfer, plugin_host::request_timeout_for(k));
}

}  // namespace
}  // namespace zorvik::ftpvane
