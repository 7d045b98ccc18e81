// Starting, supervising and stopping plugin processes, against the fake
// plugin program acting out its scenarios.
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

#include "plugin_test_util.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_host/remote_vfs.hpp"
#include "zorvik/base/unix_socket.hpp"
#include "zorvik/test_support/capture_log.hpp"

namespace zorvik::plugin_host {
namespace {

using namespace testing;
using test_support::TempFolder;

// A new folder for each test, holding the files through which a plugin process reports back. dir
// must stay the first member, because the initialisers of the others call it.
struct Fixture : ::testing::Test {
    TempFolder dir;
    std::string pid_file = dir.sub("pid");
    std::string log_file = dir.sub("requests.log");
    // Handed to a misbehaving plugin so that it misbehaves once: the first process leaves the file
    // behind and its replacement behaves. Without it the plugin fails in every process.
    std::string once_file = dir.sub("once");

    // Arguments for the fake plugin. The host test plugin gets its own lists, since its tests need
    // other report files.
    std::vector<std::string> knobs(std::vector<std::string> extra = {}) const {
        std::vector<std::string> out = {"pid_file=" + pid_file, "log_file=" + log_file};
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }
};

// The usual way to bring a plugin up: adding a record starts nothing, the first request does. It
// is also a request the host may retry.
proto::Op list_root() { return proto::Op::List{"/"}; }

// Compares the whole message, so a longer message that merely contains the text is not counted.
std::size_t count_messages(const test_support::CaptureLog& capture, std::string_view message) {
    std::size_t n = 0;
    for (auto& r : capture.records())
        if (r.message == message) ++n;
    return n;
}

using PluginProcessTest = Fixture;

TEST_F(PluginProcessTest, NormalStartNumbersRequestsAndReadsCapabilities) {
    auto host = PluginHost::create(quick_options());
    // The capability query is on its way before the greeting is read: a
    // plugin that greets only once a request has come still starts.
    auto record = host->add_process(fake_plugin(), knobs({"request_before_hello_ms=5000"}));
    // Until the first call there is no process, and the capabilities are the defaults.
    EXPECT_FALSE(record->has_process());
    EXPECT_EQ(record->capabilities(), vfs::Capabilities{});

    auto reply = record->call(list_root());
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->kind(), proto::ReplyKind::Entries);
    EXPECT_TRUE(record->has_process());
    EXPECT_TRUE(record->capabilities().can_stat_tree);
    EXPECT_TRUE(record->capabilities().can_read_range);
    // The plugin writes its own id to the file, so this shows that the record tracks the process
    // that really runs.
    EXPECT_EQ(record->pid(), pid_from(pid_file));
    EXPECT_TRUE(record->socket_name().starts_with(fmt::format("zv-plugin-{}-", ::getpid())));
    EXPECT_TRUE(record->socket_name().ends_with(".sock"));

    ASSERT_TRUE(record->call(proto::Op::Stat{"/data.bin"}));
    // The host's own capability query takes id 0 at the start, so the caller's requests count from
    // 1.
    EXPECT_EQ(lines_of(log_file), (std::vector<std::string>{"0 QueryCaps", "1 List", "2 Stat"}));
}

// The child runs and writes its id but does not connect, so the start has to end by the spawn
// limit, and the child must not outlive it.
TEST_F(PluginProcessTest, SpawnTimeoutKillsTheChild) {
    auto options = quick_options();
    options.spawn_timeout = 300ms;
    auto host = PluginHost::create(options);
    auto record = host->add_process(fake_plugin(), knobs({"mode=no-connect"}));
    test_support::CaptureLog capture;
    auto reply = record->call(list_root());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), vfs::VfsErrorKind::Plugin);
    // The plugin is named by its file name, without the folder.
    EXPECT_EQ(reply.error().text(), "plugin: plugin zorvik_fake_plugin did not connect within 300ms");
    bool logged = false;
    for (auto& r : capture.records())
        if (r.message == "plugin did not connect before the spawn timeout") {
            logged = true;
            EXPECT_EQ(r.field("timeout"), "300ms");
            EXPECT_EQ(r.field("plugin"), "zorvik_fake_plugin");
        }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(gone(pid_from(pid_file)));
    EXPECT_FALSE(record->has_process());
}

