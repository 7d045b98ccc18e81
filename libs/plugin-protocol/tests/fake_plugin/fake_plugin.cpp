// zorvik_fake_plugin: a plugin program for tests of the plugin host. It speaks
// the real protocol through the protocol library and acts out the scenario
// it is told to.
//
// Command line:
//   zorvik_fake_plugin                      write the manifest (see below), exit 0
//   zorvik_fake_plugin <socket> [knob=value ...]
//
// Every knob can be given as an argument "knob=value" after the socket name
// or as the environment variable ZORVIK_FAKE_<KNOB> (upper case); an argument
// wins. Arguments that are not "knob=value" (an archive path, connection
// values) are ignored.
//
//   mode=normal           (default) greet with id "fake" and serve the tree below
//   mode=no-connect       never connect; sleep until killed
//   mode=wrong-version    greet with protocol version 2, then serve normally
//   mode=stall            at the trigger request, stop answering (sleep until killed)
//   mode=die              at the trigger request, exit with status 3 unanswered
//   mode=die-mid-reply    at the trigger request, send half of the response, exit 3
//   mode=flood-stderr     write flood_bytes of text lines to stderr, then serve
//   mode=wrong-id         answer the trigger request with its id + 1000
//   mode=caps-error       answer QueryCaps with Error{Other, "capabilities unavailable"}
//   mode=refuse-password  answer every Unlock with Error{WrongPassword, "wrong password"}
//   mode=exit-after-hello greet, then exit 0 without reading
//
//   trigger=<op>          which request sets off stall, die, die-mid-reply and
//                         wrong-id: an Op name ("List", "Read", ...) or "any";
//                         default: any request except QueryCaps
//   once_file=<path>      with stall/die/die-mid-reply/wrong-id: act out the
//                         scenario only when <path> does not exist yet (it is
//                         created first), so a restarted plugin behaves normally
//   password=<text>       the archive is locked: List/Stat/Read answer
//                         PasswordRequired until Unlock with this text;
//                         another text gives WrongPassword
//   flood_bytes=<n>       bytes written by flood-stderr (default 4194304)
//   hello_delay_ms=<n>    wait this long before connecting
//   request_before_hello_ms=<n>  greet only once the host's first request has
//                         come, waiting at most this long; none: exit 101
//   request_delay_ms=<n>  wait this long before answering each request
//   pid_file=<path>       write the process id there at start
//   log_file=<path>       append one line per request received: "<id> <Op name>"
//   plugin_id=<text>      the id sent in Hello (default "fake")
//
// Served tree (normal answers):
//   /docs/          directory, mode 040755
//   /docs/readme.txt  "hello from the fake plugin\n"
//   /data.bin       1024 bytes, byte i = i % 256
//   /empty.txt      0 bytes
// Capabilities: can_write, can_mkdir, can_read_range, can_read_stream,
// can_stat_tree, can_add_local (and locked while a password is pending).
// Read streams hand out chunks of 100 bytes; Pack and AddLocal send one
// Progress per entry when asked and always succeed; Write, Mkdir, Rename and
// Remove change the in-memory tree.
//
// Manifest mode (no arguments): writes the fake's own manifest (id "fake",
// kind "packer", extension "fake") beside the executable. With
// ZORVIK_FAKE_MANIFEST=several it writes three manifests under their own names,
// as a plugin that ships several does.

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zorvik/base/try.hpp"
#include "zorvik/plugin_protocol/manifest.hpp"
#include "zorvik/plugin_protocol/packer.hpp"
#include "zorvik/plugin_protocol/plugin.hpp"
#include "zorvik/plugin_protocol/runtime.hpp"
#include "zorvik/plugin_protocol/vfs_path.hpp"
#include "zorvik/plugin_protocol/wire.hpp"

namespace pp = zorvik::plugin_protocol;

namespace {

constexpr std::string_view kFakeManifest = R"toml(id = "fake"
name = "Fake plugin"
version = "0.0.1"
kind = "packer"
exe = "zorvik_fake_plugin"

[packer]
extensions = ["fake"]
mime = ["application/x-zorvik-fake"]
can_pack = true
compression_levels = ["Store", "Best"]
supports_password = true
supports_chunking = false
icon = "\uf410"
)toml";

