// The plugin-backed file system over real plugin processes: the fake plugin
// for the operations, the host's own test plugin for replies a well-behaved
// plugin would not send.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "plugin_test_util.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/plugin_host/remote_vfs.hpp"
#include "zorvik/test_support/capture_log.hpp"

namespace zorvik::plugin_host {
namespace {

using namespace testing;
using test_support::TempFolder;

// Checks the mapping of plugin error kinds to file system kinds, then the message limit: text
// passes unchanged up to 1024 bytes and is cut beyond that.
TEST(RemoteVfsConversions, ErrorKindTable) {
    using P = proto::PluginErrorKind;
    // Other and TooLarge have no counterpart of their own and both become Plugin. Unsupported
    // becomes SchemeNotImplemented, hence the "scheme not yet implemented" prefix checked below.
    const std::pair<P, vfs::VfsErrorKind> table[] = {
        {P::Other, vfs::VfsErrorKind::Plugin},
        {P::NotFound, vfs::VfsErrorKind::NotFound},
        {P::NotADirectory, vfs::VfsErrorKind::NotADirectory},
        {P::AlreadyExists, vfs::VfsErrorKind::AlreadyExists},
        {P::ReadOnly, vfs::VfsErrorKind::ReadOnly},
        {P::Unsupported, vfs::VfsErrorKind::SchemeNotImplemented},
        {P::TooLarge, vfs::VfsErrorKind::Plugin},
        {P::PasswordRequired, vfs::VfsErrorKind::PasswordRequired},
        {P::WrongPassword, vfs::VfsErrorKind::WrongPassword},
        {P::PermissionDenied, vfs::VfsErrorKind::PermissionDenied},
    };
    for (auto [plugin, vfs] : table) {
        vfs::VfsError e = vfs_error_from_plugin(plugin, "msg");
        EXPECT_EQ(e.kind(), vfs) << proto::plugin_error_kind_name(plugin);
        EXPECT_EQ(e.detail(), "msg");
        EXPECT_TRUE(e.answered_by_plugin());
    }
    // The kind alone cannot tell a plugin's answer from a host-side failure, as both can be
    // Plugin. The flag does: it is unset on an error built without the conversion.
    EXPECT_FALSE(vfs::VfsError(vfs::VfsErrorKind::Plugin, "plugin connection lost").answered_by_plugin());
    EXPECT_EQ(vfs_error_from_plugin(P::Unsupported, "pack not supported").text(),
              "scheme not yet implemented: pack not supported");
    const std::string ellipsis = "\xE2\x80\xA6";
    EXPECT_EQ(vfs_error_from_plugin(P::Other, std::string(1024, 'm')).detail(), std::string(1024, 'm'));
    // The ellipsis is added after the 1024 bytes that are kept, so a cut message is 1024 + 3 =
    // 1027 bytes long.
    EXPECT_EQ(vfs_error_from_plugin(P::Other, std::string(2000, 'm')).detail(), std::string(1024, 'm') + ellipsis);
}

TEST(RemoteVfsConversions, EntryTimesAndUnsafeNames) {
    // This mtime is the largest one the conversion keeps; one second more, set further down,
    // leaves the entry without a time instead of failing it.
    proto::WireEntry e{.name = "f", .mtime = 253402300799ull, .size = 3, .mode = 0100600, .is_symlink = true};
    vfs::VfsEntry kept = vfs_entry_from_wire(e);
    ASSERT_TRUE(kept.mtime);
    EXPECT_EQ(kept.mtime->secs, 253402300799);
    EXPECT_EQ(kept.mtime->nanos, 0u);
    EXPECT_EQ(kept.size, 3u);
    EXPECT_EQ(kept.mode, 0100600u);
    EXPECT_TRUE(kept.is_symlink);
    e.mtime = 253402300800ull;
    EXPECT_FALSE(vfs_entry_from_wire(e).mtime);
    e.mtime.reset();
    EXPECT_FALSE(vfs_entry_from_wire(e).mtime);

    // The explicit length 3 keeps the NUL inside the string; without it the literal would end at
    // "a" and test a harmless name. 4097 bytes is one over the longest accepted name.
    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                            std::string("a\\b"), std::string("a\0b", 3), std::string(4097, 'n')})
        EXPECT_TRUE(is_unsafe_entry_name(bad)) << bad.size();
    // Only the exact names "." and ".." are refused for their dots, so "..." and ".hidden" pass,
    // as does a name of exactly 4096 bytes.
    for (std::string good : {std::string("..."), std::string(".hidden"), std::string(4096, 'n'), std::string("a b")})
        EXPECT_FALSE(is_unsafe_entry_name(good));
}

