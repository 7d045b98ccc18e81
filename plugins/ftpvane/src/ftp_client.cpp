/*
 * Runs the control side of an FTP session over a blocking socket and opens its data connections. A
 * new connection has read nothing yet, so the server's greeting has to be taken with expect or
 * read_reply before the first command. After that commands and replies go in step: send writes a
 * line, read_reply builds one reply from read_line, and bytes that arrived early wait in buffer_.
 * A failure that breaks this step goes through lose, which sets lost_, while a whole reply with an
 * unwanted code leaves the connection usable. After a transfer that broke off, abort_transfer
 * brings both sides back in step.
 */
#include "ftp_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/try.hpp"

namespace zorvik::ftpvane {

namespace {

// Bounds what read_line buffers while it waits for a line end. The check comes before each read of
// up to 4096 bytes, so the buffer can pass the limit by that much at most.
constexpr std::size_t kMaxReplyLine = 64uz * 1024;
// A reply longer than this is no answer any command here waits for.
constexpr std::size_t kMaxReplyLines = 1000;
constexpr std::size_t kMaxReplyBytes = 256uz * 1024;

bool accepted_code(int code, std::initializer_list<int> accepted) {
    for (int a : accepted)
        if (a == code) return true;
    return false;
}

// Carries no reply code, since the text could not be read as a reply. read_reply and read_line
// pass it through lose, which turns the false into true.
FtpFailure invalid_syntax() { return {"Response contains an invalid syntax", std::nullopt, false}; }

}  // namespace

// On a blocking socket EAGAIN means that the time-out set by set_socket_timeouts ran out, so it
// gets a text of its own instead of the system's "try again" wording.
FtpFailure socket_failure(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK)
        return {"Connection error: the server did not answer in time", std::nullopt, true};
    return {"Connection error: " + base::os_error_text(err), std::nullopt, true};
}

