#include "fixtures.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zorvik/plugin_protocol/wire.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::sevenvane::testing {

std::string sevenvane_path() { return test_support::program_path("plugins/sevenvane"); }

PluginSession::PluginSession(const std::string& archive) {
    static std::atomic<int> counter{0};
    const std::string name = fmt::format("zv-sevenvane-test-{}-{}.sock", ::getpid(), counter++);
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
    options.argv = {sevenvane_path(), name, archive};
    auto child = base::spawn(options);
    if (!child) {
        ADD_FAILURE() << "cannot start sevenvane: " << child.error();
        return;
    }
    child_ = std::move(*child);
    conn_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    auto hello = pp::read_message(conn_.get());
    if (!hello || !*hello || !(*hello)->get_if<pp::PluginMessage::Hello>()) {
        ADD_FAILURE() << "no Hello from sevenvane";
        return;
    }
    hello_ = *(*hello)->get_if<pp::PluginMessage::Hello>();
}

PluginSession::~PluginSession() {
    conn_.reset();
    if (child_.running()) {
        auto status = child_.wait(std::chrono::seconds(10));
        EXPECT_TRUE(status && status->exited && status->code == 0) << "sevenvane did not end cleanly";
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
            ADD_FAILURE() << "sevenvane closed the connection";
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

int run_tool(const std::vector<std::string>& argv, const std::string& cwd, std::string* out) {
    base::SpawnOptions options;
    options.argv = argv;
    options.cwd = cwd;
    options.stdout_mode = out ? base::Stdio::Pipe : base::Stdio::Null;
    options.stderr_mode = base::Stdio::Null;
    options.stdin_mode = base::Stdio::Null;
    auto child = base::spawn(options);
    if (!child) return -1;
    if (out) {
        out->clear();
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
            if (n <= 0) break;
            out->append(buf, static_cast<std::size_t>(n));
        }
    }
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

std::string sample_text(std::size_t size, unsigned seed) {
    std::string block;
    unsigned x = seed;
    for (int i = 0; i < 50000; ++i) {
        x = x * 1103515245 + 12345;
        block += static_cast<char>('a' + (x >> 16) % 23);
        if (i % 61 == 0) block += " lorem ipsum ";
    }
    std::string s;
    while (s.size() < size) s += block.substr(0, std::min(block.size(), size - s.size()));
    return s;
}

}  // namespace zorvik::sevenvane::testing
