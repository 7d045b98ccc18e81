#include "zorvik/test_support/plugin_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zorvik/plugin_protocol/packer.hpp"
#include "zorvik/plugin_protocol/wire.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::test_support {

namespace pp = plugin_protocol;

std::string sh(const std::string& command) {
    auto r = base::run_capture({"/bin/sh", "-c", command}, std::chrono::minutes(5));
    if (!r) {
        ADD_FAILURE() << "cannot run: " << command;
        return {};
    }
    if (!r->status.success()) {
        ADD_FAILURE() << "command failed (" << base::exit_status_text(r->status) << "): " << command << "\n" << r->err;
    }
    return r->out;
}

std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

bool have_tools(std::initializer_list<const char*> tools) {
    for (const char* t : tools) {
        if (!have_tool(t)) return false;
    }
    return true;
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    EXPECT_TRUE(f.good()) << path;
}

std::string read_file(const std::string& path) { return read_text(path); }

PluginClient::PluginClient(PluginClientOptions options) : expect_clean_exit_(options.expect_clean_exit) {
    auto session = PluginSession::start({.program = std::move(options.program),
                                         .args = std::move(options.args),
                                         .wrapper = std::move(options.wrapper),
                                         .pipe_stderr = options.pipe_stderr,
                                         .connect_timeout = options.connect_timeout});
    if (!session) {
        ADD_FAILURE() << session.error();
        return;
    }
    session_ = std::move(*session);
    (void)pp::set_socket_timeouts(session_->fd(), options.io_timeout, options.io_timeout);
    hello_ = session_->hello();
}

PluginClient::~PluginClient() {
    if (!session_) return;
    auto status = close();
    if (expect_clean_exit_) {
        EXPECT_TRUE(status.success()) << "the plugin did not end cleanly\n" << err_;
    }
}

void PluginClient::send(const pp::PluginMessage& message) {
    auto w = pp::write_message(session_ ? session_->fd() : -1, message);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().text());
}

pp::Reply PluginClient::call(pp::Op op, std::vector<pp::PluginMessage::Progress>* progress,
                             std::vector<pp::PluginMessage::ItemDone>* items) {
    if (!session_) return pp::Reply::Error{pp::PluginErrorKind::Other, "no plugin"};
    auto reply = session_->call(std::move(op), progress, items);
    if (!reply) {
        ADD_FAILURE() << reply.error() << "\n" << stderr_text();
        return pp::Reply::Error{pp::PluginErrorKind::Other, "connection lost"};
    }
    return std::move(*reply);
}

Result PluginClient::request(pp::Op op) {
    Result out;
    out.reply = call(std::move(op), &out.progress, &out.items);
    return out;
}

std::vector<pp::WireEntry> PluginClient::list(const std::string& path) {
    auto reply = call(pp::Op::List{path});
    auto* e = reply.get_if<pp::Reply::Entries>();
    if (!e) {
        ADD_FAILURE() << "list " << path << ": " << describe(reply);
        return {};
    }
    return e->entries;
}

std::string PluginClient::read(const std::string& path) {
    auto reply = call(pp::Op::Read{path, UINT64_MAX});
    auto* b = reply.get_if<pp::Reply::Bytes>();
    if (!b) {
        ADD_FAILURE() << "read " << path << ": " << describe(reply);
        return {};
    }
    return b->data;
}

base::ExitStatus PluginClient::close() {
    if (!session_) return {};
    auto st = session_->finish(std::chrono::seconds(30));
    stderr_text();
    session_.reset();
    return st.value_or(base::ExitStatus{});
}

std::string PluginClient::stderr_text() {
    if (session_ && session_->child().stderr_pipe()) {
        const int fd = session_->child().stderr_pipe().get();
        int fl = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) err_.append(buf, static_cast<std::size_t>(n));
    }
    return err_;
}

std::string describe(const pp::Reply& reply) {
    if (auto* e = reply.get_if<pp::Reply::Error>()) {
        return fmt::format("Error({}, \"{}\")", pp::plugin_error_kind_name(e->kind), e->message);
    }
    return std::string(pp::reply_kind_name(reply.kind()));
}

std::vector<pp::WireEntry> entries_of(const pp::Reply& reply) {
    auto* e = reply.get_if<pp::Reply::Entries>();
    EXPECT_NE(e, nullptr) << describe(reply);
    return e ? e->entries : std::vector<pp::WireEntry>{};
}

std::vector<std::string> names_of(const pp::Reply& reply) {
    std::vector<std::string> out;
    for (const auto& e : entries_of(reply)) out.push_back(e.name + (e.is_dir ? "/" : "") + (e.is_symlink ? "@" : ""));
    return out;
}

std::string bytes_of(const pp::Reply& reply) {
    auto* b = reply.get_if<pp::Reply::Bytes>();
    EXPECT_NE(b, nullptr) << describe(reply);
    return b ? b->data : std::string();
}

pp::WireEntry entry_of(const pp::Reply& reply) {
    auto* e = reply.get_if<pp::Reply::Entry>();
    EXPECT_NE(e, nullptr) << describe(reply);
    return e ? e->entry : pp::WireEntry{};
}

std::uint64_t stream_id_of(const pp::Reply& reply) {
    auto* s = reply.get_if<pp::Reply::StreamId>();
    EXPECT_NE(s, nullptr) << describe(reply);
    return s ? s->stream_id : 0;
}

bool is_error(const pp::Reply& reply, pp::PluginErrorKind kind, const std::string& text) {
    auto* e = reply.get_if<pp::Reply::Error>();
    return e && e->kind == kind && e->message == text;
}

std::string error_text(const pp::Reply& reply) { return reply_error_text(reply); }
std::optional<pp::PluginErrorKind> error_kind(const pp::Reply& reply) { return reply_error_kind(reply); }
bool is_ok(const pp::Reply& reply) { return reply_is_ok(reply); }

std::vector<std::string> walk(PluginClient& client, const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : entries_of(client.reply(pp::Op::List{dir}))) {
        std::string path = (dir == "/" ? "" : dir) + "/" + e.name;
        out.push_back(path + (e.is_dir ? "/" : ""));
        if (e.is_dir) {
            auto below = walk(client, path);
            out.insert(out.end(), below.begin(), below.end());
        }
    }
    return out;
}

std::string read_stream(PluginClient& client, std::uint64_t id) {
    std::string out;
    for (;;) {
        auto r = client.reply(pp::Op::ReadStreamNext{id});
        auto* b = r.get_if<pp::Reply::Bytes>();
        if (!b) {
            ADD_FAILURE() << describe(r);
            return out;
        }
        if (b->data.empty()) return out;
        EXPECT_LE(b->data.size(), pp::kStreamChunkSize);
        out += b->data;
    }
}

}  // namespace zorvik::test_support