constexpr pp::ManifestFile kSeveralManifests[] = {
    {"fake-a.toml", "id = \"fake.a\"\n"},
    {"fake-b.toml", "id = \"fake.b\"\n"},
    {"fake-c.toml", "id = \"fake.c\"\n"},
};

std::map<std::string, std::string> g_knobs;

std::optional<std::string> knob(const std::string& name) {
    if (auto it = g_knobs.find(name); it != g_knobs.end()) return it->second;
    std::string env = "ZORVIK_FAKE_";
    for (char c : name) env.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (const char* v = std::getenv(env.c_str())) return std::string(v);
    return std::nullopt;
}

std::string knob_or(const std::string& name, std::string fallback) { return knob(name).value_or(std::move(fallback)); }

std::uint64_t knob_number(const std::string& name, std::uint64_t fallback) {
    auto v = knob(name);
    if (!v || v->empty()) return fallback;
    return std::strtoull(v->c_str(), nullptr, 10);
}

[[noreturn]] void sleep_forever() {
    for (;;) ::pause();
}

struct Node {
    bool is_dir = false;
    std::string data;
};

class FakePlugin : public pp::VfsPlugin {
public:
    FakePlugin() {
        nodes_["/"] = Node{true, {}};
        nodes_["/docs"] = Node{true, {}};
        nodes_["/docs/readme.txt"] = Node{false, "hello from the fake plugin\n"};
        std::string bin(1024, '\0');
        for (std::size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<char>(i % 256);
        nodes_["/data.bin"] = Node{false, bin};
        nodes_["/empty.txt"] = Node{false, {}};
        password_ = knob("password");
    }

    pp::PluginResult<std::vector<pp::WireEntry>> list(const std::string& path) override {
        if (auto e = locked()) return std::unexpected(*e);
        auto key = pp::normalize_vfs_path(path);
        auto it = nodes_.find(key);
        if (it == nodes_.end()) return std::unexpected(pp::PluginError{pp::PluginErrorKind::NotFound, key});
        if (!it->second.is_dir) return std::unexpected(pp::PluginError{pp::PluginErrorKind::NotADirectory, key});
        std::vector<pp::WireEntry> out;
        for (const auto& [k, node] : nodes_) {
            if (k != "/" && pp::vfs_parent(k) == key) out.push_back(entry(k, node));
        }
        return out;
    }

    pp::PluginResult<void> mkdir(const std::string& path) override {
        auto key = pp::normalize_vfs_path(path);
        if (nodes_.contains(key)) return std::unexpected(pp::PluginError{pp::PluginErrorKind::AlreadyExists, key});
        nodes_[key] = Node{true, {}};
        return {};
    }

    pp::PluginResult<void> rename(const std::string& from, const std::string& to) override {
        auto a = pp::normalize_vfs_path(from);
        auto b = pp::normalize_vfs_path(to);
        auto it = nodes_.find(a);
        if (it == nodes_.end()) return std::unexpected(pp::PluginError{pp::PluginErrorKind::NotFound, a});
        Node n = it->second;
        nodes_.erase(it);
        nodes_[b] = std::move(n);
        return {};
    }

    pp::PluginResult<void> remove(const std::string& path, bool) override {
        auto key = pp::normalize_vfs_path(path);
        if (nodes_.erase(key) == 0) return std::unexpected(pp::PluginError{pp::PluginErrorKind::NotFound, key});
        return {};
    }

    pp::PluginResult<std::string> read(const std::string& path, std::uint64_t cap) override {
        if (auto e = locked()) return std::unexpected(*e);
        auto key = pp::normalize_vfs_path(path);
        auto it = nodes_.find(key);
        if (it == nodes_.end() || it->second.is_dir)
            return std::unexpected(pp::PluginError{pp::PluginErrorKind::NotFound, key});
        if (it->second.data.size() > cap) {
            return std::unexpected(pp::PluginError{pp::PluginErrorKind::TooLarge,
                                                   fmt::format("{} bytes (cap {})", it->second.data.size(), cap)});
        }
        return it->second.data;
    }

    pp::PluginResult<void> write(const std::string& path, std::string data) override {
        nodes_[pp::normalize_vfs_path(path)] = Node{false, std::move(data)};
        return {};
    }

    pp::PluginResult<pp::Capabilities> capabilities() override {
        if (knob_or("mode", "normal") == "caps-error")
            return std::unexpected(pp::PluginError::other("capabilities unavailable"));
        return pp::Capabilities{.can_write = true,
                                .can_mkdir = true,
                                .locked = password_.has_value() && !unlocked_,
                                .can_read_range = true,
                                .can_read_stream = true,
                                .can_stat_tree = true,
                                .can_add_local = true};
    }

    pp::PluginResult<void> pack(pp::Op::Pack request, const pp::ProgressSink& progress) override {
        if (request.entries.empty()) return std::unexpected(pp::PluginError::other("nothing to pack"));
        std::uint64_t n = 0;
        for (const auto& e : request.entries) {
            if (request.progress) progress.send(++n, e.archive_name);
        }
        return {};
    }

    pp::PluginResult<void> unlock(const std::string& password) override {
        if (knob_or("mode", "normal") == "refuse-password" || (password_ && password != *password_))
            return std::unexpected(pp::PluginError{pp::PluginErrorKind::WrongPassword, "wrong password"});
        unlocked_ = true;
        return {};
    }

    pp::PluginResult<pp::WireEntry> stat(const std::string& path) override {
        if (auto e = locked()) return std::unexpected(*e);
        auto key = pp::normalize_vfs_path(path);
        auto it = nodes_.find(key);
        if (it == nodes_.end()) return std::unexpected(pp::PluginError{pp::PluginErrorKind::NotFound, key});
        return entry(key, it->second);
    }

    pp::PluginResult<std::uint64_t> open_read_stream(const std::string& path) override {
        ZORVIK_TRY_ASSIGN(auto data, read(path, UINT64_MAX));
        std::uint64_t id = next_stream_++;
        streams_[id] = std::move(data);
        return id;
    }

    pp::PluginResult<std::string> read_stream_next(std::uint64_t id) override {
        auto it = streams_.find(id);
        if (it == streams_.end())
            return std::unexpected(pp::PluginError::other(fmt::format("unknown stream id {}", id)));
        std::string chunk = it->second.substr(0, 100);
        it->second.erase(0, chunk.size());
        return chunk;
    }

    pp::PluginResult<void> close_read_stream(std::uint64_t id) override {
        streams_.erase(id);
        return {};
    }

    pp::PluginResult<pp::TreeStats> stat_tree(const std::string& path) override {
        auto key = pp::normalize_vfs_path(path);
        pp::TreeStats stats;
        for (const auto& [k, node] : nodes_) {
            bool below = key == "/" || k == key || k.starts_with(key + "/");
            if (below && !node.is_dir) {
                stats.byte_count += node.data.size();
                stats.file_count += 1;
            }
        }
        return stats;
    }

    pp::PluginResult<void> add_local(pp::Op::AddLocal request, const pp::ProgressSink& progress) override {
        std::uint64_t n = 0;
        for (const auto& e : request.entries) {
            if (request.progress) progress.send(++n, e.archive_name);
        }
        return {};
    }

private:
    std::optional<pp::PluginError> locked() const {
        if (password_ && !unlocked_) return pp::PluginError{pp::PluginErrorKind::PasswordRequired, "archive is encrypted"};
        return std::nullopt;
    }

    static pp::WireEntry entry(const std::string& key, const Node& n) {
        return pp::WireEntry{.name = std::string(pp::vfs_file_name(key)),
                             .mtime = 1'700'000'000,
                             .size = n.is_dir ? 0 : n.data.size(),
                             .mode = n.is_dir ? 040755u : 0100644u,
                             .is_dir = n.is_dir};
    }

    std::map<std::string, Node> nodes_;
    std::map<std::uint64_t, std::string> streams_;
    std::uint64_t next_stream_ = 1;
    std::optional<std::string> password_;
    bool unlocked_ = false;
};

bool is_trigger(const pp::Op& op) {
    std::string trigger = knob_or("trigger", "");
    if (trigger.empty()) return op.kind() != pp::OpKind::QueryCaps;
    return trigger == "any" || trigger == pp::op_kind_name(op.kind());
}

// True when the scenario should be acted out now (once_file not there yet).
bool scenario_armed() {
    auto once = knob("once_file");
    if (!once || once->empty()) return true;
    if (::access(once->c_str(), F_OK) == 0) return false;
    std::ofstream(*once) << "armed\n";
    return true;
}

void log_request(const pp::PluginMessage::Request& r) {
    auto path = knob("log_file");
    if (!path || path->empty()) return;
    std::ofstream(*path, std::ios::app) << r.request_id << ' ' << pp::op_kind_name(r.op.kind()) << '\n';
}

int serve_fake(int fd, const std::string& mode) {
    FakePlugin plugin;
    std::uint32_t version = mode == "wrong-version" ? 2 : pp::kProtocolVersion;
    if (auto wait = knob_number("request_before_hello_ms", 0); wait > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait)) != 1) return 101;
    }
    if (!pp::write_message(fd, pp::PluginMessage::Hello{version, knob_or("plugin_id", "fake")})) return 101;
    if (mode == "exit-after-hello") return 0;
    std::uint64_t request_delay = knob_number("request_delay_ms", 0);
    bool armed_checked = false;
    bool armed = false;
    for (;;) {
        auto message = pp::read_message(fd);
        if (!message) {
            std::fprintf(stderr, "serve: %s\n", message.error().text().c_str());
            return 101;
        }
        if (!*message) return 0;
        auto* request = (*message)->get_if<pp::PluginMessage::Request>();
        if (!request) continue;
        log_request(*request);
        if (request_delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(request_delay));
        std::uint64_t id = request->request_id;
        bool scripted = mode == "stall" || mode == "die" || mode == "die-mid-reply" || mode == "wrong-id";
        if (scripted && is_trigger(request->op)) {
            if (!armed_checked) {
                armed = scenario_armed();
                armed_checked = true;
            }
            if (armed) {
                if (mode == "stall") sleep_forever();
                if (mode == "die") std::_Exit(3);
                if (mode == "die-mid-reply") {
                    auto bytes = pp::encode_message(pp::PluginMessage::Response{id, pp::Reply::Ok{}});
                    (void)pp::socket_send_all(fd, std::string_view(bytes).substr(0, bytes.size() / 2));
                    std::_Exit(3);
                }
                if (mode == "wrong-id") id += 1000;
            }
        }
        pp::ProgressSink progress(fd, request->request_id);
        pp::Reply reply = pp::dispatch_request(plugin, std::move(request->op), progress);
        if (!pp::write_message(fd, pp::PluginMessage::Response{id, std::move(reply)})) return 101;
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto args = pp::collect_args(argc, argv);
    if (args.empty()) {
        const char* which = std::getenv("ZORVIK_FAKE_MANIFEST");
        std::string_view w = which ? which : "";
        if (w == "several") pp::write_manifests(kSeveralManifests);
        pp::write_manifest(kFakeManifest);
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        auto eq = args[i].find('=');
        if (eq != std::string::npos && eq > 0) g_knobs[args[i].substr(0, eq)] = args[i].substr(eq + 1);
    }
    if (auto pid_file = knob("pid_file"); pid_file && !pid_file->empty()) std::ofstream(*pid_file) << ::getpid() << '\n';

    std::string mode = knob_or("mode", "normal");
    if (mode == "no-connect") sleep_forever();
    if (auto delay = knob_number("hello_delay_ms", 0); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (mode == "flood-stderr") {
        std::uint64_t total = knob_number("flood_bytes", 4ull * 1024 * 1024);
        std::string line = "fake plugin noise: " + std::string(60, 'x') + "\n";
        for (std::uint64_t written = 0; written < total; written += line.size()) {
            if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size()) break;
        }
        std::fflush(stderr);
    }

    auto fd = pp::connect_host_socket(args[0]);
    if (!fd) pp::abort_plugin("connect to host", fd.error());
    pp::set_parent_death_signal();
    int status = serve_fake(fd->get(), mode);
    fd->reset();
    return status;
}