// The listing of "/unsafe" holds eight names as seen here: one is kept and seven are dropped, each
// with its own warning. A bad name does not fail the whole listing.
TEST(RemoteVfs, UnsafeNamesAreDroppedWithAWarningEach) {
    auto host = PluginHost::create(quick_options());
    auto fs = RemoteVfs::open_archive(*host, host_test_plugin(), "/some/archive");
    // Capturing starts after the file system is set up and before the listing, because the
    // warnings are logged while list() converts the entries.
    test_support::CaptureLog capture;
    auto entries = fs->list("/unsafe");
    ASSERT_TRUE(entries) << entries.error().text();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "kept");
    std::vector<std::string> names;
    for (auto& r : capture.records())
        if (r.message == "dropping plugin listing entry with an unsafe name") {
            EXPECT_EQ(r.target, "plugin_host");
            EXPECT_EQ(r.level, log::Level::Warn);
            names.push_back(r.field("name"));
        }
    ASSERT_EQ(names.size(), 7u);
    // The logged name keeps its embedded NUL, so the expected string needs an explicit length of
    // 5.
    EXPECT_EQ(names[5], std::string("nul\0x", 5));
    // A dropped name is cut to 64 bytes for the log, which keeps an oversized one from filling it.
    EXPECT_EQ(names[6], std::string(64, 'n'));
}

TEST(RemoteVfs, PluginErrorsAndWrongReplyKinds) {
    auto host = PluginHost::create(quick_options());
    auto fs = RemoteVfs::open_archive(*host, host_test_plugin(), "/a");
    // Indexed by the number of the plugin error kind, in the same order as the rows of
    // ErrorKindTable; a new kind must be put at its own position in both.
    const vfs::VfsErrorKind expected[] = {
        vfs::VfsErrorKind::Plugin,         vfs::VfsErrorKind::NotFound, vfs::VfsErrorKind::NotADirectory,
        vfs::VfsErrorKind::AlreadyExists,  vfs::VfsErrorKind::ReadOnly, vfs::VfsErrorKind::SchemeNotImplemented,
        vfs::VfsErrorKind::Plugin,         vfs::VfsErrorKind::PasswordRequired, vfs::VfsErrorKind::WrongPassword,
        vfs::VfsErrorKind::PermissionDenied,
    };
    // The path tells the test plugin which error to send and how long its message is in bytes:
    // "/error/1/4" gives NotFound with two two-byte characters.
    for (unsigned k = 0; k < std::size(expected); ++k) {
        auto r = fs->stat(fmt::format("/error/{}/4", k));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), expected[k]) << k;
        EXPECT_EQ(r.error().detail(), "\xC3\xA9\xC3\xA9") << k;
    }
    const std::string ellipsis = "\xE2\x80\xA6";
    auto long_message = fs->stat("/error/0/2000");
    ASSERT_FALSE(long_message);
    EXPECT_EQ(long_message.error().detail().size(), 1024 + ellipsis.size());
    EXPECT_TRUE(long_message.error().detail().ends_with(ellipsis));
    // At exactly 1024 bytes nothing is cut and no ellipsis is added, so the limit is inclusive.
    auto exact = fs->stat("/error/0/1024");
    EXPECT_EQ(exact.error().detail().size(), 1024u);

    // A reply of the wrong type is reported as a Plugin error naming the type received, not taken
    // as an empty result.
    auto wrong = fs->read("/ok-reply", 100);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "plugin: plugin returned an unexpected reply: Ok");
    // Both refusals have the same kind and prefix; only the spelling of the operation differs,
    // "Mkdir" here and "set_perms" below.
    auto unsupported = fs->mkdir("/x");
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().text(), "scheme not yet implemented: Mkdir not supported");
    EXPECT_EQ(fs->set_perms("/x", 0644).error().text(), "scheme not yet implemented: set_perms not supported");
}

// Members are built in this order and destroyed in reverse: log_file needs dir, and the fixture
// gives up its host before the folder with the log is removed.
struct FakeFs : ::testing::Test {
    TempFolder dir;
    std::string log_file = dir.sub("requests.log");
    PluginHostPtr host = PluginHost::create(quick_options());
};

