/*
 * Drives a plugin from a test and checks what it answers. PluginClient wraps a PluginSession,
 * turns its error results into GoogleTest failures and hands back a default value so that the test
 * can go on, while the free functions take a reply apart by its kind. The batch functions send
 * many copies in one DownloadBatch, match the ItemDone messages to the request by index, and
 * compare the folder with the names that should be in it. The cancel check uses the session's
 * socket directly, because it has to send a Cancel while its request is still running.
 */
#include "zorvik/test_support/plugin_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zorvik/base/process.hpp"
#include "zorvik/plugin_protocol/packer.hpp"
#include "zorvik/plugin_protocol/wire.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::test_support {

namespace pp = plugin_protocol;

// A command that ends badly is recorded as a failure, but what it printed is still returned, so
// output alone does not show success.
std::string sh(const std::string& command) {
    auto r = base::run_capture({"/bin/sh", "-c", command}, std::chrono::minutes(5));
    if (!r) {
        ADD_FAILURE() << "cannot run: " << command;
        return {};
    }
    if (!r->status.success()) {
        ADD_FAILURE() << "command failed (" << base::exit_status_text(r->status) << "): " << command << "\n" << r->err;
    }
    return r->out;
}

// Nothing can be escaped inside single quotes, so an apostrophe closes them, adds an escaped one
// and opens them again: it's becomes 'it'\''s'. An empty string becomes '', which the shell still
// passes on as an argument.
std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

bool have_tools(std::initializer_list<const char*> tools) {
    for (const char* t : tools) {
        if (!have_tool(t)) return false;
    }
    return true;
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    EXPECT_TRUE(f.good()) << path;
}

std::string read_file(const std::string& path) { return read_text(path); }

// A failed start leaves session_ empty instead of throwing. The other methods check for that, so
// the object can still be used and destroyed.
PluginClient::PluginClient(PluginClientOptions options) : expect_clean_exit_(options.expect_clean_exit) {
    auto session = PluginSession::start({.program = std::move(options.program),
                                         .args = std::move(options.args),
                                         .wrapper = std::move(options.wrapper),
                                         .pipe_stderr = options.pipe_stderr,
                                         .connect_timeout = options.connect_timeout});
    if (!session) {
        ADD_FAILURE() << session.error();
        return;
    }
    // The socket timeouts are set only after start() has read the Hello, so they bound the later
    // traffic and not the start. A failure to set them is ignored.
    session_ = std::move(*session);
    (void)pp::set_socket_timeouts(session_->fd(), options.io_timeout, options.io_timeout);
    hello_ = session_->hello();
}

PluginClient::~PluginClient() {
    // Empty after a failed start or after the test has called close() itself. In the second case
    // the status went to the test, and it is not checked here.
    if (!session_) return;
    auto status = close();
    if (expect_clean_exit_) {
        EXPECT_TRUE(status.success()) << "the plugin did not end cleanly\n" << err_;
    }
}

// Does not wait for an answer. Without a session the descriptor is -1, so the write cannot succeed
// and the test records a failure.
void PluginClient::send(const pp::PluginMessage& message) {
    auto w = pp::write_message(session_ ? session_->fd() : -1, message);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().text());
}

pp::Reply PluginClient::call(pp::Op op, std::vector<pp::PluginMessage::Progress>* progress,
                             std::vector<pp::PluginMessage::ItemDone>* items) {
    // No failure is added here, so a test that did not start its plugin is not flooded with one
    // for each call.
    if (!session_) return pp::Reply::Error{pp::PluginErrorKind::Other, "no plugin"};
    auto reply = session_->call(std::move(op), progress, items);
    if (!reply) {
        ADD_FAILURE() << reply.error() << "\n" << stderr_text();
        return pp::Reply::Error{pp::PluginErrorKind::Other, "connection lost"};
    }
    return std::move(*reply);
}

// Use this for a batch: await_answer accepts ItemDone messages only when it has a vector to put
// them in, and here it gets one. Both vectors keep the order of arrival.
Result PluginClient::request(pp::Op op) {
    Result out;
    out.reply = call(std::move(op), &out.progress, &out.items);
    return out;
}

