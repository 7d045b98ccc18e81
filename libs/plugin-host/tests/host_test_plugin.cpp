// zorvik_host_test_plugin: a plugin program for the plugin host's tests and
// benchmark that sends replies a well-behaved plugin would not: unsafe entry
// names, edge-case times, error replies of every kind, replies of the wrong
// kind, and large listings. Knobs come as "knob=value" arguments.
//
//   List "/unsafe"          entries named "", ".", "..", "a/b", "a\b", "nul\0x",
//                           5000 bytes of 'n', then "kept"
//   List "/big/<n>"         n entries "file-000000" ... with size and time,
//                           encoded once and sent again from those bytes
//   List "/long-names/<n>"  n entries with names of 4000 bytes each
//   Stat "/error/<k>/<len>" Error of kind k with a message of len bytes
//   Read "/ok-reply"        an Ok reply
//   Stat, other paths       a file entry named after the path
//   Unlock                  Ok
//   anything else           Error Unsupported "<Op> not supported"
//
//   die_then_stall=<path>   at the first List: exit unanswered when <path>
//                           does not exist (creating it), else never answer
//   ignore_close=1          keep running after the host closed the socket
//   no_hello=1              connect, then send nothing at all
//   die_opening=1           connect, then exit with status 3 before Hello, as a
//                           plugin that crashes while opening its archive
//   die_opening_if=<path>   the same, but only when <path> exists
//   start_log=<path>        append one line "start" at every start
//   pid_file=<path>         write the process id there at start

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "zorvik/plugin_protocol/runtime.hpp"
#include "zorvik/plugin_protocol/wire.hpp"

namespace pp = zorvik::plugin_protocol;

namespace {

std::map<std::string, std::string> g_knobs;

std::string knob(const std::string& name) {
    auto it = g_knobs.find(name);
    return it == g_knobs.end() ? std::string{} : it->second;
}

[[noreturn]] void sleep_forever() {
    for (;;) ::pause();
}

pp::WireEntry file_entry(std::string name, std::uint64_t size = 7) {
    return pp::WireEntry{.name = std::move(name), .mtime = 1'700'000'000, .size = size, .mode = 0100644u};
}

pp::Reply answer(const pp::Op& op) {
    if (op.get_if<pp::Op::QueryCaps>()) return pp::Reply::Caps{pp::Capabilities{.can_stat_tree = true}};
    if (op.get_if<pp::Op::Unlock>()) return pp::Reply::Ok{};
    if (auto* l = op.get_if<pp::Op::List>()) {
        if (auto marker = knob("die_then_stall"); !marker.empty()) {
            if (::access(marker.c_str(), F_OK) != 0) {
                std::ofstream(marker) << "died\n";
                std::_Exit(3);
            }
            sleep_forever();
        }
        std::vector<pp::WireEntry> out;
        if (unsigned n = 0; std::sscanf(l->path.c_str(), "/long-names/%u", &n) == 1) {
            for (unsigned i = 0; i < n; ++i) out.push_back(file_entry(fmt::format("{:06}", i) + std::string(3994, 'n')));
        }
        if (l->path == "/unsafe") {
            for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                     std::string("a\\b"), std::string("nul\0x", 5), std::string(5000, 'n'),
                                     std::string("kept")})
                out.push_back(file_entry(std::move(name)));
        }
        return pp::Reply::Entries{std::move(out)};
    }
    if (auto* s = op.get_if<pp::Op::Stat>()) {
        unsigned kind = 0, len = 0;
        if (std::sscanf(s->path.c_str(), "/error/%u/%u", &kind, &len) == 2) {
            // Two-byte characters so that a cut can fall inside one.
            std::string message;
            while (message.size() + 2 <= len) message += "\xC3\xA9";
            if (message.size() < len) message += "e";
            return pp::Reply::Error{static_cast<pp::PluginErrorKind>(kind), message};
        }
        return pp::Reply::Entry{file_entry(s->path.substr(s->path.rfind('/') + 1))};
    }
    if (auto* r = op.get_if<pp::Op::Read>(); r && r->path == "/ok-reply") return pp::Reply::Ok{};
    return pp::Reply::Error{pp::PluginErrorKind::Unsupported, fmt::format("{} not supported", pp::op_kind_name(op.kind()))};
}