TEST_F(FakeFs, OperationsThroughTheFakePlugin) {
    // The archive path is handed to the plugin as its argument, which lets the tests pass the fake
    // plugin a setting in its place.
    auto fs = RemoteVfs::open_archive(*host, fake_plugin(), "log_file=" + log_file);
    EXPECT_EQ(fs->scheme(), "plugin");
    EXPECT_EQ(fs->base_url(), "");
    // Before any process ran, the capability cache is empty: refused unsent.
    EXPECT_EQ(fs->stat_tree("/").error().text(), "scheme not yet implemented: stat_tree not supported");
    EXPECT_EQ(fs->add_local({}, nullptr).error().text(), "scheme not yet implemented: add_local not supported");
    // Shows that both refusals above came from the host alone: neither started a process.
    EXPECT_FALSE(fs->process()->has_process());

    auto root = fs->list("/");
    ASSERT_TRUE(root) << root.error().text();
    std::vector<std::string> names;
    for (auto& e : *root) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"data.bin", "docs", "empty.txt"}));
    // The first real request started the process and filled the capability cache, so stat_tree,
    // refused above, can be used from here on.
    EXPECT_TRUE(fs->capabilities().can_stat_tree);

    auto st = fs->stat("/data.bin");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size, 1024u);
    EXPECT_EQ(st->mtime, (vfs::FileTime{1'700'000'000, 0}));
    EXPECT_EQ(fs->read("/docs/readme.txt", 1000).value(), "hello from the fake plugin\n");
    // The second argument of read is a cap, not a length: a 1024-byte file with a cap of 10 is an
    // error, not a shortened result.
    EXPECT_EQ(fs->read("/data.bin", 10).error().kind(), vfs::VfsErrorKind::Plugin);
    // A range past the end is shortened instead: from offset 1020 only 4 of the 10 bytes exist.
    // Byte i of the file is i % 256, so the first is 1020 - 768 = 252, or 0xFC.
    EXPECT_EQ(fs->read_range("/data.bin", 1020, 10).value(), std::string("\xFC\xFD\xFE\xFF"));
    EXPECT_EQ(fs->list("/nope").error().kind(), vfs::VfsErrorKind::NotFound);
    EXPECT_EQ(fs->list("/data.bin").error().kind(), vfs::VfsErrorKind::NotADirectory);

    // These steps build on one another: the file must exist before the rename, and the rename
    // needs the folder /d made just before it.
    ASSERT_TRUE(fs->write("/new.txt", "abc"));
    EXPECT_EQ(fs->read("/new.txt", 10).value(), "abc");
    ASSERT_TRUE(fs->mkdir("/d"));
    EXPECT_EQ(fs->mkdir("/d").error().kind(), vfs::VfsErrorKind::AlreadyExists);
    ASSERT_TRUE(fs->rename("/new.txt", "/d/moved.txt"));
    ASSERT_TRUE(fs->remove("/d/moved.txt", false));

    auto id = fs->open_read_stream("/data.bin");
    ASSERT_TRUE(id);
    std::string streamed;
    for (;;) {
        auto chunk = fs->read_stream_next(*id);
        ASSERT_TRUE(chunk);
        // An empty chunk marks the end of the stream; it is a success, not an error.
        if (chunk->empty()) break;
        streamed += *chunk;
    }
    EXPECT_EQ(streamed.size(), 1024u);
    EXPECT_TRUE(fs->close_read_stream(*id));

    auto tree = fs->stat_tree("/docs");
    ASSERT_TRUE(tree);
    // The folder holds one file, readme.txt, whose text read above is 27 bytes long with its
    // newline.
    EXPECT_EQ(*tree, (vfs::TreeStats{27, 1}));
}

// A plugin killed in the middle of a read stream (a copy out of an archive):
// the stream is opened again in the new process and goes on after the bytes
// already read; a killed plugin mid-request is retried the same way.
TEST_F(FakeFs, AReadStreamGoesOnAfterThePluginWasKilled) {
    // The first round kills the process from outside while no request is under way; in the second
    // the plugin itself dies on a ReadStreamNext request.
    for (bool between : {true, false}) {
        SCOPED_TRACE(between ? "killed between chunks" : "dies at a chunk request");
        const std::string once = log_file + ".once";
        // The once file must not be left over from before, or the plugin could find it already
        // there when the round begins.
        std::remove(once.c_str());
        std::vector<std::string> knobs{"log_file=" + log_file};
        if (!between) knobs = {"log_file=" + log_file, "mode=die", "trigger=ReadStreamNext", "once_file=" + once};
        // Built directly rather than with open_archive, which takes a single argument string,
        // while the second round needs four.
        auto fs = std::make_shared<RemoteVfs>(host->add_process(fake_plugin(), knobs), "", false);
        std::string whole;  // the fake's /data.bin
        // The pattern repeats every 256 bytes, four times in all. Resuming at a wrong offset
        // breaks the sequence or, if off by a whole multiple of 256, the total length.
        for (int i = 0; i < 1024; ++i) whole.push_back(static_cast<char>(i % 256));
        auto id = fs->open_read_stream("/data.bin");
        ASSERT_TRUE(id) << id.error().text();
        std::string streamed;
        for (int n = 0;; ++n) {
            // By now three chunks, n = 0 to 2, have been read, so the new process has to continue
            // from the middle of the file.
            if (between && n == 3) {
                const pid_t pid = fs->process()->pid();
                ASSERT_EQ(::kill(pid, SIGKILL), 0);
                // kill() returns before the process is gone. A dead but unreaped process keeps its
                // /proc folder yet has no open descriptors, so the test waits for descriptor 0 to
                // vanish, not for the folder.
                ASSERT_TRUE(wait_until([&] { return ::access(fmt::format("/proc/{}/fd/0", pid).c_str(), F_OK) != 0; }));
            }
            auto chunk = fs->read_stream_next(*id);
            ASSERT_TRUE(chunk) << chunk.error().text();
            if (chunk->empty()) break;
            streamed += *chunk;
        }
        EXPECT_EQ(streamed, whole);
        // The id given out by the first process is still valid for the caller after the restart.
        EXPECT_TRUE(fs->close_read_stream(*id));
    }
}

TEST_F(FakeFs, ProgressReachesTheCallbackCut) {
    auto fs = RemoteVfs::open_archive(*host, fake_plugin(), "/a.fake");
    // Fills the capability cache first; with an empty one add_local would be refused without being
    // sent.
    ASSERT_TRUE(fs->list("/"));
    std::vector<std::pair<std::uint64_t, std::string>> seen;
    // The callback writes to seen by reference, so seen must outlive every operation given cb.
    auto cb = std::make_shared<std::function<void(std::uint64_t, const std::string&)>>(
        [&](std::uint64_t n, const std::string& name) { seen.emplace_back(n, name); });
    // Names in progress reports are cut at 256 bytes, so this one of 300 arrives as 256 bytes and
    // an ellipsis.
    const std::string long_name(300, 'p');
    ASSERT_TRUE(fs->pack("/out.fake", {{"/etc/hostname", "a"}, {"/etc/hosts", long_name}}, 1, "", 0, false, cb));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<std::uint64_t, std::string>{1, "a"}));
    EXPECT_EQ(seen[1].second, std::string(256, 'p') + "\xE2\x80\xA6");

    seen.clear();
    ASSERT_TRUE(fs->add_local({{"/etc/hostname", "x"}}, cb));
    EXPECT_EQ(seen.size(), 1u);
    // Without a callback nothing is asked for.
    ASSERT_TRUE(fs->add_local({{"/etc/hostname", "x"}}, nullptr));
    EXPECT_EQ(seen.size(), 1u);

    // The byte 0xFF cannot occur in UTF-8, so this path is refused with an error instead of being
    // packed under an altered name.
    auto bad = fs->pack("/out.fake", {{std::string("/tmp/\xff"), "a"}}, 0, "", 0, false, nullptr);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text().find("not valid UTF-8"), std::string::npos);
}