TEST_F(PluginProcessTest, WrongProtocolVersion) {
    auto host = PluginHost::create(quick_options());
    auto record = host->add_process(fake_plugin(), knobs({"mode=wrong-version"}));
    test_support::CaptureLog capture;
    auto reply = record->call(list_root());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "plugin: plugin speaks protocol 2, host speaks 1");
    bool logged = false;
    for (auto& r : capture.records())
        if (r.message == "plugin protocol version mismatch") {
            logged = true;
            EXPECT_EQ(r.field("plugin_version"), "2");
            EXPECT_EQ(r.field("host_version"), "1");
        }
    EXPECT_TRUE(logged);
    // The mismatch shows after the plugin has connected, so there is a live process that the
    // failed start has to clean up.
    EXPECT_TRUE(gone(pid_from(pid_file)));
    EXPECT_FALSE(record->has_process());
}

TEST_F(PluginProcessTest, NoHandshakeWithinTheReadTimeout) {
    auto options = quick_options();
    // Only the handshake limit is cut; the spawn limit stays at 5 s, so the failure cannot come
    // from the connecting step.
    options.handshake_timeout = 300ms;
    auto host = PluginHost::create(options);
    auto record = host->add_process(host_test_plugin(), {"no_hello=1", "pid_file=" + pid_file});
    test_support::CaptureLog capture;
    auto reply = record->call(list_root());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "plugin: plugin did not send a handshake");
    EXPECT_TRUE(capture.contains("plugin did not send a handshake"));
    EXPECT_TRUE(gone(pid_from(pid_file)));
}

TEST_F(PluginProcessTest, PluginThatDiesWhileOpeningIsNotStartedAgainForThatRecord) {
    const std::string starts = dir.sub("starts");
    auto host = PluginHost::create(quick_options());
    auto record = host->add_process(host_test_plugin(), {"die_opening=1", "start_log=" + starts});
    // The first round starts the process and fails; the other two get the failure the record has
    // kept, which is why the start log holds a single line.
    for (int i = 0; i < 3; ++i) {
        auto reply = record->call(list_root());
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().text(), "plugin: plugin did not send a handshake") << i;
    }
    EXPECT_EQ(lines_of(starts).size(), 1u) << "later requests start no new process";
    ASSERT_TRUE(record->open_failure());

    // Opening it again is a new record, which tries once more.
    auto again = host->add_process(host_test_plugin(), {"die_opening=1", "start_log=" + starts});
    EXPECT_FALSE(again->call(list_root()));
    EXPECT_EQ(lines_of(starts).size(), 2u);

    // A restart after a lost connection that dies while opening counts too:
    // the first process dies at List, its replacement while opening.
    std::remove(starts.c_str());
    // Both knobs name the same file, which ties the two deaths together: the first process leaves
    // it, and its replacement finds it and dies while opening.
    auto restarted = host->add_process(
        host_test_plugin(), {"die_then_stall=" + once_file, "die_opening_if=" + once_file, "start_log=" + starts});
    auto reply = restarted->call(list_root());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "plugin: plugin did not send a handshake");
    // The kept failure belongs to the record, not to one kind of request, so a Stat is refused as
    // well and the count of starts stays at two.
    EXPECT_FALSE(restarted->call(proto::Op::Stat{"/x"}));
    EXPECT_EQ(lines_of(starts).size(), 2u);
}

TEST_F(PluginProcessTest, MissingProgramAndShutdownRefuseToStart) {
    auto host = PluginHost::create(quick_options());
    auto missing = host->add_process(dir.sub("no-such-plugin"), {});
    test_support::CaptureLog capture;
    auto reply = missing->call(list_root());
    ASSERT_FALSE(reply);
    // A program that cannot be started is reported with the system's own error, unlike a plugin
    // that starts and then fails, which gives the Plugin kind.
    EXPECT_EQ(reply.error().kind(), vfs::VfsErrorKind::Io);
    EXPECT_EQ(reply.error().os_error(), ENOENT);
    EXPECT_TRUE(capture.contains("plugin failed to spawn"));

    // Every attempt takes the next socket number, a failed one included.
    auto a = host->add_process(dir.sub("no-such-plugin"), {});
    (void)a->call(list_root());
    // Takes the counter out of a socket name: from zv-plugin-4711-12.sock the part after the last
    // dash is 12.sock, and the conversion stops at the dot, giving 12.
    auto n_of = [](const std::string& name) {
        return std::stoull(name.substr(name.rfind('-') + 1));
    };
    // The two names come from different records, so the counter is shared between them, and a
    // record keeps its socket name after a failed start.
    EXPECT_EQ(n_of(a->socket_name()), n_of(missing->socket_name()) + 1);

    // After shutdown nothing is started and no number is used.
    a->shutdown();
    const std::string before = a->socket_name();
    auto refused = a->call(list_root());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "plugin: plugin host is shutting down");
    EXPECT_EQ(a->socket_name(), before);
}

