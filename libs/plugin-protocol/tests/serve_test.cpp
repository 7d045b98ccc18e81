// The request loop, the handler defaults, the plugin program's start-up and
// exits, and the fake plugin program's scenarios.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "zorvik/base/process.hpp"
#include "zorvik/plugin_protocol/manifest.hpp"
#include "zorvik/plugin_protocol/packer.hpp"
#include "zorvik/plugin_protocol/runtime.hpp"
#include "zorvik/test_support/test_support.hpp"
#include "zorvik/base/unix_socket.hpp"

namespace zorvik::plugin_protocol {
namespace {

using PM = PluginMessage;

// A host-side listening socket in the abstract namespace.
class Listener {
public:
    // The process id and the counter keep names distinct between test programs running at once and
    // between listeners in one program. A failed listen is recorded with EXPECT, as ASSERT cannot
    // be used in a constructor, and leaves `fd_` empty.
    Listener() {
        static std::atomic<int> counter{0};
        name_ = fmt::format("zv-plugin-test-{}-{}", ::getpid(), counter++);
        auto fd = base::listen_abstract(name_, 4);
        EXPECT_TRUE(fd) << fd.error();
        if (fd) fd_ = std::move(*fd);
    }
    const std::string& name() const { return name_; }
    // Waits no longer than `timeout`, so a plugin that never connects cannot hang the test.
    // Callers check valid() on the result.
    base::UniqueFd accept_for(std::chrono::milliseconds timeout) { return base::accept_within(fd_.get(), timeout); }

private:
    std::string name_;
    base::UniqueFd fd_;
};

// read_message has three outcomes: an error, a clean end of the stream (an empty optional) and a
// message. Only the last passes here; the others record a failure and return a default message, so
// the caller carries on without dereferencing nothing. Tests that expect an end or an error call
// read_message directly.
PM read_one(int fd) {
    auto m = read_message(fd);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
    EXPECT_TRUE(m && m->has_value());
    return m && *m ? **m : PM{};
}

// Sends one request and takes the very next message as its answer, checking that the id comes
// back. It does not fit requests that send Progress first, or a plugin that answers with another
// id; those tests write and read by hand.
Reply call(int fd, std::uint64_t id, Op op) {
    EXPECT_TRUE(write_message(fd, PM::Request{id, std::move(op)}));
    auto m = read_one(fd);
    auto* r = m.get_if<PM::Response>();
    EXPECT_NE(r, nullptr);
    if (!r) return {};
    EXPECT_EQ(r->request_id, id);
    return r->reply;
}

// A small plugin with one file "/f" holding "0123456789".
class TestPlugin : public VfsPlugin {
public:
    // Any path but "/missing" lists the same single entry. Mode 0100644 is a regular file with
    // rw-r--r-- permissions.
    PluginResult<std::vector<WireEntry>> list(const std::string& path) override {
        if (path == "/missing") return std::unexpected(PluginError{PluginErrorKind::NotFound, "no such folder"});
        return std::vector<WireEntry>{WireEntry{.name = "f", .size = 10, .mode = 0100644}};
    }
    // Throws on purpose, to show that the loop turns an exception into an Other error carrying its
    // text instead of ending.
    PluginResult<void> mkdir(const std::string&) override { throw std::runtime_error("mkdir exploded"); }
    PluginResult<void> rename(const std::string&, const std::string&) override { return {}; }
    PluginResult<void> remove(const std::string&, bool) override { return {}; }
    PluginResult<std::string> read(const std::string& path, std::uint64_t cap) override {
        // Kept so that a test can see which cap the default read_range asks for. The cap itself is
        // not enforced here.
        last_cap = cap;
        // More than a message can carry.
        if (path == "/huge") return std::string(kMaxMessageWords * 8 + 1, 'h');
        if (path != "/f") return std::unexpected(PluginError{PluginErrorKind::NotFound, path});
        return std::string("0123456789");
    }
    PluginResult<void> write(const std::string&, std::string) override { return {}; }
    PluginResult<WireEntry> stat(const std::string& path) override { return WireEntry{.name = path}; }
    // Writes no archive; it only ticks once per entry, which is enough to see Progress messages
    // leave through the sink.
    PluginResult<void> pack(Op::Pack request, const ProgressSink& sink) override {
        auto progress = make_pack_progress(sink, request.progress);
        for (const auto& e : request.entries) progress.tick(e.archive_name);
        return {};
    }
    // Has no lock: it is read only by the test that calls the plugin directly, without a serving
    // thread.
    std::uint64_t last_cap = 0;
};

TEST(Serve, GreetsAnswersInOrderAndEndsWithTheHost) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    TestPlugin plugin;
    // Starts as an error, so the success checked at the end can only have come from serve()
    // returning.
    ProtocolResult<void> result = std::unexpected(ProtocolError::decode("not run"));
    std::thread loop([&] { result = serve(sv[1], "test", plugin); });
    int host = sv[0];