TEST_F(FakeFs, UnlockRemembersThePasswordAcrossRestarts) {
    auto options = quick_options();
    // The clock starts at the real time and moves only when the test advances it. The lambda holds
    // its own shared pointer, so the value lives as long as the host's options do.
    auto now = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
    options.clock = [now] { return Clock::time_point(Clock::duration(now->load())); };
    auto clocked = PluginHost::create(options);
    auto fs = RemoteVfs::open_archive(*clocked, fake_plugin(), "password=pw");
    auto locked = fs->list("/");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind(), vfs::VfsErrorKind::PasswordRequired);
    EXPECT_TRUE(fs->capabilities().locked);

    auto wrong = fs->unlock("nope");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), vfs::VfsErrorKind::WrongPassword);
    // A password the plugin refused is not remembered; otherwise each new process would be started
    // with it.
    EXPECT_FALSE(fs->plugin_spawn_info()->password);

    ASSERT_TRUE(fs->unlock("pw"));
    auto info = fs->plugin_spawn_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->exe, fake_plugin());
    EXPECT_EQ(info->args, (std::vector<std::string>{"password=pw"}));
    EXPECT_EQ(info->password, "pw");
    ASSERT_TRUE(fs->list("/"));

    // A new process gets the remembered password right after its start.
    now->fetch_add(std::chrono::duration_cast<Clock::duration>(61s).count());
    ASSERT_EQ(clocked->reap_idle(), 1u);
    auto again = fs->list("/");
    ASSERT_TRUE(again) << again.error().text();
}