// An error reply to the capability query is still an answer: the connection works, so the start
// goes on and the defaults stay in place.
TEST_F(PluginProcessTest, CapabilityQueryErrorStillStarts) {
    auto host = PluginHost::create(quick_options());
    auto record = host->add_process(fake_plugin(), knobs({"mode=caps-error"}));
    test_support::CaptureLog capture;
    ASSERT_TRUE(record->call(list_root()));
    EXPECT_TRUE(capture.contains("plugin capabilities query failed; using defaults"));
    EXPECT_EQ(record->capabilities(), vfs::Capabilities{});
}

TEST_F(PluginProcessTest, RefusedRememberedPasswordIsForgotten) {
    auto host = PluginHost::create(quick_options());
    auto record = host->add_process(fake_plugin(), knobs({"mode=refuse-password"}));
    record->set_unlock_password("secret");
    ASSERT_TRUE(record->call(list_root()));
    // The host sends the remembered password by itself during the start. Once refused it is
    // dropped, so that later starts do not offer it again, and the List goes ahead regardless.
    EXPECT_FALSE(record->unlock_password());
    // The re-send took id 1, so the first request carries 2.
    EXPECT_EQ(lines_of(log_file), (std::vector<std::string>{"0 QueryCaps", "1 Unlock", "2 List"}));
}

TEST_F(PluginProcessTest, StderrFloodIsCappedAndDrained) {
    auto host = PluginHost::create(quick_options());
    // 2 MiB before the plugin connects: the start only gets through when the
    // pipe is drained while the host waits for the connection.
    auto record = host->add_process(fake_plugin(), knobs({"mode=flood-stderr", "flood_bytes=2097152"}));
    test_support::CaptureLog capture;
    ASSERT_TRUE(record->call(list_root()));
    // The notice need not be in the log yet when the reply arrives, so it is waited for before the
    // records are counted.
    ASSERT_TRUE(wait_until([&] { return capture.contains("further plugin output suppressed"); }));
    std::size_t bytes = 0, lines = 0;
    for (auto& r : capture.records())
        if (r.message.starts_with("fake plugin noise")) {
            bytes += r.message.size();
            ++lines;
            EXPECT_EQ(r.field("plugin"), "zorvik_fake_plugin");
        }
    // The cap is 1 MiB (1048576 bytes) of the 2 MiB sent. The last piece logged may run past it,
    // so the total is allowed to be up to 8 KiB over.
    EXPECT_GE(bytes, 1u << 20);
    EXPECT_LT(bytes, (1u << 20) + 8192);
    EXPECT_EQ(count_messages(capture, "further plugin output suppressed"), 1u);
    // The plugin still answers after the cap: its output is no longer logged but still read, as a
    // full pipe would block its next write.
    EXPECT_TRUE(record->call(proto::Op::Stat{"/data.bin"}));
}

