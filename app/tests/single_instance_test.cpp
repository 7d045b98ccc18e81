// The single-instance guard: its line protocol, the socket path, and two
// launches meeting over a real socket in a temporary folder.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "single_instance/single_instance.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/test_support/test_support.hpp"
#include "zorvik/base/unix_socket.hpp"

namespace zorvik::single_instance {
namespace {

using test_support::ScopedEnv;
using test_support::TempFolder;
using Kind = InstanceMessage::Kind;

// Every log event's message, in order.
class Recorder : public log::Sink {
public:
    // Both the test's thread and the listener's thread can log, so the lock guards lines. Fields
    // are joined to the message as " name=value" in their given order, which lets one string check
    // both: a message "reclaiming ..." with a field path becomes "reclaiming ... path=/x".
    void write(const log::Event& e) override {
        std::lock_guard l(mu);
        std::string line(e.message);
        for (const auto& f : *e.fields) line += " " + std::string(f.name) + "=" + f.value;
        lines.push_back(line);
    }
    // Matches from the start of a line but not to its end, so a test may stop at "error=" and
    // leave the text after it open.
    bool has(const std::string& prefix) {
        std::lock_guard l(mu);
        for (const auto& l2 : lines)
            if (l2.starts_with(prefix)) return true;
        return false;
    }
    std::mutex mu;
    std::vector<std::string> lines;
};

// The sink is global to the process. A test that calls this ends with set_log_sink({}, nullptr),
// so that later tests do not go on writing into its recorder.
std::shared_ptr<Recorder> record_logs() {
    auto r = std::make_shared<Recorder>();
    log::Filter f;
    log::Filter::parse_strict("trace", f);
    log::set_log_sink(f, r);
    return r;
}

// Each returned end owns its descriptor. The check is an EXPECT because gtest's ASSERT macros work
// only in functions that return void.
std::pair<base::UniqueFd, base::UniqueFd> socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

TEST(InstanceProtocol, ReadsEachLine) {
    struct Case {
        std::string bytes;
        std::optional<InstanceMessage> message;
        std::string error;
    };
    // The numbers pin the range of a pid: 4294967295 (2^32 - 1) is the largest taken, and one more
    // is refused rather than wrapped to 0. A plus sign, extra blanks and a carriage return are
    // accepted; a lower-case keyword, a second number or a word after OK is not.
    const Case cases[] = {
        {"HELLO 12\n", InstanceMessage{Kind::Hello, 12}, ""},
        {"FOCUS +7\n", InstanceMessage{Kind::Focus, 7}, ""},
        {"  HELLO   3 \r\n", InstanceMessage{Kind::Hello, 3}, ""},
        {"OK\n", InstanceMessage{Kind::Ok, 0}, ""},
        {"FOCUS 4294967295", InstanceMessage{Kind::Focus, 4294967295u}, ""},
        {"OK now\n", std::nullopt, "bad message \"OK now\\n\""},
        {"focus 1\n", std::nullopt, "bad message \"focus 1\\n\""},
        {"FOCUS -1\n", std::nullopt, "bad message \"FOCUS -1\\n\""},
        {"FOCUS 4294967296\n", std::nullopt, "bad message \"FOCUS 4294967296\\n\""},
        {"FOCUS 1 2\n", std::nullopt, "bad message \"FOCUS 1 2\\n\""},
        {"FOCUS x\n", std::nullopt, "bad message \"FOCUS x\\n\""},
        {"HELLO\n", std::nullopt, "bad message \"HELLO\\n\""},
        {"\xff\n", std::nullopt, "stream did not contain valid UTF-8"},
        {"", std::nullopt, "peer closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto [a, b] = socket_pair();
        ASSERT_TRUE(write_instance_line(a.get(), c.bytes));
        // Closing the writing end gives the reader an end of stream. The case without a newline
        // needs it to complete its line, and the empty case needs it to report "peer closed"
        // instead of waiting.
        a.reset();
        LineReader reader(b.get());
        auto got = read_instance_line(reader);
        if (c.message) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.message);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
    EXPECT_EQ(format_instance_message({Kind::Hello, 5}), "HELLO 5\n");
    EXPECT_EQ(format_instance_message({Kind::Focus, 6}), "FOCUS 6\n");
    EXPECT_EQ(format_instance_message({Kind::Ok, 0}), "OK\n");
    // The handshake's error text uses this form, as in "expected OK, got Hello { pid: 78 }".
    EXPECT_EQ(debug_form({Kind::Hello, 5}), "Hello { pid: 5 }");
    EXPECT_EQ(debug_form({Kind::Ok, 0}), "Ok");
}

TEST(PackagedRun, AppImageOrBundlePath) {
    struct Case {
        const char* appimage;
        const char* exe;
        bool packaged;
    };
    // An empty first value counts the same as an unset one. For the bundle, the program must sit
    // directly in Contents/MacOS, with that order and that case.
    const Case cases[] = {
        {"/home/u/Zorvik.AppImage", "/tmp/.mount/usr/bin/zorvik", true},
        {"", "/usr/bin/zorvik", false},
        {nullptr, "/usr/bin/zorvik", false},
        {nullptr, "/opt/app/Contents/MacOS/zorvik", true},
        {nullptr, "/opt/app/MacOS/Contents/zorvik", false},
        {nullptr, "/opt/app/Contents/x/MacOS/zorvik", false},
        {nullptr, "/opt/app/contents/MacOS/zorvik", false},
        {nullptr, "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(packaged_by(c.appimage, c.exe), c.packaged) << c.exe;
}

TEST(InstanceSocketPath, RuntimeDirThenTemporaryFolder) {
    TempFolder tmp;
    ScopedEnv home("HOME", tmp.path());
    ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.sub("run"));
    ScopedEnv tmpdir("TMPDIR", tmp.sub("t"));
    EXPECT_EQ(instance_socket_path(), tmp.sub("run/zorvik/instance.sock"));
    {
        // A Unix socket address on Linux holds 108 bytes. The 100 letters and
        // "/zorvik/instance.sock" (21) already make 121, so the path falls back to TMPDIR, where
        // the folder name carries the user id.
        ScopedEnv long_runtime("XDG_RUNTIME_DIR", tmp.sub(std::string(100, 'r')));
        EXPECT_EQ(instance_socket_path(), tmp.sub(fmt::format("t/zorvik-{}/instance.sock", ::getuid())));
        // The long runtime folder is still set here, so neither candidate fits and there is no
        // path at all.
        ScopedEnv long_tmp("TMPDIR", tmp.sub(std::string(100, 't')));
        EXPECT_EQ(instance_socket_path(), std::nullopt);
    }
}

// A running instance: its listener on a thread, counting focus requests.
struct Primary {
    // The thread captures this and is started in the body, after all members are initialised. The
    // listener must already be in lock_listener_slot(), since only the path is passed on. The
    // focus callback returns true for the first 999 requests, far more than the test sends.
    explicit Primary(std::string path) : path_(std::move(path)) {
        thread_ = std::thread([this] {
            instance_listener(
                path_, [this] { return ++focus_ < 1000; }, [this] { return stop_.load(); }, 300);
        });
    }
    // The flag must be set before the join, or the join would wait on a listener that was never
    // told to stop. Once this returns the thread is over, so the checks after the scope do not
    // race with it.
    ~Primary() {
        stop_ = true;
        thread_.join();
    }
    std::string path_;
    std::atomic<int> focus_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Polls for state that another thread changes: 300 tries 10 ms apart, about three seconds, then
// one last look.
bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 300; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

TEST(SingleInstance, SecondLaunchAsksTheFirstToFocusAndExits) {
    auto logs = record_logs();
    TempFolder tmp;
    const std::string path = tmp.sub("run/instance.sock");
    auto first = acquire_single_instance(path);
    ASSERT_EQ(first.kind, GuardKind::Listening);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Acquiring only binds the socket; serving it is the thread's work. The listener is handed
    // over through this slot, so the move has to come before Primary is built.
    lock_listener_slot().value = std::move(first.listener);
    {
        Primary primary(path);
        EXPECT_TRUE(eventually([&] { return lock_socket_path_slot().value == path; }));
        auto second = acquire_single_instance(path);
        EXPECT_EQ(second.kind, GuardKind::ExitNow);
        EXPECT_TRUE(eventually([&] { return primary.focus_ == 1; }));
        // Both launches live in this one process, so the client's pid and the primary's pid in the
        // two messages are the same number.
        EXPECT_TRUE(logs->has("another launch asked for focus client_pid=" + std::to_string(::getpid())));
        EXPECT_TRUE(logs->has("another instance is running; asked it to focus primary_pid=" +
                              std::to_string(::getpid())));

        // A peer that connects and says nothing holds the next one back only
        // for the time-out.
        auto silent = instance_probe(path);
        ASSERT_EQ(silent.kind, ProbeOutcome::Kind::Connected);
        // The silent connection stays open until the scope ends, so this failure comes from the
        // time-out and not from the peer hanging up.
        EXPECT_TRUE(eventually([&] { return logs->has("single-instance handshake failed error="); }));
        EXPECT_EQ(acquire_single_instance(path).kind, GuardKind::ExitNow);
        EXPECT_TRUE(eventually([&] { return primary.focus_ == 2; }));
    }
    // The listener is gone with its socket file and the slot's path.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(lock_socket_path_slot().value, std::nullopt);
    log::set_log_sink({}, nullptr);
}

TEST(SingleInstance, StaleSocketIsReclaimed) {
    auto logs = record_logs();
    TempFolder tmp;
    const std::string path = tmp.sub("instance.sock");
    {
        // A socket file whose owner is gone.
        base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        const auto addr = base::path_address(path);
        ASSERT_TRUE(addr);
        // Binding creates the file, and closing the descriptor at the end of the block does not
        // remove it. With nobody listening behind it, the file is what the probe calls Stale.
        ASSERT_EQ(::bind(fd.get(), addr->get(), addr->len), 0);
    }
    EXPECT_EQ(instance_probe(path).kind, ProbeOutcome::Kind::Stale);
    auto out = acquire_single_instance(path);
    EXPECT_EQ(out.kind, GuardKind::Listening);
    EXPECT_TRUE(logs->has("reclaiming stale single-instance socket path=" + path));
    // Dropping the listener removes its file as well, which is why the next probe finds Absent and
    // not Stale.
    out.listener.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(instance_probe(path).kind, ProbeOutcome::Kind::Absent);
    log::set_log_sink({}, nullptr);
}

TEST(SingleInstance, ClientExitsEvenWhenThePrimaryAnswersWrong) {
    auto logs = record_logs();
    auto [client, server] = socket_pair();
    // Plays a primary that greets properly, reads the client's line, then sends a second HELLO
    // where OK is due. The thread owns its end of the pair, so that end closes when the thread
    // finishes.
    std::thread fake([fd = std::move(server)]() mutable {
        (void)write_instance_line(fd.get(), "HELLO 77\n");
        LineReader r(fd.get());
        (void)read_instance_line(r);
        (void)write_instance_line(fd.get(), "HELLO 78\n");
    });
    auto out = instance_client_handshake(std::move(client), 5, 500);
    fake.join();
    EXPECT_EQ(out.kind, GuardKind::ExitNow);
    EXPECT_TRUE(logs->has("single-instance handshake failed; exiting anyway error=expected OK, got Hello { pid: 78 }"));
    log::set_log_sink({}, nullptr);
}

// The socket's folder: made private when it is new; one that another user
// made (as in a shared temporary folder) is refused, so the run is unguarded.
TEST(SingleInstance, SocketFolderIsPrivateAndOurOwn) {
    TempFolder tmp;
    const std::string mine = tmp.sub("new/instance.sock");
    auto first = acquire_single_instance(mine);
    ASSERT_EQ(first.kind, GuardKind::Listening);
    // The mask drops the set-id and sticky bits, leaving exactly 0700 to compare.
    EXPECT_EQ(std::filesystem::status(tmp.sub("new")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    first.listener.reset();
    // The skip stands after the checks above so that those run for every user; only the chown
    // below needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    tmp.mkdir("theirs");
    ASSERT_EQ(::chown(tmp.sub("theirs").c_str(), 65534, 65534), 0);
    auto taken = acquire_single_instance(tmp.sub("theirs/instance.sock"));
    EXPECT_EQ(taken.kind, GuardKind::Unguarded);
    EXPECT_FALSE(std::filesystem::exists(tmp.sub("theirs/instance.sock")));
}

TEST(SingleInstance, AnotherUserIsNotServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    TempFolder tmp;
    ::chmod(tmp.path().c_str(), 0777);
    const std::string path = tmp.sub("instance.sock");
    auto first = acquire_single_instance(path);
    ASSERT_EQ(first.kind, GuardKind::Listening);
    ::chmod(path.c_str(), 0777);  // even a socket others can reach answers only its user
    // The test accepts the connection itself, with no listener thread. The duplicate has its own
    // owner, so first.listener keeps its descriptor and its socket file.
    base::UniqueFd listen_fd(::dup(first.listener->fd()));
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after giving up root the process may no longer change it.
        // Exit codes tell the parent what happened: 2 the switch failed, 3 no connection, 4 a
        // greeting arrived. _exit also skips the destructors, which would otherwise clean up the
        // parent's folder from the child.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        auto probe = instance_probe(path);
        if (probe.kind != ProbeOutcome::Kind::Connected) ::_exit(3);
        (void)set_instance_timeouts(probe.stream.get(), 2000);
        LineReader r(probe.stream.get());
        auto hello = read_instance_line(r);
        ::_exit(hello ? 4 : 0);  // the server hangs up without a greeting
    }
    // Blocks until the child has connected. The connection is then moved into the handshake, which
    // compares the peer's user with its own.
    base::UniqueFd conn(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn);
    auto served = instance_server_handshake(std::move(conn), 1, 500);
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(served.error(), "peer belongs to another user (uid 65534)");
    // The child is collected only after the handshake, since until then it is waiting for the
    // server's answer.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace zorvik::single_instance
