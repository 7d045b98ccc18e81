#include "fixtures.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include "zorvik/plugin_protocol/wire.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::zipvane::testing {

std::vector<std::string> unprivileged() {
    if (::geteuid() != 0) return {};
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

std::string zipvane_path() { return test_support::program_path("plugins/zipvane"); }

PluginSession::PluginSession(const std::string& archive, std::vector<std::string> wrapper) {
    static std::atomic<int> counter{0};
    const std::string name = fmt::format("zv-zipvane-test-{}-{}.sock", ::getpid(), counter++);
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_.get(), 1) != 0) {
        ADD_FAILURE() << "cannot listen on " << name;
        return;
    }
    base::SpawnOptions options;
    options.argv = std::move(wrapper);
    options.argv.insert(options.argv.end(), {zipvane_path(), name, archive});
    auto child = base::spawn(options);
    if (!child) {
        ADD_FAILURE() << "cannot start zipvane: " << child.error();
        return;
    }
    child_ = std::move(*child);
    conn_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    auto hello = pp::read_message(conn_.get());
    if (!hello || !*hello || !(*hello)->get_if<pp::PluginMessage::Hello>()) {
        ADD_FAILURE() << "no Hello from zipvane";
        return;
    }
    hello_ = *(*hello)->get_if<pp::PluginMessage::Hello>();
}

PluginSession::~PluginSession() {
    conn_.reset();
    if (child_.running()) {
        auto status = child_.wait(std::chrono::seconds(10));
        EXPECT_TRUE(status && status->exited && status->code == 0) << "zipvane did not end cleanly";
    }
}

pp::Reply PluginSession::call(pp::Op op, std::vector<pp::PluginMessage::Progress>* progress) {
    const std::uint64_t id = next_id_++;
    auto written = pp::write_message(conn_.get(), pp::PluginMessage::Request{id, std::move(op)});
    if (!written) {
        ADD_FAILURE() << "write: " << written.error().text();
        return pp::Reply::Error{pp::PluginErrorKind::Other, "test: write failed"};
    }
    while (true) {
        auto msg = pp::read_message(conn_.get());
        if (!msg || !*msg) {
            ADD_FAILURE() << "zipvane closed the connection";
            return pp::Reply::Error{pp::PluginErrorKind::Other, "test: connection lost"};
        }
        if (auto* p = (*msg)->get_if<pp::PluginMessage::Progress>()) {
            EXPECT_EQ(p->request_id, id);
            if (progress) progress->push_back(*p);
            continue;
        }
        auto* r = (*msg)->get_if<pp::PluginMessage::Response>();
        if (!r) {
            ADD_FAILURE() << "unexpected message";
            continue;
        }
        EXPECT_EQ(r->request_id, id);
        return r->reply;
    }
}

std::vector<pp::WireEntry> PluginSession::list(const std::string& path) {
    auto reply = call(pp::Op::List{path});
    auto* e = reply.get_if<pp::Reply::Entries>();
    if (!e) {
        ADD_FAILURE() << "list " << path << ": " << error_text(reply);
        return {};
    }
    return e->entries;
}

std::string PluginSession::read(const std::string& path) {
    auto reply = call(pp::Op::Read{path, UINT64_MAX});
    auto* b = reply.get_if<pp::Reply::Bytes>();
    if (!b) {
        ADD_FAILURE() << "read " << path << ": " << error_text(reply);
        return {};
    }
    return b->data;
}

int run_tool(const std::vector<std::string>& argv, const std::string& cwd) {
    base::SpawnOptions options;
    options.argv = argv;
    options.cwd = cwd;
    options.stdout_mode = base::Stdio::Null;
    options.stderr_mode = base::Stdio::Null;
    auto child = base::spawn(options);
    if (!child) return -1;
    auto status = child->wait();
    if (!status || !status->exited) return -1;
    return status->code;
}

std::string error_text(const pp::Reply& reply) {
    auto* e = reply.get_if<pp::Reply::Error>();
    return e ? e->message : std::string();
}

std::optional<pp::PluginErrorKind> error_kind(const pp::Reply& reply) {
    auto* e = reply.get_if<pp::Reply::Error>();
    if (!e) return std::nullopt;
    return e->kind;
}

bool is_ok(const pp::Reply& reply) { return reply.get_if<pp::Reply::Ok>() != nullptr; }

void write_raw_zip(const std::string& path, const std::vector<RawEntry>& entries, const std::string& comment) {
    std::ofstream(path, std::ios::binary) << hostile::build_zip(entries, comment);
}

std::string zstd_compress(const std::string& plain) {
    std::string out(ZSTD_compressBound(plain.size()), '\0');
    std::size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

}  // namespace zorvik::zipvane::testing