TEST_F(PluginProcessTest, TimeoutKillsAndTheNextRequestStartsAnew) {
    auto options = quick_options();
    // Only Stat gets the short limit. The capability query and the List keep 10 s, so a slow start
    // cannot be mistaken for the stall.
    options.request_timeout = [](proto::OpKind kind) {
        return kind == proto::OpKind::Stat ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(10'000);
    };
    auto host = PluginHost::create(options);
    auto record = host->add_process(fake_plugin(), knobs({"mode=stall", "trigger=Stat", "once_file=" + once_file}));
    ASSERT_TRUE(record->call(list_root()));
    const pid_t first = record->pid();
    const std::string first_socket = record->socket_name();
    test_support::CaptureLog capture;
    // A Stat may be retried after a lost connection, but a time-out is not such a loss: the caller
    // gets the error, and the slot is left empty.
    auto reply = record->call(proto::Op::Stat{"/data.bin"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "plugin: plugin zorvik_fake_plugin did not respond in time");
    EXPECT_TRUE(capture.contains("plugin timed out; killing it"));
    EXPECT_FALSE(record->has_process());
    EXPECT_TRUE(gone(first));

    // The caller's own next request brings up the replacement, on a new socket; once_file keeps
    // that process from stalling too.
    ASSERT_TRUE(record->call(proto::Op::Stat{"/data.bin"}));
    EXPECT_NE(record->pid(), first);
    EXPECT_NE(record->socket_name(), first_socket);
}

TEST_F(PluginProcessTest, LostConnectionRestartsAndRetriesOnce) {
    struct Case {
        std::vector<std::string> knobs;
        const char* what;
    };
    const Case cases[] = {
        {{"mode=die", "trigger=List"}, "dies"},
        {{"mode=die-mid-reply", "trigger=List"}, "dies half-way through its reply"},
        {{"mode=wrong-id", "trigger=List"}, "answers with another request's id"},
    };
    for (const Case& c : cases) {
        // Both files must go before each row: a leftover once_file would keep the next plugin from
        // misbehaving, and old log lines would spoil the comparison.
        std::remove(once_file.c_str());
        std::remove(log_file.c_str());
        auto host = PluginHost::create(quick_options());
        auto extra = c.knobs;
        extra.push_back("once_file=" + once_file);
        auto record = host->add_process(fake_plugin(), knobs(extra));
        test_support::CaptureLog capture;
        auto reply = record->call(list_root());
        ASSERT_TRUE(reply) << c.what << ": " << reply.error().text();
        EXPECT_EQ(reply->kind(), proto::ReplyKind::Entries) << c.what;
        // A reply with the wrong id is handled like a lost connection, because requests and
        // replies no longer match up on that socket.
        EXPECT_TRUE(capture.contains("plugin connection lost mid-op; respawning and retrying")) << c.what;
        // The retry goes to a new process with a new id.
        EXPECT_EQ(lines_of(log_file), (std::vector<std::string>{"0 QueryCaps", "1 List", "0 QueryCaps", "2 List"}))
            << c.what;
    }
}

TEST_F(PluginProcessTest, RetryThatFailsAgain) {
    // Dies at every List: the retry fails as well and the new process stays.
    auto host = PluginHost::create(quick_options());
    auto record = host->add_process(fake_plugin(), knobs({"mode=die", "trigger=List"}));
    auto reply = record->call(list_root());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "plugin: plugin connection lost");
    // has_process tells whether the slot is filled, not whether the process is alive: this one has
    // already died at the repeated List.
    EXPECT_TRUE(record->has_process()) << "the second process stays in the slot";

    // Dies first, then never answers: the timed-out retry stops that process.
    auto options = quick_options();
    // The short limit is for List alone, so the start's capability query cannot run into it in
    // either process.
    options.request_timeout = [](proto::OpKind kind) {
        return kind == proto::OpKind::List ? std::chrono::milliseconds(300) : std::chrono::milliseconds(10'000);
    };
    auto host2 = PluginHost::create(options);
    auto staller = host2->add_process(host_test_plugin(), {"die_then_stall=" + once_file, "pid_file=" + pid_file});
    auto failed = staller->call(list_root());
    ASSERT_FALSE(failed);
    // The caller hears of the lost connection that began it all, not of the time-out that ended
    // the retry.
    EXPECT_EQ(failed.error().text(), "plugin: plugin connection lost");
    EXPECT_FALSE(staller->has_process());
    EXPECT_TRUE(gone(pid_from(pid_file)));
}

// The plugin may have made the folder before it died, so sending Mkdir again could carry it out
// twice. The host reports the loss and leaves the decision to the caller.
TEST_F(PluginProcessTest, ChangingRequestIsNotRetriedAfterALostConnection) {
    auto host = PluginHost::create(quick_options());
    auto record = host->add_process(fake_plugin(), knobs({"mode=die", "trigger=Mkdir", "once_file=" + once_file}));
    test_support::CaptureLog capture;
    auto reply = record->call(proto::Op::Mkdir{"/new"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), vfs::VfsErrorKind::Plugin);
    EXPECT_NE(reply.error().text().find("not retried"), std::string::npos) << reply.error().text();
    EXPECT_FALSE(capture.contains("plugin connection lost mid-op; respawning and retrying"));
    EXPECT_FALSE(record->has_process());
    EXPECT_EQ(lines_of(log_file), (std::vector<std::string>{"0 QueryCaps", "1 Mkdir"}));

    // The next request starts the plugin again.
    ASSERT_TRUE(record->call(proto::Op::Mkdir{"/new"}));
    // Request ids run on across processes, from 1 to 2, while each new process gets its capability
    // query as 0.
    EXPECT_EQ(lines_of(log_file), (std::vector<std::string>{"0 QueryCaps", "1 Mkdir", "0 QueryCaps", "2 Mkdir"}));
}

// A download (the plugin writes a local file a new process writes anew)
// is retried; a stream read, which a new process cannot continue, is not,
// and its failure does not claim that something may have been done.
TEST_F(PluginProcessTest, ReadingRequestsLostHalfWay) {
    {
        std::remove(once_file.c_str());
        std::remove(log_file.c_str());
        auto host = PluginHost::create(quick_options());
        auto record = host->add_process(fake_plugin(), knobs({"mode=die", "trigger=DownloadLocal", "once_file=" + once_file}));
        // The log below shows the request twice, under ids 1 and 2: the second process did the
        // download from its beginning.
        auto reply = record->call(proto::Op::DownloadLocal{"/docs/a.txt", dir.sub("out"), 0, 3});
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_EQ(lines_of(log_file),
                  (std::vector<std::string>{"0 QueryCaps", "1 DownloadLocal", "0 QueryCaps", "2 DownloadLocal"}));
    }
    {
        std::remove(once_file.c_str());
        std::remove(log_file.c_str());
        auto host = PluginHost::create(quick_options());
        auto record = host->add_process(fake_plugin(), knobs({"mode=die", "trigger=ReadStreamNext", "once_file=" + once_file}));
        // No stream was opened before; the plugin dies on receiving the request, so the handle 7
        // need not exist.
        auto reply = record->call(proto::Op::ReadStreamNext{7});
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().text(), "plugin: plugin connection lost during ReadStreamNext; nothing was changed");
    }
}

// A request the plugin dies of on its retry too is not sent into a new
// process again at once: the same answer would kill it again.
TEST_F(PluginProcessTest, ARequestThatKillsThePluginTwiceIsNotSentAgain) {
    auto host = PluginHost::create(quick_options());
    auto record = host->add_process(fake_plugin(), knobs({"mode=die", "trigger=List"}));
    auto first = record->call(list_root());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), "plugin: plugin connection lost");
    // Four lines by now: a capability query and a List for each of the two processes. The refused
    // repeat must leave it at four.
    const auto sent = lines_of(log_file).size();
    auto again = record->call(list_root());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "plugin: plugin connection lost: the plugin stopped twice on this List");
    EXPECT_EQ(lines_of(log_file).size(), sent) << "nothing more was sent";
    // Another request goes to a new process.
    auto other = record->call(proto::Op::Stat{"/docs"});
    EXPECT_TRUE(other) << other.error().text();
}

