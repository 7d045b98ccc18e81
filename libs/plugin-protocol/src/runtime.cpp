/*
 * Runs a plugin process from its arguments to its exit. Without arguments it writes the manifest;
 * otherwise it connects to the host, prepares a handler and serves requests. serve sends Hello,
 * then handles one request at a time: dispatch_request produces the reply, and the Response is
 * written before the loop reads on. Its MessageReader is shared with CancelWatch, so a handler can
 * notice a Cancel while it works. Exits go through std::_Exit, so flushing and cleanup are done by
 * hand.
 */
#include "zorvik/plugin_protocol/runtime.hpp"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/unix_socket.hpp"

namespace zorvik::plugin_protocol {

void abort_plugin(std::string_view text, std::optional<std::string_view> error) {
    std::string line = error ? fmt::format("{}: {}\n", text, *error) : fmt::format("{}\n", text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(kAbortStatus);
}

std::vector<std::string> collect_args(int argc, char** argv) {
    std::vector<std::string> args;
    // The program name is checked for UTF-8 too but left out, so args[0] is the first real
    // argument.
    for (int i = 0; i < argc; ++i) {
        std::string_view a = argv[i] ? argv[i] : "";
        if (!base::is_valid_utf8(a)) {
            abort_plugin("command-line argument is not valid UTF-8", base::display_lossy(a));
        }
        if (i > 0) args.emplace_back(a);
    }
    return args;
}

std::expected<base::UniqueFd, std::string> connect_host_socket(std::string_view name) {
    return base::connect_abstract(name);
}

void set_parent_death_signal() { (void)::prctl(PR_SET_PDEATHSIG, SIGKILL); }

ProtocolResult<void> serve(int fd, std::string_view plugin_id, VfsPlugin& handler) {
    ZORVIK_TRY(write_message(fd, PluginMessage::Hello{kProtocolVersion, std::string(plugin_id)}));
    MessageReader reader(fd);
    for (;;) {
        ZORVIK_TRY_ASSIGN(auto message, reader.next());
        if (!message) return {};
        auto* request = message->get_if<PluginMessage::Request>();
        if (!request) continue;  // the host never sends anything else; drop it
        // Each of these three objects refers to the one before it, so the order matters; they end
        // in reverse before the next request.
        CancelWatch watch(fd, &reader, request->request_id);
        ProgressSink progress(fd, request->request_id, &watch);
        CurrentRequest current(progress);
        Reply reply;
        try {
            reply = dispatch_request(handler, std::move(request->op), progress);
        } catch (const std::exception& e) {
            // An exception from the handler becomes an error Response, so one failed request does
            // not end the loop.
            reply = Reply::Error{PluginErrorKind::Other, e.what()};
        }
        auto written = write_message(fd, PluginMessage::Response{request->request_id, std::move(reply)});
        if (!written && written.error().kind == ProtocolError::Kind::TooLarge) {
            // A reply the host could not read: it hears why instead.
            written = write_message(fd, PluginMessage::Response{
                                            request->request_id,
                                            Reply::Error{PluginErrorKind::TooLarge,
                                                         fmt::format("the reply is too large to send ({})",
                                                                     written.error().text())}});
        }
        if (!written) return written;
    }
}

void run_plugin_program(int argc, char** argv, const PluginProgram& program) {
    auto args = collect_args(argc, argv);
    if (args.empty()) {
        program.write_manifest();
        std::_Exit(0);  // write_manifest does not return; never reached
    }
    if (program.kind == PluginProgramKind::Packer && args.size() < 2) abort_plugin(program.usage);

    // Taken before connecting and preparing, so the later comparison also notices a host that
    // ended during those steps.
    pid_t parent = ::getppid();
    auto fd = connect_host_socket(args[0]);
    if (!fd) {
        abort_plugin(program.kind == PluginProgramKind::Packer ? "connect to host" : "connect to host socket",
                     fd.error());
    }
    std::unique_ptr<VfsPlugin> handler;
    try {
        handler = program.prepare(args);
    } catch (const std::exception& e) {
        abort_plugin("prepare", e.what());
    }
    set_parent_death_signal();
    // A host that ended before the signal was armed can no longer send it.
    if (::getppid() != parent) abort_plugin("host ended before the plugin was ready");
    // prepare may return null; that becomes an error here and ends in abort_plugin below.
    auto result = handler ? serve(fd->get(), program.plugin_id, *handler)
                          : ProtocolResult<void>(std::unexpected(ProtocolError::decode("plugin has no handler")));
    // std::_Exit runs no destructors, so the handler is destroyed explicitly, while the connection
    // is still open.
    handler.reset();
    fd->reset();
    if (!result) abort_plugin("serve", result.error().text());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

}  // namespace zorvik::plugin_protocol
