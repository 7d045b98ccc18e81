// Test helpers of the tar plugin: shell commands for making fixtures with
// real tools, and a host-side client that starts the plugin program on an
// abstract socket and talks to it as the host does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvik/base/process.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/messages.hpp"
#include "zorvik/test_support/plugin_session.hpp"

namespace zorvik::tarvane::testing {

// Runs `command` with /bin/sh -c; the test fails when it does not succeed.
std::string sh(const std::string& command);
// True when every tool is in PATH.
bool have_tools(std::initializer_list<const char*> tools);
// Writes bytes to a file.
void write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);
// Deterministic bytes that compress somewhat.
std::string pattern(std::size_t n, unsigned seed);
// Quotes for the shell.
std::string q(const std::string& s);

// Counts the opens of one file (through inotify) while it is alive.
class OpenCounter {
public:
    explicit OpenCounter(const std::string& path);
    ~OpenCounter();
    // Opens seen so far.
    int count();

private:
    int fd_ = -1;
    int opens_ = 0;
};

struct Result {
    plugin_protocol::Reply reply;
    std::vector<plugin_protocol::PluginMessage::Progress> progress;
};

// The plugin program under test, started as the host starts it.
class PluginClient {
public:
    // Starts `program` (default: the built tarvane) with a fresh socket name
    // and `archive`; waits for Hello.
    explicit PluginClient(const std::string& archive, std::string program = {});
    ~PluginClient();

    const plugin_protocol::PluginMessage::Hello& hello() const { return hello_; }
    // One request and its response (Progress messages collected on the way).
    Result call(plugin_protocol::Op op);
    plugin_protocol::Reply reply(plugin_protocol::Op op) { return call(std::move(op)).reply; }
    // Sends a message without waiting for anything.
    void send(const plugin_protocol::PluginMessage& message);
    // Closes the socket and waits for the exit.
    base::ExitStatus close();
    std::string stderr_text();

private:
    std::optional<test_support::PluginSession> session_;
    plugin_protocol::PluginMessage::Hello hello_;
    std::string err_;
};

// Helpers on replies: the payload or a test failure with the reply shown.
std::string describe(const plugin_protocol::Reply& reply);
std::vector<plugin_protocol::WireEntry> entries_of(const plugin_protocol::Reply& reply);
std::string bytes_of(const plugin_protocol::Reply& reply);
// Reads a whole stream through ReadStreamNext.
std::string read_stream(PluginClient& client, std::uint64_t id);
std::uint64_t stream_id_of(const plugin_protocol::Reply& reply);
// Error kind and text, or Ok.
bool is_error(const plugin_protocol::Reply& reply, plugin_protocol::PluginErrorKind kind, const std::string& text);

std::string tarvane_path();

}  // namespace zorvik::tarvane::testing

namespace zorvik::tarvane::testing {

// Hand-made tar streams for cases the tools do not produce on request.
class TarBuilder {
public:
    // A ustar header (checksum filled in) and the data padded to 512 bytes.
    // `size_field` overrides the size written in the header.
    TarBuilder& entry(const std::string& name, char type, const std::string& data = {}, unsigned mode = 0644,
                      long long mtime = 1000, const std::string& link = {},
                      std::optional<unsigned long long> size_field = std::nullopt);
    // A pax record set of type 'x' (per entry) or 'g' (global).
    TarBuilder& pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x');
    // Raw bytes.
    TarBuilder& raw(const std::string& bytes);
    // The stream with two zero blocks at the end.
    std::string finish() const;

private:
    std::string out_;
};

}  // namespace zorvik::tarvane::testing