// An answer over the message limit fails with that reason, at once.
TEST_F(PluginProcessTest, AnAnswerOverTheMessageLimitSaysSo) {
    auto host = PluginHost::create(quick_options());
    auto record = host->add_process(host_test_plugin(), {"start_log=" + dir.sub("starts")});
    // The path asks the test plugin for a listing so long that its encoded form exceeds the limit.
    auto reply = record->call(proto::Op::List{"/long-names/20000"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "plugin: the plugin's answer to List is larger than the 64 MiB message limit");
    // List is retryable, but a new process would give the same oversized answer, so one start is
    // all there may be.
    EXPECT_EQ(lines_of(dir.sub("starts")).size(), 1u) << "not retried";
}

TEST_F(PluginProcessTest, ChangingRequestToAPluginThatDiedWhileIdleGoesToANewProcess) {
    auto host = PluginHost::create(quick_options());
    auto record = host->add_process(fake_plugin(), knobs());
    ASSERT_TRUE(record->call(list_root()));
    // Dies between requests: the next request cannot even be written, so
    // nothing was carried out and it goes to a new process.
    ASSERT_EQ(::kill(record->pid(), SIGKILL), 0);
    // A killed child stays in the process table until it is reaped, so asking for its id would
    // still succeed. Its descriptors are closed by then, and the entry under /proc vanishes with
    // them; from that moment the host's next write fails.
    ASSERT_TRUE(wait_until([&] { return ::access(fmt::format("/proc/{}/fd/0", record->pid()).c_str(), F_OK) != 0; }));
    auto reply = record->call(proto::Op::Mkdir{"/made"});
    ASSERT_TRUE(reply) << reply.error().text();
    // The Mkdir carries id 3: List had 1, and 2 went to the attempt that could not be written. A
    // changing request may be sent again here because no plugin ever received it.
    EXPECT_EQ(lines_of(log_file), (std::vector<std::string>{"0 QueryCaps", "1 List", "0 QueryCaps", "3 Mkdir"}));
}

TEST_F(PluginProcessTest, OnlyTheStartedChildMayConnect) {
    auto host = PluginHost::create(quick_options());
    // The delayed greeting stretches the start, which leaves the intruder time to find the socket
    // and connect.
    auto record = host->add_process(fake_plugin(), knobs({"hello_delay_ms=700"}));
    test_support::CaptureLog capture;
    std::atomic<bool> intruder_refused{false};
    // The socket name appears only once the start is under way, and the listener may come a little
    // later, so both steps are polled. Abstract sockets have no file permissions, so the host has
    // to check who connects. The intruder is a thread of the host's own process, and even that is
    // refused.
    std::thread intruder([&] {
        ASSERT_TRUE(wait_until([&] { return !record->socket_name().empty(); }));
        const std::string name = record->socket_name();
        base::UniqueFd fd;
        ASSERT_TRUE(wait_until([&] {
            auto connected = base::connect_abstract(name);
            if (connected) fd = std::move(*connected);
            return connected.has_value();
        }));
        char byte;
        // The host closes our connection without sending anything.
        intruder_refused = ::recv(fd.get(), &byte, 1, 0) == 0;
    });
    auto reply = record->call(list_root());
    // Joined before the flag is read and before the locals the thread refers to go away.
    intruder.join();
    EXPECT_TRUE(intruder_refused);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_TRUE(capture.contains("refused a plugin connection from a process we did not start"));
    // The refused connection did not use up the start: the record ends up with the real child.
    EXPECT_EQ(record->pid(), pid_from(pid_file));
}

TEST_F(PluginProcessTest, IdleReapingWithAnInjectedClock) {
    auto options = quick_options();
    // The options are copied into the host, so the time is shared through a pointer, and it is
    // atomic since other threads may read it. It stands still unless advance is called, so real
    // time spent in the test does not count as idle.
    auto now = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
    options.clock = [now] { return Clock::time_point(Clock::duration(now->load())); };
    auto advance = [now](std::chrono::milliseconds d) {
        now->fetch_add(std::chrono::duration_cast<Clock::duration>(d).count());
    };
    auto host = PluginHost::create(options);
    auto used = host->add_process(fake_plugin(), knobs());
    auto never_started = host->add_process(fake_plugin(), {});
    host->add_process(fake_plugin(), {});  // dropped at once: a dead entry
    // A dropped record still counts until the next idle pass clears it out.
    EXPECT_EQ(host->entry_count(), 3u);

    ASSERT_TRUE(used->call(list_root()));
    const pid_t first = used->pid();
    const std::string first_socket = used->socket_name();
    // One millisecond short of the 60 s limit: nothing is reaped yet.
    advance(59'999ms);
    EXPECT_EQ(host->reap_idle(), 0u);
    EXPECT_EQ(host->entry_count(), 2u) << "the idle pass removes dead entries";
    EXPECT_TRUE(used->has_process());

    // Exactly 60,000 ms since the last reply, which is enough: the limit itself counts as idle.
    advance(1ms);
    test_support::CaptureLog capture;
    EXPECT_EQ(host->reap_idle(), 1u);
    EXPECT_TRUE(capture.contains("reaping idle plugin"));
    EXPECT_FALSE(used->has_process());
    EXPECT_TRUE(gone(first));
    EXPECT_FALSE(never_started->has_process());
    EXPECT_TRUE(never_started->socket_name().empty());

    // Reaping is not shutting down: the next request starts a new process.
    ASSERT_TRUE(used->call(list_root()));
    EXPECT_NE(used->socket_name(), first_socket);
    // The idle time counts from the last reply.
    advance(30s);
    ASSERT_TRUE(used->call(list_root()));
    // By now 89 s have passed since the restart but only 59 s since the last reply, so the plugin
    // stays.
    advance(59s);
    EXPECT_EQ(host->reap_idle(), 0u);
}

TEST_F(PluginProcessTest, ShutdownAtExitStopsEveryPlugin) {
    auto host = PluginHost::create(quick_options());
    auto a = host->add_process(fake_plugin(), {"pid_file=" + dir.sub("a.pid")});
    auto b = host->add_process(fake_plugin(), {"pid_file=" + dir.sub("b.pid")});
    ASSERT_TRUE(a->call(list_root()));
    ASSERT_TRUE(b->call(list_root()));
    const pid_t pa = a->pid(), pb = b->pid();

    const auto started = Clock::now();
    // The test still holds both records, so it is the host's end that stops the processes, not the
    // dropping of the handles.
    host.reset();
    EXPECT_LT(Clock::now() - started, 2s);
    // With a limit of 0 ms the check is made once, so both children must be dead and reaped by the
    // time the host is gone.
    EXPECT_TRUE(gone(pa, 0ms));
    EXPECT_TRUE(gone(pb, 0ms));
    // A record that outlives its host stays usable but refuses to start anything.
    auto after = a->call(list_root());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text(), "plugin: plugin host is shutting down");
}

TEST_F(PluginProcessTest, WedgedPluginIsKilledAtShutdown) {
    auto host = PluginHost::create(quick_options());
    auto record = host->add_process(fake_plugin(), knobs({"mode=stall", "trigger=Stat"}));
    ASSERT_TRUE(record->call(list_root()));
    vfs::VfsResult<proto::Reply> stuck;
    std::thread request([&] { stuck = record->call(proto::Op::Stat{"/data.bin"}); });
    // Three lines (QueryCaps, List, Stat) mean that the Stat has reached the plugin, so the
    // shutdown meets a request in progress.
    ASSERT_TRUE(wait_until([&] { return lines_of(log_file).size() == 3; }));
    test_support::CaptureLog capture;
    const auto started = Clock::now();
    host.reset();
    request.join();
    // Far below the 10 s request limit: the shutdown must not wait for the stuck request to time
    // out.
    EXPECT_LT(Clock::now() - started, 3s);
    EXPECT_TRUE(capture.contains("killing wedged plugin at shutdown"));
    // Read only after the join, since the other thread writes it. The waiting caller gets the
    // shutdown as the reason and no retry is made.
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().text(), "plugin: plugin host is shutting down");
    EXPECT_TRUE(gone(pid_from(pid_file)));
}

