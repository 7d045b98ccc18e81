// Test helpers of the read-only archive plugins: shell commands for making
// fixtures with real tools, and a host-side client that starts a plugin
// program on an abstract socket and talks to it as the host does.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "zorvik/base/process.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/messages.hpp"
#include "zorvik/test_support/plugin_session.hpp"

namespace zorvik::vane_testing {

namespace pp = plugin_protocol;

// Runs `command` with /bin/sh -c; the test fails when it does not succeed.
std::string sh(const std::string& command);
// Quotes for the shell.
std::string q(const std::string& s);
bool have_tools(std::initializer_list<const char*> tools);
void write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);
// Deterministic bytes.
std::string pattern(std::size_t n, unsigned seed);

// The plugin program under test, started as the host starts it.
class PluginClient {
public:
    PluginClient(const std::string& program, const std::string& archive);
    ~PluginClient();
    PluginClient(const PluginClient&) = delete;
    PluginClient& operator=(const PluginClient&) = delete;

    const pp::PluginMessage::Hello& hello() const { return hello_; }
    pp::Reply reply(pp::Op op);
    base::ExitStatus close();
    std::string stderr_text();

private:
    std::optional<test_support::PluginSession> session_;
    pp::PluginMessage::Hello hello_;
    std::string err_;
};

std::string describe(const pp::Reply& reply);
std::vector<pp::WireEntry> entries_of(const pp::Reply& reply);
std::vector<std::string> names_of(const pp::Reply& reply);  // "dir/" for folders, "link@" for links
std::string bytes_of(const pp::Reply& reply);
pp::WireEntry entry_of(const pp::Reply& reply);
bool is_error(const pp::Reply& reply, pp::PluginErrorKind kind, const std::string& text);
// The error text, or "" when the reply is not an error.
std::string error_text(const pp::Reply& reply);
// Every path below `dir` ("/a", "/a/b", ...), folders with a trailing "/".
std::vector<std::string> walk(PluginClient& client, const std::string& dir = "/");
// Reads a whole stream through ReadStreamNext.
std::string read_stream(PluginClient& client, std::uint64_t id);

}  // namespace zorvik::vane_testing

#define EXPECT_PLUGIN_ERROR(reply, kind, text)                                         \
    do {                                                                               \
        const ::zorvik::plugin_protocol::Reply reply_once_ = (reply);                  \
        EXPECT_TRUE(::zorvik::vane_testing::is_error(reply_once_, (kind), (text)))     \
            << ::zorvik::vane_testing::describe(reply_once_) << " wanted: " << (text); \
    } while (0)