    EXPECT_EQ(read_one(host), PM(PM::Hello{1, "test"}));
    // Hello, Progress and Response from the host get no answer.
    ASSERT_TRUE(write_message(host, PM::Hello{1, "host"}));
    ASSERT_TRUE(write_message(host, PM::Progress{1, 1, "x"}));
    ASSERT_TRUE(write_message(host, PM::Response{1, Reply::Ok{}}));
    // Two requests back to back: two responses in order.
    ASSERT_TRUE(write_message(host, PM::Request{5, Op::List{"/"}}));
    ASSERT_TRUE(write_message(host, PM::Request{6, Op::Stat{"/f"}}));
    // Messages keep their order on the socket, so an answer to any of the three ignored messages
    // would turn up here in place of the response to request 5.
    auto first_message = read_one(host);
    auto first = first_message.get_if<PM::Response>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->request_id, 5u);
    EXPECT_EQ(first->reply.kind(), ReplyKind::Entries);
    auto second = read_one(host);
    EXPECT_EQ(second, PM(PM::Response{6, Reply::Entry{WireEntry{.name = "/f"}}}));

    // A reply too large for a message is answered with the reason, and the
    // loop goes on.
    auto huge = call(host, 7, Op::Read{"/huge", std::numeric_limits<std::uint64_t>::max()});
    const auto* refused = huge.get_if<Reply::Error>();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->kind, PluginErrorKind::TooLarge);
    // Only the start is compared, because size details follow it.
    EXPECT_TRUE(refused->message.starts_with("the reply is too large to send (message too large: ")) << refused->message;

    struct Row {
        Op op;
        Reply reply;
    };
    // Builds the reply expected from a handler the plugin does not provide; only the text differs
    // from row to row.
    auto unsupported = [](const char* text) { return Reply::Error{PluginErrorKind::Unsupported, text}; };
    // Most rows reach handlers that TestPlugin leaves to its base class. Closing an unknown stream
    // is Ok and not an error, so a host may close without tracking whether the stream still
    // exists. ReadRange is not overridden either: offset 3 and length 4 of "0123456789" give
    // "3456", cut from the plugin's own read().
    const Row rows[] = {
        {Op::QueryCaps{}, Reply::Caps{}},
        {Op::List{"/missing"}, Reply::Error{PluginErrorKind::NotFound, "no such folder"}},
        {Op::Mkdir{"/boom"}, Reply::Error{PluginErrorKind::Other, "mkdir exploded"}},
        {Op::Rename{"/a", "/b"}, Reply::Ok{}},
        {Op::Trash{"/f"}, unsupported("trash not supported")},
        {Op::Render{"i", 1, "o", 2}, unsupported("this is a VFS plugin and does not render")},
        {Op::WriteChunk{"/f", 0, "x"}, unsupported("write_chunk not supported")},
        {Op::Unlock{"pw"}, unsupported("unlock not supported")},
        {Op::OpenReadStream{"/f"}, unsupported("read stream not supported")},
        {Op::ReadStreamNext{3}, unsupported("read stream not supported")},
        {Op::CloseReadStream{12345}, Reply::Ok{}},
        {Op::UploadLocal{"/l", "/r", 0, 1}, unsupported("local transfer not supported")},
        {Op::DownloadLocal{"/r", "/l", 0, 1}, unsupported("local transfer not supported")},
        {Op::StatTree{"/"}, unsupported("stat_tree not supported")},
        {Op::AddLocal{{}, false}, unsupported("add_local not supported")},
        {Op::ReadRange{"/f", 3, 4}, Reply::Bytes{"3456"}},
    };
    // Each request gets a fresh id, so a late or repeated answer would fail the id check in
    // call().
    std::uint64_t id = 100;
    for (const auto& row : rows) {
        SCOPED_TRACE(op_kind_name(row.op.kind()));
        EXPECT_EQ(call(host, id++, row.op), row.reply);
    }

    // Pack with progress: one Progress for the first item, then the Response.
    ASSERT_TRUE(write_message(
        host, PM::Request{200, Op::Pack{.destination = "/o.zip", .entries = {{"/a", "a"}, {"/b", "b"}}, .progress = true}}));
    // Two entries give a single Progress, because the tick for "b" comes right after "a" and falls
    // within the 100 ms throttle. Both messages carry the request's id, 200.
    EXPECT_EQ(read_one(host), PM(PM::Progress{200, 1, "a"}));
    EXPECT_EQ(read_one(host), PM(PM::Response{200, Reply::Ok{}}));

    ::close(host);
    // The loop ends only when the host's end closes, so the close has to come before the join.
    // serve() does not close its own descriptor; the test does that once the thread is done.
    loop.join();
    EXPECT_TRUE(result.has_value());
    ::close(sv[1]);
}