TEST_F(PluginProcessTest, DroppingTheLastHandleNeverWaitsForThePlugin) {
    auto options = quick_options();
    options.stop_grace = 400ms;
    // Created without a host, so the test holds the only handle and resetting it begins the stop.
    auto record = PluginProcess::create(host_test_plugin(), {"ignore_close=1", "pid_file=" + pid_file}, options);
    ASSERT_TRUE(record->call(list_root()));
    const pid_t pid = record->pid();
    const auto started = Clock::now();
    record.reset();
    // Well under the 400 ms grace period, which shows that the waiting is done in the background.
    EXPECT_LT(Clock::now() - started, 100ms);
    EXPECT_FALSE(gone(pid, 100ms)) << "it ignores the closed socket, so it is killed only after the grace period";
    // The stop has to be finished before the process is checked with a zero limit, and before the
    // test's folder goes away.
    EXPECT_TRUE(wait_for_background_stops(3s));
    EXPECT_TRUE(gone(pid, 0ms));
}

// The same stop is timed twice: a plugin that exits when its socket closes must be done before the
// 500 ms grace period ends, a stubborn one cannot be done sooner.
TEST(StopPlugin, ExitingPluginIsReapedAtOnceAndAStubbornOneKilled) {
    TempFolder dir;
    auto options = quick_options();
    for (bool stubborn : {false, true}) {
        auto record = PluginProcess::create(
            host_test_plugin(), {stubborn ? "ignore_close=1" : "x=y", "pid_file=" + dir.sub("pid")}, options);
        ASSERT_TRUE(record->call(list_root()));
        const pid_t pid = record->pid();
        const auto started = Clock::now();
        record.reset();
        ASSERT_TRUE(wait_for_background_stops(3s));
        const auto took = Clock::now() - started;
        EXPECT_TRUE(gone(pid, 0ms));
        if (stubborn)
            EXPECT_GE(took, options.stop_grace);
        else
            EXPECT_LT(took, options.stop_grace);
        std::remove(dir.sub("pid").c_str());
    }
}