TEST_F(FakeFs, ConnectionSecretsNeverReachTheCommandLine) {
    test_support::ScopedEnv password("ZORVIK_FAKE_PASSWORD", "s3cret");
    const std::string pid_file = dir.sub("pid");
    ConnectionSpec section;
    // The mask follows the order of the fields, so the secret second field marks the second of the
    // three arguments passed to connect.
    section.fields = {FieldSpec{"host", "Host"}, FieldSpec{"password", "Password", FieldKind::Secret},
                   FieldSpec{"extra", "Extra"}};
    auto fs = RemoteVfs::connect(*host, fake_plugin(), {"log_file=" + log_file, "s3cret", "pid_file=" + pid_file},
                                 "fake://example/", secret_field_mask(section));
    EXPECT_TRUE(fs->is_connection());
    EXPECT_EQ(fs->base_url(), "fake://example/");
    auto listed = fs->list("/");
    ASSERT_TRUE(listed) << listed.error().text();

    const std::string cmdline = slurp(fmt::format("/proc/{}/cmdline", pid_from(pid_file)));
    EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);
    // Arguments in /proc are each ended by a NUL. Two in a row mean an empty argument between
    // log_file and pid_file, so the later arguments keep their positions.
    EXPECT_NE(cmdline.find(std::string("log_file=" + log_file + '\0' + '\0' + "pid_file=", 0)), std::string::npos)
        << "the secret's place holds an empty argument";
    // The secret travels in an Unlock request, sent after the capability query and before the
    // first List.
    EXPECT_EQ(lines_of(log_file), (std::vector<std::string>{"0 QueryCaps", "1 Unlock", "2 List"}));
    auto info = fs->plugin_spawn_info();
    // The stored arguments hold the blank as well; the secret is kept only in the password field.
    EXPECT_EQ(info->args[1], "");
    EXPECT_EQ(info->password, "s3cret");
}

TEST_F(FakeFs, ForkConnection) {
    auto archive = RemoteVfs::open_archive(*host, fake_plugin(), "/a.fake");
    // Only connections can be forked; for an archive the result is null and must be checked.
    EXPECT_EQ(archive->fork_connection(), nullptr);

    auto conn = RemoteVfs::connect(*host, fake_plugin(), {"x=1"}, "fake://h/");
    ASSERT_TRUE(conn->list("/"));
    // Set directly on the process, without an unlock request, to show that the fork copies what is
    // remembered.
    conn->process()->set_unlock_password("remembered");
    const std::size_t entries = host->entry_count();
    auto fork = std::dynamic_pointer_cast<RemoteVfs>(conn->fork_connection());
    ASSERT_TRUE(fork);
    EXPECT_EQ(host->entry_count(), entries) << "a fork is not in the host's list";
    EXPECT_EQ(fork->base_url(), "fake://h/");
    EXPECT_EQ(fork->capabilities(), conn->capabilities());
    EXPECT_EQ(fork->plugin_spawn_info()->password, "remembered");
    // The fork starts with copied capabilities and password but no process; its first listing
    // starts one of its own.
    EXPECT_FALSE(fork->process()->has_process());
    ASSERT_TRUE(fork->list("/"));
    EXPECT_NE(fork->process()->pid(), conn->process()->pid());
    // Shutting the host down leaves the fork alone.
    host.reset();
    EXPECT_TRUE(fork->list("/"));
}

}  // namespace
}  // namespace zorvik::plugin_host