// A reply of another kind gives a failure and an empty list, so the result alone does not tell an
// empty folder from an error.
std::vector<pp::WireEntry> PluginClient::list(const std::string& path) {
    auto reply = call(pp::Op::List{path});
    auto* e = reply.get_if<pp::Reply::Entries>();
    if (!e) {
        ADD_FAILURE() << "list " << path << ": " << describe(reply);
        return {};
    }
    return e->entries;
}

std::string PluginClient::read(const std::string& path) {
    auto reply = call(pp::Op::Read{path, UINT64_MAX});
    auto* b = reply.get_if<pp::Reply::Bytes>();
    if (!b) {
        ADD_FAILURE() << "read " << path << ": " << describe(reply);
        return {};
    }
    return b->data;
}

// The steps depend on their order: finish() lets the plugin end, then its last words are drained,
// and only then may the session go, since it owns the pipe. If finish() fails, a default status is
// returned. A second call finds no session and returns a default status too.
base::ExitStatus PluginClient::close() {
    if (!session_) return {};
    auto st = session_->finish(std::chrono::seconds(30));
    stderr_text();
    session_.reset();
    return st.value_or(base::ExitStatus{});
}

// Takes whatever the plugin has written so far and adds it to err_, so each call returns the whole
// text since the start. Once the session is gone, it returns what was gathered before.
std::string PluginClient::stderr_text() {
    if (session_ && session_->child().stderr_pipe()) {
        const int fd = session_->child().stderr_pipe().get();
        int fl = fcntl(fd, F_GETFL);
        // The plugin may still be running with the pipe open, and a blocking read would then wait
        // for more output or for its end.
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) err_.append(buf, static_cast<std::size_t>(n));
    }
    return err_;
}

std::string describe(const pp::Reply& reply) {
    if (auto* e = reply.get_if<pp::Reply::Error>()) {
        return fmt::format("Error({}, \"{}\")", pp::plugin_error_kind_name(e->kind), e->message);
    }
    return std::string(pp::reply_kind_name(reply.kind()));
}

// Returns a copy, so a caller may pass a temporary reply and loop over the result, as walk does. A
// null pointer would leave such loops without anything to run over, hence the empty vector.
std::vector<pp::WireEntry> entries_of(const pp::Reply& reply) {
    auto* e = reply.get_if<pp::Reply::Entries>();
    EXPECT_NE(e, nullptr) << describe(reply);
    return e ? e->entries : std::vector<pp::WireEntry>{};
}

// Marks a folder with a slash and a symlink with an at sign: a folder "b" gives "b/", a link "c"
// gives "c@", and an entry with both flags gets both marks in that order.
std::vector<std::string> names_of(const pp::Reply& reply) {
    std::vector<std::string> out;
    for (const auto& e : entries_of(reply)) out.push_back(e.name + (e.is_dir ? "/" : "") + (e.is_symlink ? "@" : ""));
    return out;
}

std::string bytes_of(const pp::Reply& reply) {
    auto* b = reply.get_if<pp::Reply::Bytes>();
    EXPECT_NE(b, nullptr) << describe(reply);
    return b ? b->data : std::string();
}

pp::WireEntry entry_of(const pp::Reply& reply) {
    auto* e = reply.get_if<pp::Reply::Entry>();
    EXPECT_NE(e, nullptr) << describe(reply);
    return e ? e->entry : pp::WireEntry{};
}

// The 0 returned for a wrong reply comes with a recorded failure.
std::uint64_t stream_id_of(const pp::Reply& reply) {
    auto* s = reply.get_if<pp::Reply::StreamId>();
    EXPECT_NE(s, nullptr) << describe(reply);
    return s ? s->stream_id : 0;
}

// Only compares and records no failure, so it belongs inside an EXPECT. The text has to match in
// full.
bool is_error(const pp::Reply& reply, pp::PluginErrorKind kind, const std::string& text) {
    auto* e = reply.get_if<pp::Reply::Error>();
    return e && e->kind == kind && e->message == text;
}

std::string error_text(const pp::Reply& reply) { return reply_error_text(reply); }
std::optional<pp::PluginErrorKind> error_kind(const pp::Reply& reply) { return reply_error_kind(reply); }
bool is_ok(const pp::Reply& reply) { return reply_is_ok(reply); }