TEST(RequestHelpers, TimeoutTableRetryableKindsAndTruncation) {
    using K = proto::OpKind;
    const std::pair<K, int> table[] = {
        {K::List, 120},           {K::Mkdir, 3600},         {K::Rename, 3600},      {K::Remove, 3600},
        {K::Trash, 3600},         {K::Read, 3600},          {K::Write, 3600},       {K::QueryCaps, 120},
        {K::Render, 3600},        {K::ReadRange, 120},      {K::WriteChunk, 3600},  {K::Pack, 3600},
        {K::Unlock, 120},         {K::Stat, 120},           {K::OpenReadStream, 3600}, {K::ReadStreamNext, 120},
        {K::CloseReadStream, 120}, {K::UploadLocal, 3600},  {K::DownloadLocal, 3600}, {K::StatTree, 120},
        {K::AddLocal, 3600},
    };
    // Requests that may move much data or run long get an hour, the others two minutes.
    // ReadStreamNext is among the latter although opening the stream is not.
    for (auto [kind, secs] : table) EXPECT_EQ(request_timeout_for(kind).count(), secs) << proto::op_kind_name(kind);

    std::vector<K> retryable;
    // Walking every kind by number gives the result in numeric order and makes a newly added
    // retryable kind fail here until it is listed.
    for (std::uint16_t k = 0; k <= proto::kMaxOpKind; ++k)
        if (request_is_retryable(static_cast<K>(k))) retryable.push_back(static_cast<K>(k));
    EXPECT_EQ(retryable, (std::vector<K>{K::List, K::Read, K::QueryCaps, K::ReadRange, K::Stat, K::OpenReadStream,
                                         K::DownloadLocal, K::StatTree}));
    // The two lists share no kind, but they do not cover all: Render, Unlock, ReadStreamNext and
    // CloseReadStream are neither retried nor counted as changing data.
    std::vector<K> changing;
    for (std::uint16_t k = 0; k <= proto::kMaxOpKind; ++k)
        if (request_changes_data(static_cast<K>(k))) changing.push_back(static_cast<K>(k));
    EXPECT_EQ(changing, (std::vector<K>{K::Mkdir, K::Rename, K::Remove, K::Trash, K::Write, K::WriteChunk, K::Pack,
                                        K::UploadLocal, K::AddLocal}));

    const std::string ellipsis = "\xE2\x80\xA6";
    // Exactly at the limit nothing is cut. The limit is in bytes and does not include the
    // ellipsis, so a shortened text can reach 256 + 3 = 259 bytes.
    EXPECT_EQ(truncate_with_ellipsis(std::string(256, 'a'), 256), std::string(256, 'a'));
    EXPECT_EQ(truncate_with_ellipsis(std::string(300, 'a'), 256), std::string(256, 'a') + ellipsis);
    // Byte 256 inside a two-byte character: cut before it.
    std::string two = std::string(255, 'a') + "\xC3\xA9" + "zz";
    // The two-byte character fills bytes 255 and 256, counted from 0. Keeping 256 bytes would
    // leave its first half behind, so 255 are kept.
    EXPECT_EQ(truncate_with_ellipsis(two, 256), std::string(255, 'a') + ellipsis);
}