TEST(Serve, HostClosingInsideAMessageIsAnError) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    TestPlugin plugin;
    ProtocolResult<void> result;
    std::thread loop([&] { result = serve(sv[1], "test", plugin); });
    // Takes the Hello off the socket first. On Linux, closing a Unix socket that still holds
    // unread data can give the peer a connection reset instead of an end of stream.
    read_one(sv[0]);
    auto bytes = encode_message(PM::Request{1, Op::List{"/"}});
    // Sends the first 12 bytes of a valid request and then closes, so the loop meets the end with
    // a message begun. That is an error, unlike a close between messages.
    ASSERT_TRUE(socket_send_all(sv[0], std::string_view(bytes).substr(0, 12)));
    ::close(sv[0]);
    loop.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ProtocolError::Kind::UnexpectedEof);
    ::close(sv[1]);
}

TEST(VfsPluginDefaults, ReadRangeSlicesTheWholeRead) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Row {
        std::uint64_t offset, length;
        std::string want;
    };
    // A range is clipped to the data, and one that starts at or beyond the end is empty, not an
    // error. The row {4, kMax} guards against overflow: in 64 bits 4 + kMax wraps to 3, so an end
    // computed by plain addition would lie before the start.
    const Row rows[] = {
        {0, 10, "0123456789"}, {2, 3, "234"},   {8, 100, "89"}, {10, 1, ""},
        {500, 5, ""},          {0, kMax, "0123456789"},         {4, kMax, "456789"},
    };
    TestPlugin plugin;
    for (const auto& r : rows) {
        auto got = plugin.read_range("/f", r.offset, r.length);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, r.want) << r.offset << "+" << r.length;
        // Whatever the range, the default reads the file without a limit and slices afterwards.
        EXPECT_EQ(plugin.last_cap, kMax);
    }
    auto missing = plugin.read_range("/nope", 0, 1);
    ASSERT_FALSE(missing.has_value());
    // A failure of read() passes through with its kind.
    EXPECT_EQ(missing.error().kind, PluginErrorKind::NotFound);
}

// ------------------------------------------------------------ program entry

PluginProgram test_program(PluginProgramKind kind) {
    // The same program for each kind, so differences between the tests come from `kind` and the
    // arguments alone. prepare ignores its arguments and opens no archive, which is why made-up
    // archive paths work.
    return PluginProgram{
        .kind = kind,
        .plugin_id = "test",
        .usage = "usage: testvane <socket> <archive>",
        .write_manifest = [] { write_manifest("id = \"test\"\n"); },
        .prepare = [](const std::vector<std::string>&) -> std::unique_ptr<VfsPlugin> {
            return std::make_unique<TestPlugin>();
        },
    };
}