// Lists depth first, a folder before its contents: a folder "a" that holds "b" gives "/a/" and
// then "/a/b". The order within a folder is the plugin's own.
std::vector<std::string> walk(PluginClient& client, const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : entries_of(client.reply(pp::Op::List{dir}))) {
        // The root already is a slash, so it is dropped here to avoid paths that begin with two.
        std::string path = (dir == "/" ? "" : dir) + "/" + e.name;
        out.push_back(path + (e.is_dir ? "/" : ""));
        if (e.is_dir) {
            auto below = walk(client, path);
            out.insert(out.end(), below.begin(), below.end());
        }
    }
    return out;
}

// Asks for chunk after chunk until an empty one marks the end of the stream. On another kind of
// reply it records a failure and returns what has come so far.
std::string read_stream(PluginClient& client, std::uint64_t id) {
    std::string out;
    for (;;) {
        auto r = client.reply(pp::Op::ReadStreamNext{id});
        auto* b = r.get_if<pp::Reply::Bytes>();
        if (!b) {
            ADD_FAILURE() << describe(r);
            return out;
        }
        if (b->data.empty()) return out;
        EXPECT_LE(b->data.size(), pp::kStreamChunkSize);
        out += b->data;
    }
}

namespace fs = std::filesystem;
using pp::Op;
using pp::Reply;

// Lists hidden names too, which is how the batch checks notice a temporary that was left behind.
std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// An item that the plugin has to create at temp and then publish as name. An empty name leaves the
// file at temp. The listed size is taken from the data, so a test that wants a wrong size resizes
// the data first.
plugin_protocol::DownloadItem made_item(const BatchFile& f, const std::string& temp, const std::string& name) {
    plugin_protocol::DownloadItem item{f.source, temp};
    item.create = true;
    item.mode = f.mode;
    item.size = f.data.size();
    item.mtime_secs = f.mtime;
    item.publish_as = name;
    return item;
}

// Copies the files in one batch, half as new files and half into existing ones, and returns the
// sources in the order in which the plugin reported them. That order is left for the caller to
// judge, since it may differ from the order asked.
std::vector<std::string> expect_batch_copies(test_support::PluginClient& plugin, const std::vector<BatchFile>& files,
                                             const std::string& out) {
    fs::create_directories(out);
    const mode_t mask = base::process_umask().value_or(022);
    Op::DownloadBatch batch;
    std::vector<const BatchFile*> asked;
    std::set<std::string> want_names;
    // Asks in reverse, so the index in the batch differs from the place in files. asked keeps the
    // link: with three files, item 0 is files[2].
    for (auto f = files.rbegin(); f != files.rend(); ++f) {
        const std::string name = fmt::format("{}/f{:04}", out, batch.items.size());
        // Even items are created under a temporary name and then published. Odd items go into a
        // file that is already there, with old text that shows up in the comparison if it is not
        // cut off.
        if (batch.items.size() % 2 == 0) {
            batch.items.push_back(made_item(*f, name + ".part", name));
        } else {
            batch.items.push_back({f->source, name});
            write_file(name, "old contents, longer than some of the files");
        }
        want_names.insert(fs::path(name).filename().string());
        asked.push_back(&*f);
    }
    auto result = plugin.request(batch);
    EXPECT_NE(result.reply.get_if<Reply::Ok>(), nullptr) << describe(result.reply);
    EXPECT_EQ(result.items.size(), files.size());
    std::vector<std::string> told;
    std::vector<bool> seen(batch.items.size(), false);
    for (const auto& item : result.items) {
        // Checked before the index is used below. The function returns a value, so the fatal
        // ASSERT macros cannot be used here.
        if (item.index >= batch.items.size()) {
            ADD_FAILURE() << "item " << item.index << " was never asked for";
            continue;
        }
        const pp::DownloadItem& it = batch.items[item.index];
        const BatchFile& f = *asked[item.index];
        SCOPED_TRACE(f.source);
        EXPECT_FALSE(seen[item.index]) << "told twice";
        seen[item.index] = true;
        EXPECT_FALSE(item.failed) << item.message;
        told.push_back(f.source);
        const std::string path = it.create ? it.publish_as : it.local_destination;
        EXPECT_TRUE(read_file(path) == f.data) << "the copy differs";
        // An existing file keeps its own mode and time, so only created ones are checked further.
        if (!it.create) continue;
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The umask of the test process is applied to the wanted mode, so 0666 under 022 should
        // arrive as 0644.
        EXPECT_EQ(st.st_mode & 07777, f.mode & ~mask);
        if (f.mtime) {
            EXPECT_EQ(st.st_mtim.tv_sec, *f.mtime);
        }
    }
    EXPECT_EQ(names_in(out), want_names) << "a temporary was left, or a file not made";
    return told;
}

