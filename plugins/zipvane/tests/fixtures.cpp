#include "fixtures.hpp"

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
    auto session = test_support::PluginSession::start(
        {.program = zipvane_path(), .args = {archive}, .wrapper = std::move(wrapper)});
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
    EXPECT_TRUE(status && status->success()) << "zipvane did not end cleanly";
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

std::string error_text(const pp::Reply& reply) { return test_support::reply_error_text(reply); }
std::optional<pp::PluginErrorKind> error_kind(const pp::Reply& reply) { return test_support::reply_error_kind(reply); }
bool is_ok(const pp::Reply& reply) { return test_support::reply_is_ok(reply); }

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