// run_plugin_program ends its process with an exit status, so it runs in a child whose status and
// stderr the test can examine.
test_support::ChildResult run_program(PluginProgramKind kind, std::vector<std::string> args) {
    return test_support::run_in_child([&]() -> int {
        std::vector<std::string> all = {"testvane"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // These pointers refer into the strings of `all`, which must not grow or change from here
        // on.
        for (auto& a : all) argv.push_back(a.data());
        // argv ends with a null pointer, as for main(), and the count passed below leaves it out.
        argv.push_back(nullptr);
        run_plugin_program(static_cast<int>(all.size()), argv.data(), test_program(kind));
    });
}

TEST(PluginProgram, UsageAndConnectFailures) {
    // A packer without its archive argument: usage, before any connect.
    auto usage = run_program(PluginProgramKind::Packer, {"zv-plugin-nobody-listens"});
    EXPECT_TRUE(usage.exited);
    EXPECT_EQ(usage.code, 101);
    EXPECT_EQ(usage.err, "usage: testvane <socket> <archive>\n");

    auto packer = run_program(PluginProgramKind::Packer, {"zv-plugin-nobody-listens", "/a.zip"});
    EXPECT_EQ(packer.code, 101);
    // A packer's text says "connect to host", while the other kinds say "connect to host socket".
    // Error 111 is what Linux gives when no socket listens on the abstract name.
    EXPECT_EQ(packer.err, "connect to host: Connection refused (os error 111)\n");

    auto network = run_program(PluginProgramKind::Network, {"zv-plugin-nobody-listens"});
    EXPECT_EQ(network.code, 101);
    EXPECT_EQ(network.err, "connect to host socket: Connection refused (os error 111)\n");

    // A Unix socket address has 108 bytes for its path, and an abstract name spends the first on a
    // NUL. At most 107 characters fit, so 108 is one too many.
    auto too_long = run_program(PluginProgramKind::Renderer, {std::string(108, 'n')});
    EXPECT_EQ(too_long.code, 101);
    EXPECT_TRUE(too_long.err.starts_with("connect to host socket: ")) << too_long.err;

    auto bad_utf8 = run_program(PluginProgramKind::Network, {"zv-x", "\xff"});
    EXPECT_EQ(bad_utf8.code, 101);
}

TEST(PluginProgram, ExitStatusFollowsHowTheHostEnds) {
    for (bool mid_message : {false, true}) {
        SCOPED_TRACE(mid_message ? "closed inside a message" : "closed between requests");
        Listener listener;
        // The host side needs its own thread, because run_program below returns only after the
        // child has ended.
        std::thread host([&] {
            auto conn = listener.accept_for(std::chrono::seconds(10));
            ASSERT_TRUE(conn.valid());
            EXPECT_EQ(read_one(conn.get()), PM(PM::Hello{1, "test"}));
            // A full exchange comes first, so both rounds end a loop that was already serving.
            EXPECT_EQ(call(conn.get(), 0, Op::QueryCaps{}), Reply(Reply::Caps{}));
            if (mid_message) {
                // The connection closes when `conn` leaves scope at the end of this lambda. In
                // this round 20 bytes of a request go out before that, so the child sees a message
                // cut short; in the other round it sees a plain end.
                auto bytes = encode_message(PM::Request{1, Op::List{"/"}});
                (void)socket_send_all(conn.get(), std::string_view(bytes).substr(0, 20));
            }
        });
        auto child = run_program(PluginProgramKind::Packer, {listener.name(), "/some/archive.zip"});
        // The thread uses `listener` by reference, so it has to finish before this round's
        // listener is destroyed.
        host.join();
        EXPECT_TRUE(child.exited);
        if (mid_message) {
            EXPECT_EQ(child.code, 101);
            EXPECT_TRUE(child.err.starts_with("serve: ")) << child.err;
        } else {
            EXPECT_EQ(child.code, 0) << child.err;
            // A host that simply leaves is the normal end: status 0 and nothing on stderr.
            EXPECT_EQ(child.err, "");
        }
    }
}

// ------------------------------------------------------------ fake plugin

std::string fake_plugin_path() {
    const char* p = std::getenv("ZORVIK_FAKE_PLUGIN");
    EXPECT_NE(p, nullptr) << "ZORVIK_FAKE_PLUGIN is not set";
    // A std::string must not be built from a null pointer, so an unset variable gives an empty
    // path after the failure is recorded.
    return p ? p : "";
}

// One run of the fake plugin with the host's end of its connection. The order of the members
// matters: the listener is set up before the constructor body spawns the child, so the name can be
// connected to from the start. Destruction goes the other way and closes the connection before the
// child object and the listener go.
struct FakeRun {
    Listener listener;
    base::Child child;
    base::UniqueFd conn;

    // The knobs follow the socket name and archive path as further arguments. stderr is discarded
    // unless a test asks for a pipe, which it must then drain.
    explicit FakeRun(std::vector<std::string> knobs, base::Stdio err = base::Stdio::Null) {
        base::SpawnOptions o;
        o.argv = {fake_plugin_path(), listener.name(), "/archive.fake"};
        o.argv.insert(o.argv.end(), knobs.begin(), knobs.end());
        o.stderr_mode = err;
        auto c = base::spawn(o);
        EXPECT_TRUE(c.has_value()) << fake_plugin_path();
        if (c) child = std::move(*c);
    }
    // Separate from the constructor, since one scenario expects no connection and another accepts
    // on a different thread.
    bool connect(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        conn = listener.accept_for(timeout);
        return conn.valid();
    }
};

TEST(FakePlugin, ServesItsTree) {
    FakeRun run({});
    ASSERT_TRUE(run.connect());
    int fd = run.conn.get();
    EXPECT_EQ(read_one(fd), PM(PM::Hello{1, "fake"}));
    auto caps = call(fd, 0, Op::QueryCaps{});
    ASSERT_NE(caps.get_if<Reply::Caps>(), nullptr);
    EXPECT_TRUE(caps.get_if<Reply::Caps>()->caps.can_read_stream);
    auto list = call(fd, 1, Op::List{"/"});
    ASSERT_NE(list.get_if<Reply::Entries>(), nullptr);
    EXPECT_EQ(list.get_if<Reply::Entries>()->entries.size(), 3u);
    EXPECT_EQ(call(fd, 2, Op::Read{"/docs/readme.txt", 1000}), Reply(Reply::Bytes{"hello from the fake plugin\n"}));
    // A file larger than the cap is refused whole, not cut to 10 bytes.
    EXPECT_EQ(call(fd, 3, Op::Read{"/data.bin", 10}).get_if<Reply::Error>()->kind, PluginErrorKind::TooLarge);
    EXPECT_EQ(call(fd, 4, Op::OpenReadStream{"/data.bin"}), Reply(Reply::StreamId{1}));
    EXPECT_EQ(call(fd, 5, Op::ReadStreamNext{1}).get_if<Reply::Bytes>()->data.size(), 100u);
    // 27 is the length of the readme text with its newline; the other 1024 bytes are the rest of
    // the tree, 1051 in all.
    EXPECT_EQ(call(fd, 6, Op::StatTree{"/"}), Reply(Reply::TreeStats{TreeStats{1024 + 27, 3}}));
    // Closing the connection is what lets the child finish, so it has to come before the wait.
    run.conn.reset();
    auto status = run.child.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success());
}