// Sends good and bad items in one batch and checks that each bad one fails by itself: the reply as
// a whole is still Ok, and the last item is copied although others failed before it.
void expect_batch_refusals(test_support::PluginClient& plugin, const BatchFile& file, const std::string& folder,
                           const std::string& out) {
    fs::create_directories(out);
    write_file(out + "/there", "kept");
    write_file(out + "/replaced", "old");
    write_file(out + "/aimed-at", "kept too");
    // The link points to an existing file, so a plugin that followed it would change aimed-at,
    // whose contents are compared at the end.
    ASSERT_EQ(::symlink("aimed-at", (out + "/link").c_str()), 0);
    struct Case {
        std::string source;
        std::string temp;   // the item's local file
        std::string named;  // the name the plugin gives it ("": a file the host made)
        bool create = true;
        bool replace = false;
        std::uint64_t size;
        // Without a value the item has to succeed, so this field holds both whether it fails and
        // how.
        std::optional<pp::PluginErrorKind> kind;  // of the failure; nothing: copied
        std::string text;                         // the failure's text ("": any)
    };
    const std::uint64_t size = file.data.size();
    const std::vector<Case> cases = {
        {"/no/such/file", ".t-missing", "missing", true, false, size, pp::PluginErrorKind::NotFound, ""},
        {folder, ".t-folder", "folder", true, false, 0, pp::PluginErrorKind::NotADirectory, ""},
        {file.source, ".t-size", "size", true, false, size + 1, pp::PluginErrorKind::Other,
         fmt::format("the entry holds {} bytes, its listed size is {}", size, size + 1)},
        {file.source, ".t-there", "there", true, false, size, pp::PluginErrorKind::AlreadyExists,
         "target already exists: " + out + "/there"},
        {file.source, ".t-link", "link", true, false, size, pp::PluginErrorKind::AlreadyExists,
         "target already exists: " + out + "/link"},
        {file.source, ".t-replaced", "replaced", true, true, size, std::nullopt, ""},
        {file.source, "there", "", true, false, size, pp::PluginErrorKind::Other, ""},
        {file.source, "gone", "", false, false, size, pp::PluginErrorKind::Other, ""},
        {file.source, ".t-fine", "fine", true, false, size, std::nullopt, ""},
    };
    Op::DownloadBatch batch;
    for (const Case& c : cases) {
        if (!c.create) {
            // This item does not ask for creation, and its local file does not exist, so it has to
            // fail.
            batch.items.push_back({c.source, out + "/" + c.temp});
            continue;
        }
        BatchFile f = file;
        f.source = c.source;
        // Only the length matters here, because made_item takes the listed size from it. One byte
        // more than the source holds gives the item whose sizes disagree.
        f.data.resize(static_cast<std::size_t>(c.size));
        pp::DownloadItem item = made_item(f, out + "/" + c.temp, c.named.empty() ? "" : out + "/" + c.named);
        item.replace = c.replace;
        batch.items.push_back(std::move(item));
    }
    auto result = plugin.request(batch);
    EXPECT_NE(result.reply.get_if<Reply::Ok>(), nullptr) << describe(result.reply);
    // Has to stop the test on a mismatch, since a missing item would go unnoticed in the loop
    // below.
    ASSERT_EQ(result.items.size(), cases.size());
    for (const auto& item : result.items) {
        ASSERT_LT(item.index, cases.size());
        const Case& c = cases[item.index];
        SCOPED_TRACE(c.temp + " " + c.named);
        EXPECT_EQ(item.failed, c.kind.has_value()) << item.message;
        if (item.failed && c.kind) {
            EXPECT_EQ(item.kind, *c.kind) << item.message;
            if (!c.text.empty()) {
                EXPECT_EQ(item.message, c.text);
            }
        }
    }
    EXPECT_EQ(read_file(out + "/there"), "kept");
    EXPECT_EQ(read_file(out + "/aimed-at"), "kept too");
    EXPECT_TRUE(fs::is_symlink(out + "/link"));
    EXPECT_TRUE(read_file(out + "/replaced") == file.data);
    EXPECT_TRUE(read_file(out + "/fine") == file.data);
    // The exact set shows that the refused items left neither their temporaries nor a file called
    // gone.
    EXPECT_EQ(names_in(out), (std::set<std::string>{"there", "replaced", "aimed-at", "link", "fine"}));
}

