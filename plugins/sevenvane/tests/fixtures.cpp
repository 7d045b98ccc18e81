#include "fixtures.hpp"

#include <unistd.h>


#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zorvik/plugin_protocol/wire.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::sevenvane::testing {

std::string sevenvane_path() { return test_support::program_path("plugins/sevenvane"); }

PluginSession::PluginSession(const std::string& archive) {
    auto session = test_support::PluginSession::start({.program = sevenvane_path(), .args = {archive}});
    if (!session) {
        ADD_FAILURE() << session.error();
        return;
    }
    hello_ = session->hello();
    session_ = std::move(*session);
}

PluginSession::~PluginSession() {
    if (!session_) return;
    auto status = session_->finish();
    EXPECT_TRUE(status && status->success()) << "sevenvane did not end cleanly";
}

pp::Reply PluginSession::call(pp::Op op, std::vector<pp::PluginMessage::Progress>* progress) {
    if (!session_) return pp::Reply::Error{pp::PluginErrorKind::Other, "test: no plugin"};
    auto reply = session_->call(std::move(op), progress);
    if (!reply) {
        ADD_FAILURE() << reply.error();
        return pp::Reply::Error{pp::PluginErrorKind::Other, "test: " + reply.error()};
    }
    return std::move(*reply);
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

std::string error_text(const pp::Reply& reply) { return test_support::reply_error_text(reply); }
std::optional<pp::PluginErrorKind> error_kind(const pp::Reply& reply) { return test_support::reply_error_kind(reply); }
bool is_ok(const pp::Reply& reply) { return test_support::reply_is_ok(reply); }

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
