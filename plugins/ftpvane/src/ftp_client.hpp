// A small FTP client over blocking sockets: one control connection, replies
// read with a time-out, passive data connections to the control
// connection's own peer, and the failure texts the plugin reports.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/base/unique_fd.hpp"

namespace zorvik::ftpvane {

// A failed FTP step: the text the user sees, the reply code when a server
// reply caused it, and whether the control connection can still be used.
struct FtpFailure {
    std::string text;
    std::optional<int> code;
    bool connection_lost = false;
};

template <class T>
using FtpResult = std::expected<T, FtpFailure>;

struct FtpReply {
    int code = 0;
    std::string raw;  // every line as received, line ends included
};

// "Connection error: {}" with the OS error text.
FtpFailure socket_failure(int err);
// "Invalid response: [code] text", the reply's lines joined by spaces.
FtpFailure invalid_response(const FtpReply& reply);
// The lines of a raw reply without their line ends.
std::vector<std::string_view> reply_lines(std::string_view raw);
// Those lines joined by one space.
std::string reply_text(std::string_view raw);

class FtpControl {
public:
    // Resolves host and port, connects to the first address that answers and
    // reads nothing yet.
    static FtpResult<FtpControl> connect(const std::string& host, std::uint16_t port,
                                         std::chrono::milliseconds timeout);

    FtpResult<FtpReply> read_reply();
    // Sends the command and its CR LF.
    FtpResult<void> send(std::string_view command);
    // Sends, reads the reply and checks its code.
    FtpResult<FtpReply> command(std::string_view command, std::initializer_list<int> accepted);
    // Reads one reply and checks its code.
    FtpResult<FtpReply> expect(std::initializer_list<int> accepted);

    // Opens a passive data connection: PASV, then a connection to the
    // control connection's peer at the port of the reply.
    FtpResult<base::UniqueFd> open_passive();

    // After a transfer that failed while its data moved: closes the data
    // connection, sends ABOR (and NOOP as a marker) and reads what the
    // server still owes; a control connection that does not come back to a
    // known state is marked lost.
    void abort_transfer(base::UniqueFd& data);

    // The read and write time-out of the control connection and of the data
    // connections opened after it.
    void set_timeout(std::chrono::milliseconds timeout);

    bool lost() const { return lost_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    FtpControl(base::UniqueFd fd, std::chrono::milliseconds timeout) : fd_(std::move(fd)), timeout_(timeout) {}
    FtpResult<std::string> read_line(bool inside_multiline);
    FtpFailure lose(FtpFailure f) {
        f.connection_lost = true;
        lost_ = true;
        return f;
    }

    base::UniqueFd fd_;
    std::chrono::milliseconds timeout_;
    std::string buffer_;
    bool lost_ = false;
};

// Sets the read and write time-outs of a socket.
void set_socket_timeouts(int fd, std::chrono::milliseconds timeout);

}  // namespace zorvik::ftpvane