// Cancels a batch while the plugin is held up on a pipe, then checks that the files on disk are
// those it reported, and no others.
void expect_batch_cancel_leaves_only_told(const std::string& program, const std::string& archive,
                                          const std::vector<BatchFile>& sources, const std::string& out) {
    // Six sources put made files of both sorts after the pipe: 4 with a name, 3 and 5 without.
    ASSERT_GE(sources.size(), 6u);
    fs::create_directories(out);
    const std::string pipe = out + "/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    write_file(out + "/f00", "");
    // Entry 0 into a file there, 1 made and left to the host to name, 2 into
    // the pipe, then made files, every second one named by the batch.
    Op::DownloadBatch batch;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const BatchFile& f = sources[i];
        const std::string temp = out + fmt::format("/.t-f{:02}", i);
        if (i == 0) {
            batch.items.push_back({f.source, out + "/f00"});
        } else if (i == 2) {
            batch.items.push_back({f.source, pipe});
        } else {
            batch.items.push_back(made_item(f, temp, i > 2 && i % 2 == 0 ? out + fmt::format("/f{:02}", i) : ""));
        }
    }
    // A session is used directly because PluginClient::request would block until the answer and
    // leave no moment for the Cancel.
    auto session = PluginSession::start({.program = program, .args = {archive}});
    ASSERT_TRUE(session) << session.error();
    const int fd = session->fd();
    ASSERT_TRUE(pp::write_message(fd, pp::PluginMessage::Request{7, batch}));
    // Gives the plugin time to finish entries 0 and 1 and reach the pipe, where opening for
    // writing waits for a reader.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(pp::write_message(fd, pp::PluginMessage::Cancel{7}));
    // The pipe's writer goes on once it has a reader.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // O_NONBLOCK lets this open return even if there is no writer. The descriptor stays open until
    // the function ends, so the writer does not lose its reader halfway.
    base::UniqueFd reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    std::vector<pp::PluginMessage::ItemDone> items;
    auto reply = await_answer(fd, 7, nullptr, &items);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(error_text(*reply), "cancelled") << describe(*reply);
    std::set<std::uint64_t> told;
    for (const auto& item : items) {
        EXPECT_FALSE(item.failed) << item.index << ": " << item.message;
        EXPECT_TRUE(told.insert(item.index).second) << "item " << item.index << " told twice";
    }
    EXPECT_TRUE(told.contains(0) && told.contains(1)) << "what came before the pipe was not told of";
    // The cancel came while entry 2 was held up, so a full count would mean that it had no effect.
    EXPECT_LT(told.size(), sources.size()) << "the batch went on after the cancel";
    std::set<std::string> want = {"pipe", "f00"};
    for (std::uint64_t i : told) {
        const pp::DownloadItem& item = batch.items[i];
        if (!item.create) continue;
        // A made item without a published name stays at its temporary path, so entry 3 is expected
        // as .t-f03 and entry 4 as f04.
        const std::string& path = item.publish_as.empty() ? item.local_destination : item.publish_as;
        want.insert(fs::path(path).filename().string());
        EXPECT_TRUE(read_file(path) == sources[i].data) << path;
    }
    EXPECT_EQ(names_in(out), want);
    // And the plugin serves the next request.
    auto next = session->call(Op::Stat{sources[0].source});
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(entry_of(*next).size, sources[0].data.size());
}

}  // namespace zorvik::test_support
