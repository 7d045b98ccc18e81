#include "fixtures.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zorvik/plugin_protocol/wire.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::tarvane::testing {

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

bool have_tools(std::initializer_list<const char*> tools) {
    for (const char* t : tools) {
        if (!test_support::have_tool(t)) return false;
    }
    return true;
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(f.good()) << path;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>("abcdefghij\n0123"[(x >> 16) % 15]);
    }
    return out;
}

std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

OpenCounter::OpenCounter(const std::string& path) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    // Reads and closes in between keep two opens from being merged into one event.
    EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE), 0);
}

OpenCounter::~OpenCounter() {
    if (fd_ >= 0) ::close(fd_);
}

int OpenCounter::count() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            auto* ev = reinterpret_cast<inotify_event*>(buf + off);
            if (ev->mask & IN_OPEN) ++opens_;
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    return opens_;
}

std::string tarvane_path() { return test_support::program_path("plugins/tarvane"); }

PluginClient::PluginClient(const std::string& archive, std::string program) {
    if (program.empty()) program = tarvane_path();
    auto session = test_support::PluginSession::start(
        {.program = program, .args = {archive}, .pipe_stderr = true, .connect_timeout = std::chrono::seconds(60)});
    if (!session) {
        ADD_FAILURE() << session.error();
        return;
    }
    session_ = std::move(*session);
    // A plugin that hangs fails the test instead of stopping it.
    (void)pp::set_socket_timeouts(session_->fd(), std::chrono::seconds(60), std::chrono::seconds(60));
    hello_ = session_->hello();
}

PluginClient::~PluginClient() {
    if (session_) close();
}

void PluginClient::send(const pp::PluginMessage& message) {
    auto w = pp::write_message(session_ ? session_->fd() : -1, message);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().text());
}

Result PluginClient::call(pp::Op op) {
    Result out;
    if (!session_) {
        out.reply = pp::Reply::Error{pp::PluginErrorKind::Other, "no plugin"};
        return out;
    }
    auto reply = session_->call(std::move(op), &out.progress);
    if (!reply) {
        ADD_FAILURE() << reply.error() << "\n" << stderr_text();
        out.reply = pp::Reply::Error{pp::PluginErrorKind::Other, "connection lost"};
        return out;
    }
    out.reply = std::move(*reply);
    return out;
}

base::ExitStatus PluginClient::close() {
    if (!session_) return {};
    auto st = session_->finish(std::chrono::seconds(30));
    stderr_text();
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

std::string bytes_of(const pp::Reply& reply) {
    auto* b = reply.get_if<pp::Reply::Bytes>();
    EXPECT_NE(b, nullptr) << describe(reply);
    return b ? b->data : std::string();
}

std::uint64_t stream_id_of(const pp::Reply& reply) {
    auto* s = reply.get_if<pp::Reply::StreamId>();
    EXPECT_NE(s, nullptr) << describe(reply);
    return s ? s->stream_id : 0;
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
        EXPECT_LE(b->data.size(), std::size_t{262144});
        out += b->data;
    }
}

bool is_error(const pp::Reply& reply, pp::PluginErrorKind kind, const std::string& text) {
    auto* e = reply.get_if<pp::Reply::Error>();
    return e && e->kind == kind && e->message == text;
}

}  // namespace zorvik::tarvane::testing

namespace zorvik::tarvane::testing {

TarBuilder& TarBuilder::entry(const std::string& name, char type, const std::string& data, unsigned mode,
                              long long mtime, const std::string& link, std::optional<unsigned long long> size_field) {
    char h[512] = {};
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    auto put = [&](std::size_t off, std::size_t len, unsigned long long v) {
        std::string s = fmt::format("{:0{}o}", v, len - 1);
        std::memcpy(h + off, s.data(), len - 1);
    };
    put(100, 8, mode);
    put(108, 8, 0);
    put(116, 8, 0);
    put(124, 12, size_field.value_or(data.size()));
    put(136, 12, static_cast<unsigned long long>(mtime));
    h[156] = type;
    std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    std::memcpy(h + 257, "ustar\0" "00", 8);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::string cks = fmt::format("{:06o}", sum);
    std::memcpy(h + 148, cks.data(), 6);
    h[154] = '\0';
    out_.append(h, 512);
    out_ += data;
    out_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
}

TarBuilder& TarBuilder::pax(const std::vector<std::pair<std::string, std::string>>& records, char type) {
    std::string body;
    for (const auto& [k, v] : records) {
        std::string rest = " " + k + "=" + v + "\n";
        std::size_t len = rest.size() + 1;
        while (std::to_string(len).size() + rest.size() != len) ++len;
        body += std::to_string(len) + rest;
    }
    return entry("PaxHeaders/x", type, body);
}

TarBuilder& TarBuilder::raw(const std::string& bytes) {
    out_ += bytes;
    return *this;
}

std::string TarBuilder::finish() const { return out_ + std::string(1024, '\0'); }

}  // namespace zorvik::tarvane::testing