// The views point into `raw`, which has to outlive them. A final line end adds no empty line, but
// an empty line in the middle is kept: "a\r\n\r\nb\r\n" gives "a", "" and "b".
std::vector<std::string_view> reply_lines(std::string_view raw) {
    std::vector<std::string_view> out;
    while (!raw.empty()) {
        auto nl = raw.find('\n');
        std::string_view line = raw.substr(0, nl);
        raw = nl == std::string_view::npos ? std::string_view() : raw.substr(nl + 1);
        while (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
    }
    return out;
}

std::string reply_text(std::string_view raw) {
    // The lines of the reply joined by one space: an error text holds no
    // line breaks of the server's.
    std::string out;
    // "220-Hi\r\n220 Ready\r\n" becomes "220-Hi 220 Ready". Empty lines are left out so that no
    // double spaces arise, and a carriage return inside a line turns into a space.
    for (std::string_view line : reply_lines(raw)) {
        if (line.empty()) continue;
        if (!out.empty()) out += ' ';
        for (char c : line) out += c == '\r' ? ' ' : c;
    }
    return out;
}

// A reply that is not valid UTF-8 is reported by its code alone, with no text behind it. The reply
// was read to its end, so the connection is still in step and not marked lost.
FtpFailure invalid_response(const FtpReply& reply) {
    std::string text = base::is_valid_utf8(reply.raw) ? reply_text(reply.raw) : std::string();
    return {fmt::format("Invalid response: [{}] {}", reply.code, text), reply.code, false};
}

// Splits the time into whole seconds and microseconds: 1500 ms gives 1 s and 500,000 µs. A
// time-out of zero tells the system to wait without limit.
void set_socket_timeouts(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

FtpResult<FtpControl> FtpControl::connect(const std::string& host, std::uint16_t port,
                                          std::chrono::milliseconds timeout) {
    if (host.empty()) return std::unexpected(FtpFailure{"Connection error: could not resolve to any addresses"});
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service string is already a port number, so no service name has to be looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // getaddrinfo returns its own error numbers, which is why the text comes from gai_strerror and
    // not from errno.
    if (rc != 0) {
        return std::unexpected(FtpFailure{fmt::format("Connection error: {}", ::gai_strerror(rc))});
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    // Holds the error of the latest address that failed. It stays 0 only if the loop had no
    // address to try, which the check after the loop relies on.
    int last = 0;
    for (addrinfo* a = found; a; a = a->ai_next) {
        base::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) {
            last = errno;
            continue;
        }
        int r;
        do {
            r = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
        } while (r != 0 && errno == EINTR);
        if (r == 0) {
            set_socket_timeouts(fd.get(), timeout);
            return FtpControl(std::move(fd), timeout);
        }
        // errno has to be saved here, before `fd` goes out of scope, because closing the socket
        // can change it.
        last = errno;
    }
    if (last == 0) return std::unexpected(FtpFailure{"Connection error: could not resolve to any addresses"});
    return std::unexpected(socket_failure(last));
}

// Returns one line with its line end and leaves the rest in buffer_. One read can bring several
// lines or even several replies, and dropping the surplus would lose the next answer.
FtpResult<std::string> FtpControl::read_line(bool inside_multiline) {
    for (;;) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl + 1);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (buffer_.size() > kMaxReplyLine) return std::unexpected(lose(invalid_syntax()));
        char chunk[4096];
        ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(lose(socket_failure(errno)));
        }
        // The server has closed its side. Outside a multi-line reply, a last line without a line
        // end still counts, such as a bare "221 Bye". The next call then finds the buffer empty
        // and reports the loss.
        if (n == 0) {
            if (inside_multiline)
                return std::unexpected(lose(FtpFailure{"connection closed during multiline response"}));
            if (!buffer_.empty()) {
                std::string line = std::move(buffer_);
                buffer_.clear();
                return line;
            }
            return std::unexpected(lose(FtpFailure{"Connection error: the server closed the connection"}));
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

FtpResult<FtpReply> FtpControl::read_reply() {
    ZORVIK_TRY_ASSIGN(auto first, read_line(false));
    std::string_view line = first;
    while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
    // "220", "220 text" and "220-text" pass, "2200" does not. After a line that is no reply nobody
    // can tell where the next reply starts, so the connection is given up.
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
        return std::unexpected(lose(invalid_syntax()));
    FtpReply reply;
    reply.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    // Copied and not moved, because `line` is a view into `first` and the loop below still
    // compares against it.
    reply.raw = first;
    if (line.size() > 3 && line[3] == '-') {
        // Only the same code followed by a space ends the reply. Lines between may start with
        // other digits or with "220-" again.
        const std::string end = std::string(line.substr(0, 3)) + " ";
        for (std::size_t lines = 1;; ++lines) {
            ZORVIK_TRY_ASSIGN(auto next, read_line(true));
            // Tested before the line is added, so reply.raw never grows past the limit here.
            // `lines` counts those already held, so 1000 lines pass and the next one fails. The
            // unread rest makes the connection useless for further commands.
            if (lines >= kMaxReplyLines || reply.raw.size() + next.size() > kMaxReplyBytes)
                return std::unexpected(lose(FtpFailure{fmt::format(
                    "Response too long: the server's reply went on past {} lines or {} KiB", kMaxReplyLines,
                    kMaxReplyBytes >> 10)}));
            reply.raw += next;
            if (next.starts_with(end)) break;
            // Also accepts a last line of just the code, five bytes with its line end, as in
            // "220\r\n".
            if (next.size() == 5 && next.starts_with(line.substr(0, 3)) && next.ends_with("\r\n")) break;
        }
    }
    return reply;
}

FtpResult<void> FtpControl::send(std::string_view command) {
    std::string line = std::string(command) + "\r\n";
    std::string_view rest = line;
    while (!rest.empty()) {
        // The system may take only part of the line, so the loop goes on with the rest.
        // MSG_NOSIGNAL turns writing to a closed connection into an error instead of a signal that
        // would end the process.
        ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(lose(socket_failure(errno)));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The reply is used up even when its code is refused, so the next command reads its own answer and
// not this one.
FtpResult<FtpReply> FtpControl::expect(std::initializer_list<int> accepted) {
    ZORVIK_TRY_ASSIGN(auto reply, read_reply());
    if (!accepted_code(reply.code, accepted)) return std::unexpected(invalid_response(reply));
    return reply;
}

FtpResult<FtpReply> FtpControl::command(std::string_view command, std::initializer_list<int> accepted) {
    ZORVIK_TRY(send(command));
    return expect(accepted);
}

FtpResult<base::UniqueFd> FtpControl::open_passive() {
    ZORVIK_TRY_ASSIGN(auto reply, command("PASV", {227}));
    // Six numbers h1,h2,h3,h4,p1,p2 in parentheses; only the port is used.
    auto open = reply.raw.find('(');
    auto close = open == std::string::npos ? std::string::npos : reply.raw.find(')', open);
    int numbers[6];
    int count = 0;
    if (close != std::string::npos) {
        std::string_view group = std::string_view(reply.raw).substr(open + 1, close - open - 1);
        std::size_t at = 0;
        // A comma at the very end leaves `at` equal to the group's size. The part is then empty,
        // the loop stops, and the count stays below six unless all six were read.
        while (count < 6 && at <= group.size()) {
            auto comma = group.find(',', at);
            std::string_view part = group.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
            // Three characters at most also keep `v` far from overflowing before the range check.
            if (part.empty() || part.size() > 3) break;
            int v = 0;
            bool digits = true;
            for (char c : part) {
                if (c < '0' || c > '9') digits = false;
                v = v * 10 + (c - '0');
            }
            if (!digits || v > 255) break;
            numbers[count++] = v;
            if (comma == std::string_view::npos) break;
            at = comma + 1;
        }
    }
    if (count != 6) return std::unexpected(FtpFailure{"Response contains an invalid syntax: no data address in the PASV reply", 227});
    // The high byte comes first: 195,80 gives 195 * 256 + 80 = 50000. Both numbers are at most
    // 255, so the result is at most 65535 and fits.
    const std::uint16_t port = static_cast<std::uint16_t>(numbers[4] * 256 + numbers[5]);

    // The data connection goes to the host the control connection talks to,
    // whatever address the reply names.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0)
        return std::unexpected(socket_failure(errno));
    // Only the port changes in the copied peer address, so everything else in it, such as the
    // scope of an IPv6 address, is kept. The port has to be in network byte order.
    if (peer.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(port);
    } else if (peer.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port = htons(port);
    }
    base::UniqueFd data(::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!data) return std::unexpected(FtpFailure{"Connection error: " + base::last_os_error_text()});
    int r;
    do {
        r = ::connect(data.get(), reinterpret_cast<sockaddr*>(&peer), len);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return std::unexpected(FtpFailure{"Connection error: " + base::last_os_error_text()});
    set_socket_timeouts(data.get(), timeout_);
    return data;
}

// Data connections that are already open keep the time-out they were opened with.
void FtpControl::set_timeout(std::chrono::milliseconds timeout) {
    if (timeout == timeout_) return;
    timeout_ = timeout;
    set_socket_timeouts(fd_.get(), timeout);
}

void FtpControl::abort_transfer(base::UniqueFd& data) {
    data.reset();
    if (lost_) return;
    // The server still owes the transfer's own reply (226, 426, 451, ...)
    // and its answer to ABOR. A NOOP behind the ABOR marks the end of what
    // is owed: every reply up to NOOP's 200 belongs to the aborted transfer.
    if (!send("ABOR") || !send("NOOP")) return;
    // A usual run is 426, 226 and then NOOP's 200, three reads. The limit keeps a server that goes
    // on sending other replies from holding the caller here.
    for (int i = 0; i < 8; ++i) {
        auto reply = read_reply();
        if (!reply) return;  // lost: the next request opens a new connection
        if (reply->code == 200) return;
    }
    // Eight replies without the marker leave it unknown which command the next reply would answer.
    lost_ = true;
}

}  // namespace zorvik::ftpvane
