/*
 * Runs one plugin process and talks to it over an abstract Unix socket. start() listens, spawns
 * the plugin with the socket's name, accepts its connection and reads the Hello that has to come
 * first. After that call() sends one request at a time and await_answer reads messages until the
 * response with the same id arrives. Closing the connection is what asks the plugin to end, and
 * finish() and the destructor both rely on it. Errors come back as text and not as test failures.
 */
#include "zorvik/test_support/plugin_session.hpp"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "zorvik/base/os_error.hpp"
#include "zorvik/base/unix_socket.hpp"
#include "zorvik/plugin_protocol/wire.hpp"

namespace zorvik::test_support {

namespace pp = plugin_protocol;

// Each early return destroys s, so a child that was started but did not connect or greet is ended
// by the destructor.
std::expected<PluginSession, std::string> PluginSession::start(const PluginLaunch& launch) {
    static std::atomic<unsigned> counter{0};
    PluginSession s;
    s.socket_name_ = fmt::format("zv-test-plugin-{}-{}.sock", ::getpid(), counter++);
    // Listening comes before the spawn, so the plugin can connect as soon as it runs.
    auto listener = base::listen_abstract(s.socket_name_, 1);
    if (!listener) return std::unexpected("cannot listen on " + s.socket_name_ + ": " + listener.error());
    s.listener_ = std::move(*listener);

    base::SpawnOptions options;
    // The wrapper comes first and runs the rest as its own command. The plugin sees the socket
    // name as its first argument and the launch arguments after it.
    options.argv = launch.wrapper;
    options.argv.push_back(launch.program);
    options.argv.push_back(s.socket_name_);
    options.argv.insert(options.argv.end(), launch.args.begin(), launch.args.end());
    if (launch.pipe_stderr) options.stderr_mode = base::Stdio::Pipe;
    auto child = base::spawn(options);
    if (!child) return std::unexpected("cannot start " + launch.program + ": " + base::os_error_text(child.error()));
    s.child_ = std::move(*child);

    s.conn_ = base::accept_within(s.listener_.get(), launch.connect_timeout);
    if (!s.conn_) return std::unexpected(launch.program + " did not connect");
    auto hello = pp::read_message(s.conn_.get());
    if (!hello) return std::unexpected("reading the Hello: " + hello.error().text());
    // The outer value is a read without error and the inner one a message, which is absent when
    // the plugin has closed the connection. Both an absent message and one of another kind count
    // as no Hello.
    const auto* h = *hello ? (*hello)->get_if<pp::PluginMessage::Hello>() : nullptr;
    if (!h) return std::unexpected(launch.program + " sent no Hello");
    s.hello_ = *h;
    return s;
}

PluginSession::~PluginSession() {
    // The connection has to close before the wait, or a plugin that is waiting for a request would
    // use up the ten seconds and be killed.
    conn_.reset();
    if (child_.running() && !child_.wait(std::chrono::seconds(10))) child_.kill_and_wait();
}

// Stops at the first message that carries another id, because requests here do not overlap. Items
// and progress gathered before an error stay in the caller's vectors.
std::expected<pp::Reply, std::string> await_answer(int fd, std::uint64_t id,
                                                   std::vector<pp::PluginMessage::Progress>* progress,
                                                   std::vector<pp::PluginMessage::ItemDone>* items) {
    for (;;) {
        auto msg = pp::read_message(fd);
        if (!msg) return std::unexpected("reading the answer: " + msg.error().text());
        if (!*msg) return std::unexpected("the plugin closed the connection");
        if (const auto* p = (*msg)->get_if<pp::PluginMessage::Progress>()) {
            if (p->request_id != id) return std::unexpected(fmt::format("progress of request {} during {}", p->request_id, id));
            // Progress is dropped when the caller gave no vector for it.
            if (progress) progress->push_back(*p);
            continue;
        }
        // Without a vector for items this branch is skipped, and an ItemDone ends below as an
        // unexpected message.
        if (const auto* d = (*msg)->get_if<pp::PluginMessage::ItemDone>(); d && items) {
            if (d->request_id != id) return std::unexpected(fmt::format("item of request {} during {}", d->request_id, id));
            items->push_back(*d);
            continue;
        }
        const auto* r = (*msg)->get_if<pp::PluginMessage::Response>();
        if (!r) return std::unexpected("a message that is neither Progress nor Response");
        if (r->request_id != id) return std::unexpected(fmt::format("answer to request {} during {}", r->request_id, id));
        return r->reply;
    }
}

std::expected<pp::Reply, std::string> PluginSession::call(pp::Op op,
                                                         std::vector<pp::PluginMessage::Progress>* progress,
                                                         std::vector<pp::PluginMessage::ItemDone>* items) {
    // The id is used up even if the write fails, so a later request cannot share it.
    const std::uint64_t id = next_id_++;
    if (auto written = pp::write_message(conn_.get(), pp::PluginMessage::Request{id, std::move(op)}); !written) {
        return std::unexpected("sending the request: " + written.error().text());
    }
    return await_answer(conn_.get(), id, progress, items);
}

// Returns the exit status only if the plugin ends by itself. One that has to be killed after the
// timeout gives an error instead, so a hang cannot pass for a normal end.
std::expected<base::ExitStatus, std::string> PluginSession::finish(std::chrono::milliseconds timeout) {
    conn_.reset();
    if (!child_.running()) {
        // The process has already ended, so its status is fetched without waiting.
        if (auto status = child_.try_wait()) return *status;
        return std::unexpected("the plugin's end is unknown");
    }
    if (auto status = child_.wait(timeout)) return *status;
    child_.kill_and_wait();
    return std::unexpected("the plugin did not end after its connection closed");
}

// A reply that is no error gives an empty text, as does an error without a message.
// reply_error_kind tells the two apart.
std::string reply_error_text(const pp::Reply& reply) {
    const auto* e = reply.get_if<pp::Reply::Error>();
    return e ? e->message : std::string();
}

std::optional<pp::PluginErrorKind> reply_error_kind(const pp::Reply& reply) {
    const auto* e = reply.get_if<pp::Reply::Error>();
    if (!e) return std::nullopt;
    return e->kind;
}

bool reply_is_ok(const pp::Reply& reply) { return reply.get_if<pp::Reply::Ok>() != nullptr; }

}  // namespace zorvik::test_support