std::vector<pp::WireEntry> big_listing(std::uint64_t n) {
    std::vector<pp::WireEntry> out;
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(file_entry(fmt::format("file-{:06}", i), i));
    return out;
}

// A large listing is encoded once; later answers only put their request id
// into the same bytes, so that a benchmark sees the transfer, not the encoding.
bool send_big_listing(int fd, std::uint64_t request_id, std::uint64_t n) {
    static std::map<std::uint64_t, std::pair<std::string, std::size_t>> cache;
    constexpr std::uint64_t kSentinel = 0x5A17C0DE5A17C0DEull;
    auto it = cache.find(n);
    if (it == cache.end()) {
        std::string bytes = pp::encode_message(pp::PluginMessage::Response{kSentinel, pp::Reply::Entries{big_listing(n)}});
        std::string needle(reinterpret_cast<const char*>(&kSentinel), sizeof kSentinel);
        it = cache.emplace(n, std::make_pair(bytes, bytes.find(needle))).first;
    }
    auto& [bytes, at] = it->second;
    if (at == std::string::npos)
        return pp::write_message(fd, pp::PluginMessage::Response{request_id, pp::Reply::Entries{big_listing(n)}})
            .has_value();
    std::memcpy(bytes.data() + at, &request_id, sizeof request_id);
    return pp::socket_send_all(fd, bytes).has_value();
}

}  // namespace

int main(int argc, char** argv) {
    auto args = pp::collect_args(argc, argv);
    if (args.empty()) pp::abort_plugin("usage: zorvik_host_test_plugin <socket> [knob=value ...]");
    for (std::size_t i = 1; i < args.size(); ++i) {
        auto eq = args[i].find('=');
        if (eq != std::string::npos && eq > 0) g_knobs[args[i].substr(0, eq)] = args[i].substr(eq + 1);
    }
    if (auto pid_file = knob("pid_file"); !pid_file.empty()) std::ofstream(pid_file) << ::getpid() << '\n';
    auto fd = pp::connect_host_socket(args[0]);
    if (!fd) pp::abort_plugin("connect to host", fd.error());
    pp::set_parent_death_signal();
    if (auto log = knob("start_log"); !log.empty()) std::ofstream(log, std::ios::app) << "start\n";
    if (knob("no_hello") == "1") sleep_forever();
    if (knob("die_opening") == "1") std::_Exit(3);
    if (auto marker = knob("die_opening_if"); !marker.empty() && ::access(marker.c_str(), F_OK) == 0) std::_Exit(3);
    if (!pp::write_message(fd->get(), pp::PluginMessage::Hello{pp::kProtocolVersion, "host-test"})) return 101;
    for (;;) {
        auto message = pp::read_message(fd->get());
        if (!message || !*message) break;
        auto* request = (*message)->get_if<pp::PluginMessage::Request>();
        if (!request) continue;
        if (auto* l = request->op.get_if<pp::Op::List>(); l && l->path.starts_with("/big/")) {
            if (!send_big_listing(fd->get(), request->request_id, std::strtoull(l->path.c_str() + 5, nullptr, 10)))
                break;
            continue;
        }
        // Sent as encoded, past the size check of write_message: a plugin of
        // another make may send an answer larger than the host reads.
        const std::string framed =
            pp::encode_message(pp::PluginMessage::Response{request->request_id, answer(request->op)});
        if (framed.empty() || !pp::socket_send_all(fd->get(), framed)) break;
    }
    if (knob("ignore_close") == "1") sleep_forever();
    return 0;
}
