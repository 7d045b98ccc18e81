// The plugin program runtime: command line, connection to the host, the
// parent-death signal, the request loop `serve`, and the program's end.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/plugin.hpp"
#include "zorvik/plugin_protocol/wire.hpp"

namespace zorvik::plugin_protocol {

// Exit status of a plugin that cannot go on.
inline constexpr int kAbortStatus = 101;

// Prints "text: error" (or just the text) and a line end to standard error
// and ends the process with status 101.
[[noreturn]] void abort_plugin(std::string_view text, std::optional<std::string_view> error = std::nullopt);

// The arguments after the program name. Aborts when the program name or an
// argument is not valid UTF-8.
std::vector<std::string> collect_args(int argc, char** argv);

// Connects to `name` in the abstract Unix-socket namespace with a plain
// blocking connect. The error is an OS error text ("msg (os error N)").
std::expected<base::UniqueFd, std::string> connect_host_socket(std::string_view name);

// Sets the parent-death signal of the process to SIGKILL.
void set_parent_death_signal();

// Sends Hello, then answers every Request through the handler until the host
// closes the connection (normal return). Hello, Response, Progress and a
// Cancel that came after its request was answered are dropped unanswered; a
// Cancel of the request being served is seen by its CancelWatch. A read or
// write failure ends the loop with that error.
ProtocolResult<void> serve(int fd, std::string_view plugin_id, VfsPlugin& handler);

// Which connect-failure text and argument rules apply.
enum class PluginProgramKind { Packer, Network, Renderer };

struct PluginProgram {
    PluginProgramKind kind = PluginProgramKind::Packer;
    std::string plugin_id;  // sent in Hello
    std::string usage;      // packers: "usage: zipvane <socket> <archive>"
    // Started without arguments; must not return (write_manifest does not).
    std::function<void()> write_manifest;
    // Runs after the connection is made: a packer opens its archive here
    // (args[1] is the archive path), a network plugin reads its connection
    // values from args[1...]. `args` holds every argument, socket name first.
    std::function<std::unique_ptr<VfsPlugin>(const std::vector<std::string>& args)> prepare;
};

// The whole program entry of a file-system plugin: manifest mode without
// arguments; otherwise usage check, connect (aborts with "connect to host"
// or "connect to host socket"), prepare, parent-death signal, serve. Exits
// with 0 when the host closed the connection, else aborts with "serve".
[[noreturn]] void run_plugin_program(int argc, char** argv, const PluginProgram& program);

}  // namespace zorvik::plugin_protocol