TEST(FakePlugin, Scenarios) {
    {
        FakeRun run({"mode=wrong-version"});
        ASSERT_TRUE(run.connect());
        // The other runs greet with version 1; this one announces 2.
        EXPECT_EQ(read_one(run.conn.get()), PM(PM::Hello{2, "fake"}));
    }
    {
        FakeRun run({"mode=wrong-id"});
        ASSERT_TRUE(run.connect());
        int fd = run.conn.get();
        read_one(fd);
        EXPECT_EQ(call(fd, 0, Op::QueryCaps{}).kind(), ReplyKind::Caps);  // not the trigger
        // Written by hand because call() would fail on the altered id: request 1 is answered as
        // 1001.
        ASSERT_TRUE(write_message(fd, PM::Request{1, Op::List{"/"}}));
        auto m = read_one(fd);
        ASSERT_NE(m.get_if<PM::Response>(), nullptr);
        EXPECT_EQ(m.get_if<PM::Response>()->request_id, 1001u);
    }
    {
        FakeRun run({"mode=caps-error"});
        ASSERT_TRUE(run.connect());
        read_one(run.conn.get());
        EXPECT_EQ(call(run.conn.get(), 0, Op::QueryCaps{}),
                  Reply(Reply::Error{PluginErrorKind::Other, "capabilities unavailable"}));
    }
    {
        FakeRun run({"mode=refuse-password"});
        ASSERT_TRUE(run.connect());
        read_one(run.conn.get());
        EXPECT_EQ(call(run.conn.get(), 1, Op::Unlock{"anything"}),
                  Reply(Reply::Error{PluginErrorKind::WrongPassword, "wrong password"}));
    }
    {
        FakeRun run({"password=open sesame"});
        ASSERT_TRUE(run.connect());
        int fd = run.conn.get();
        read_one(fd);
        // Before the unlock a listing fails with PasswordRequired, which differs from the
        // WrongPassword given for a bad attempt. A bad attempt does not block the right password
        // afterwards.
        EXPECT_EQ(call(fd, 1, Op::List{"/"}).get_if<Reply::Error>()->kind, PluginErrorKind::PasswordRequired);
        EXPECT_EQ(call(fd, 2, Op::Unlock{"nope"}).get_if<Reply::Error>()->kind, PluginErrorKind::WrongPassword);
        EXPECT_EQ(call(fd, 3, Op::Unlock{"open sesame"}), Reply(Reply::Ok{}));
        EXPECT_EQ(call(fd, 4, Op::List{"/"}).kind(), ReplyKind::Entries);
    }
    {
        FakeRun run({"mode=die"});
        ASSERT_TRUE(run.connect());
        int fd = run.conn.get();
        read_one(fd);
        ASSERT_TRUE(write_message(fd, PM::Request{1, Op::List{"/"}}));
        // The child exits before it replies, so the stream ends between messages: a successful
        // read with no message in it.
        auto m = read_message(fd);
        ASSERT_TRUE(m.has_value());
        EXPECT_FALSE(m->has_value());
        auto status = run.child.wait(std::chrono::seconds(10));
        ASSERT_TRUE(status);
        // Status 3 marks the scripted exit, apart from 0 for a normal end and the 101 of a failed
        // plugin program.
        EXPECT_EQ(status->code, 3);
    }
    {
        FakeRun run({"mode=die-mid-reply"});
        ASSERT_TRUE(run.connect());
        int fd = run.conn.get();
        read_one(fd);
        ASSERT_TRUE(write_message(fd, PM::Request{1, Op::List{"/"}}));
        // Here the stream ends inside the reply, so the read itself fails, in contrast to
        // mode=die.
        auto m = read_message(fd);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().kind, ProtocolError::Kind::UnexpectedEof);
    }
    {
        FakeRun run({"mode=stall"});
        ASSERT_TRUE(run.connect());
        int fd = run.conn.get();
        read_one(fd);
        // Without these limits the read below would block for good, since the stalled plugin keeps
        // its connection open and sends nothing. QueryCaps is still answered; the Stat request is
        // the one that stalls.
        ASSERT_TRUE(set_socket_timeouts(fd, std::chrono::milliseconds(150), std::chrono::milliseconds(150)));
        EXPECT_EQ(call(fd, 0, Op::QueryCaps{}).kind(), ReplyKind::Caps);
        ASSERT_TRUE(write_message(fd, PM::Request{1, Op::Stat{"/"}}));
        auto m = read_message(fd);
        ASSERT_FALSE(m.has_value());
        EXPECT_TRUE(m.error().timed_out());
    }
    {
        FakeRun run({"mode=no-connect"});
        // A passing run waits out the full 200 ms, so the timeout is kept short.
        EXPECT_FALSE(run.connect(std::chrono::milliseconds(200)));
    }
}