// The archive plugins a single request starts map neither the shared C++
// runtime nor fmt nor an allocator library: each would cost every such
// request its loading, and a library used anew that fmt compiled into the
// program does not cover would bring them back without a word.
TEST(PluginPrograms, ArchivePluginsStartWithoutSharedCppLibraries) {
    // A missing tool fails the test instead of skipping it, so the check cannot silently drop out.
    if (!test_support::have_tool("readelf")) GTEST_FAIL() << "readelf (binutils) is not installed";
    for (const char* plugin : {"plugins/zipvane", "plugins/sevenvane"}) {
        SCOPED_TRACE(plugin);
        const std::string path = test_support::program_path(plugin);
        auto r = base::run_capture({"readelf", "-dW", path});
        ASSERT_TRUE(r && r->status.success()) << (r ? r->err : "readelf did not run");
        // Shows that readelf listed libraries at all; on an empty listing the searches below would
        // find nothing and pass.
        ASSERT_NE(r->out.find("(NEEDED)"), std::string::npos) << r->out;
        // readelf prints each library name in square brackets, so the leading bracket ties the
        // match to the start of the name, whatever version follows.
        for (const char* shared : {"libstdc++", "libgcc_s", "libfmt", "libmimalloc"})
            EXPECT_EQ(r->out.find(std::string("[") + shared), std::string::npos) << shared << " in\n" << r->out;
    }
}

}  // namespace
}  // namespace zorvik::plugin_host
