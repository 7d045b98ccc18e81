// A plugin program driven over its socket the way the host drives it: listen
// on a fresh abstract name, start the program with that name, take its Hello,
// then send requests and collect the Progress messages before each Response.
// Used by the plugins' tests and by the benchmark drivers, so it reports
// failures as values and knows nothing of the test framework.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zorvik/base/process.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/messages.hpp"

namespace zorvik::test_support {

// Reads the connection up to the Response to request `id`: its Progress and
// ItemDone messages are appended to `progress` and `items` when given (and
// an ItemDone is an error without `items`); a message of another request or
// of another kind is an error.
std::expected<plugin_protocol::Reply, std::string> await_answer(
    int fd, std::uint64_t id, std::vector<plugin_protocol::PluginMessage::Progress>* progress = nullptr,
    std::vector<plugin_protocol::PluginMessage::ItemDone>* items = nullptr);

struct PluginLaunch {
    std::string program;
    // Arguments after the socket name (the archive, the share settings).
    std::vector<std::string> args;
    // Runs before the program (strace and its options, setpriv).
    std::vector<std::string> wrapper;
    bool pipe_stderr = false;
    // How long to wait for the program's connection and its Hello.
    std::chrono::milliseconds connect_timeout{20000};
};

class PluginSession {
public:
    static std::expected<PluginSession, std::string> start(const PluginLaunch& launch);

    PluginSession(PluginSession&&) noexcept = default;
    PluginSession& operator=(PluginSession&&) noexcept = default;
    // Closes the connection and reaps the program (killed when it lingers).
    ~PluginSession();

    const plugin_protocol::PluginMessage::Hello& hello() const { return hello_; }
    const std::string& socket_name() const { return socket_name_; }
    int fd() const { return conn_.get(); }
    base::Child& child() { return child_; }
    pid_t pid() const { return child_.pid(); }

    // One request. Progress and ItemDone messages of it are appended to
    // `progress` and `items` when given; a message of another request or of
    // another kind is an error.
    std::expected<plugin_protocol::Reply, std::string> call(
        plugin_protocol::Op op, std::vector<plugin_protocol::PluginMessage::Progress>* progress = nullptr,
        std::vector<plugin_protocol::PluginMessage::ItemDone>* items = nullptr);

    // Closes the connection and waits for the program to end by itself.
    std::expected<base::ExitStatus, std::string> finish(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    PluginSession() = default;

    std::string socket_name_;
    base::UniqueFd listener_;
    base::UniqueFd conn_;
    base::Child child_;
    plugin_protocol::PluginMessage::Hello hello_;
    std::uint64_t next_id_ = 1;
};

// The message of an Error reply ("" for any other reply), its kind, and
// whether the reply is Ok.
std::string reply_error_text(const plugin_protocol::Reply& reply);
std::optional<plugin_protocol::PluginErrorKind> reply_error_kind(const plugin_protocol::Reply& reply);
bool reply_is_ok(const plugin_protocol::Reply& reply);

}  // namespace zorvik::test_support