TEST(FakePlugin, OnceFileArmsTheScenarioOnlyOnce) {
    test_support::TempFolder tmp;
    // Both runs share this path, and the folder outlives the loop, so what the first run leaves
    // there is seen by the second.
    std::string once = "once_file=" + tmp.sub("once");
    for (bool first : {true, false}) {
        FakeRun run({"mode=die", once, "trigger=List"});
        ASSERT_TRUE(run.connect());
        int fd = run.conn.get();
        read_one(fd);
        ASSERT_TRUE(write_message(fd, PM::Request{1, Op::List{"/"}}));
        auto m = read_message(fd);
        ASSERT_TRUE(m.has_value());
        // The first run dies without an answer and the stream just ends; the second gets its reply
        // to the same request.
        EXPECT_EQ(m->has_value(), !first);
    }
}

TEST(FakePlugin, FloodsStderr) {
    FakeRun run({"mode=flood-stderr", "flood_bytes=300000"}, base::Stdio::Pipe);
    // Accepting runs on its own thread while this one drains stderr. A Linux pipe holds 64 KiB by
    // default, less than the 300000 bytes written, so a plugin nobody drains would block in its
    // write, and a host waiting for its Hello could wait forever.
    std::thread drain_and_serve([&] {
        ASSERT_TRUE(run.connect());
        read_one(run.conn.get());
        // With its host gone the child ends, which closes the writing side of the pipe and lets
        // the loop below reach its end.
        run.conn.reset();
    });
    std::string err;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(run.child.stderr_pipe().get(), buf, sizeof buf);
        // 0 means the writing side has closed; an error ends the loop as well, and the size check
        // then shows whether enough arrived.
        if (n <= 0) break;
        err.append(buf, static_cast<std::size_t>(n));
    }
    drain_and_serve.join();
    EXPECT_GE(err.size(), 300000u);
    EXPECT_TRUE(err.starts_with("fake plugin noise: "));
}

}  // namespace
}  // namespace zorvik::plugin_protocol
