// The test side of a plugin program: started as the host starts it (over
// PluginSession), with replies checked by GoogleTest, plus the shell and file
// helpers the plugins' tests make their fixtures with.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zorvik/base/process.hpp"
#include "zorvik/plugin_protocol/messages.hpp"
#include "zorvik/test_support/plugin_session.hpp"

namespace zorvik::test_support {

// Runs `command` with /bin/sh -c; the test fails when it does not succeed.
std::string sh(const std::string& command);
// Quotes for the shell.
std::string q(const std::string& s);
// True when every tool is in PATH.
bool have_tools(std::initializer_list<const char*> tools);
void write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);

struct PluginClientOptions {
    std::string program;
    std::vector<std::string> args;
    // Runs before the program (e.g. strace, or a drop to another user).
    std::vector<std::string> wrapper;
    // Keeps the plugin's standard error for failure messages.
    bool pipe_stderr = true;
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(60);
    // A plugin that hangs fails the test instead of stopping it.
    std::chrono::milliseconds io_timeout = std::chrono::seconds(60);
    // The plugin must end with status 0 when the client closes.
    bool expect_clean_exit = false;
};

// A request's reply and the Progress and ItemDone messages that came before it.
struct Result {
    plugin_protocol::Reply reply;
    std::vector<plugin_protocol::PluginMessage::Progress> progress;
    std::vector<plugin_protocol::PluginMessage::ItemDone> items;
};

// The plugin program under test; a start that fails is a test failure, and
// every later request then answers "no plugin".
class PluginClient {
public:
    explicit PluginClient(PluginClientOptions options);
    ~PluginClient();
    PluginClient(const PluginClient&) = delete;
    PluginClient& operator=(const PluginClient&) = delete;

    const plugin_protocol::PluginMessage::Hello& hello() const { return hello_; }
    pid_t pid() const { return session_ ? session_->pid() : -1; }

    // One request and its response (Progress messages collected on the way).
    Result request(plugin_protocol::Op op);
    plugin_protocol::Reply call(plugin_protocol::Op op,
                                std::vector<plugin_protocol::PluginMessage::Progress>* progress = nullptr,
                                std::vector<plugin_protocol::PluginMessage::ItemDone>* items = nullptr);
    plugin_protocol::Reply reply(plugin_protocol::Op op) { return call(std::move(op)); }
    // Sends a message without waiting for anything.
    void send(const plugin_protocol::PluginMessage& message);
    // Shorthands that fail the test on an unexpected reply kind.
    std::vector<plugin_protocol::WireEntry> list(const std::string& path);
    std::string read(const std::string& path);

    // Closes the socket and waits for the exit.
    base::ExitStatus close();
    std::string stderr_text();

private:
    std::optional<PluginSession> session_;
    plugin_protocol::PluginMessage::Hello hello_;
    std::string err_;
    bool expect_clean_exit_ = false;
};

// Helpers on replies: the payload, or a test failure with the reply shown.
std::string describe(const plugin_protocol::Reply& reply);
std::vector<plugin_protocol::WireEntry> entries_of(const plugin_protocol::Reply& reply);
// "dir/" for folders, "link@" for links.
std::vector<std::string> names_of(const plugin_protocol::Reply& reply);
std::string bytes_of(const plugin_protocol::Reply& reply);
plugin_protocol::WireEntry entry_of(const plugin_protocol::Reply& reply);
std::uint64_t stream_id_of(const plugin_protocol::Reply& reply);
bool is_error(const plugin_protocol::Reply& reply, plugin_protocol::PluginErrorKind kind, const std::string& text);
// The error text ("" when the reply is not an error) and its kind.
std::string error_text(const plugin_protocol::Reply& reply);
std::optional<plugin_protocol::PluginErrorKind> error_kind(const plugin_protocol::Reply& reply);
bool is_ok(const plugin_protocol::Reply& reply);
// Every path below `dir` ("/a", "/a/b", ...), folders with a trailing "/".
std::vector<std::string> walk(PluginClient& client, const std::string& dir = "/");
// Reads a whole stream through ReadStreamNext (no chunk larger than the protocol's).
std::string read_stream(PluginClient& client, std::uint64_t id);

// One file of a batch copy: its path in the archive, and what its copy must
// hold (the mode and time the host lists for it).
struct BatchFile {
    std::string source;
    std::string data;
    std::uint32_t mode = 0644;
    std::optional<std::int64_t> mtime;
};

// The names in `folder`.
std::set<std::string> names_in(const std::string& folder);
// The batch item of `f` that the plugin makes (with the mode, size and time
// listed) in `temp`, named `name` by it when that is not empty.
plugin_protocol::DownloadItem made_item(const BatchFile& f, const std::string& temp, const std::string& name);

// Copies `files` out in one DownloadBatch, asked for backwards, into the
// folder `out`: every second file made by the plugin and named by it (with
// its mode and time), the others written into files made first, as a host
// that names its own temporaries makes them. Every item must be told of
// once, succeed and hold its bytes (a made one its mode and time too), and
// nothing else may be left in `out`. Returns the sources in the order they
// were told of.
std::vector<std::string> expect_batch_copies(PluginClient& plugin, const std::vector<BatchFile>& files,
                                             const std::string& out);

// The items of a batch that fail, each alone and told of with its error, the
// others copied: a missing entry, a folder, a file made for another size, a
// name that is taken (not replaced unless asked to, a link there not
// followed), a made file where one exists, a host file that went. `file` is
// a file of the archive, `folder` a folder of it. Nothing is left in `out`
// but what was there and what was copied.
void expect_batch_refusals(PluginClient& plugin, const BatchFile& file, const std::string& folder,
                           const std::string& out);

// A cancel of a batch of `sources` (at least 6 small files, in the order the
// plugin reads them) while one target, a pipe nobody reads yet, holds its
// writer: the answer is "cancelled", what came before the pipe was told of,
// and every file left in `out` is one that was told of (under the name the
// batch was to give it), with its bytes (`data` by source).
void expect_batch_cancel_leaves_only_told(const std::string& program, const std::string& archive,
                                          const std::vector<BatchFile>& sources, const std::string& out);


}  // namespace zorvik::test_support

#define EXPECT_PLUGIN_ERROR(reply, kind, text)                                         \
    do {                                                                               \
        const ::zorvik::plugin_protocol::Reply reply_once_ = (reply);                  \
        EXPECT_TRUE(::zorvik::test_support::is_error(reply_once_, (kind), (text)))     \
            << ::zorvik::test_support::describe(reply_once_) << " wanted: " << (text); \
    } while (0)
