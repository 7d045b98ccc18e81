// Reading and writing one framed plugin-protocol message on a stream socket
// (Cap'n Proto stream framing, unpacked), with the reader's limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zorvik/plugin_protocol/messages.hpp"

namespace zorvik::plugin_protocol {

// Limits of the reader.
inline constexpr std::uint32_t kMaxSegments = 511;
inline constexpr std::uint64_t kMaxMessageWords = 8'388'608;  // 64 MiB
// The largest payload a reply carries (a read's bytes, a listing): what a
// message holds, less room for the rest of the message.
inline constexpr std::uint64_t kMaxReplyBytes = kMaxMessageWords * 8 - 64ull * 1024;
inline constexpr int kNestingLimit = 64;
inline constexpr std::size_t kMaxEntries = 500'000;
inline constexpr std::size_t kEntriesReserve = 4096;
// First segment of a written message, in words.
inline constexpr std::size_t kFirstSegmentWords = 1024;

// A failure of read_message or write_message.
struct ProtocolError {
    enum class Kind : std::uint8_t {
        Os,             // a socket error; os_error holds errno
        UnexpectedEof,  // the stream ended inside a message
        WriteZero,      // a send accepted 0 bytes
        Decode,         // the bytes are not a valid message
        TooLarge,       // a message to write is over kMaxMessageWords; nothing was sent
    };
    Kind kind = Kind::Decode;
    int os_error = 0;
    std::string message;  // "msg (os error N)" for Os, else the description

    static ProtocolError os(int err);
    static ProtocolError decode(std::string message);
    static ProtocolError unexpected_eof();
    static ProtocolError write_zero();
    static ProtocolError too_large(std::uint64_t words);

    const std::string& text() const { return message; }
    bool timed_out() const;  // an expired socket time-out
    friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

inline constexpr std::string_view kInvalidUtf8Text = "text field is not valid UTF-8";
inline constexpr std::string_view kWriteZeroText = "failed to write whole buffer";
inline constexpr std::string_view kUnexpectedEofText = "failed to fill whole buffer";

template <class T>
using ProtocolResult = std::expected<T, ProtocolError>;

// Reads one message. Nothing (std::nullopt) when the peer closed the stream
// cleanly before the first byte of a message. Blocks until the whole message
// has arrived or the socket's read time-out expires. Interrupted reads are
// repeated.
ProtocolResult<std::optional<PluginMessage>> read_message(int fd);

// Reads the messages of one stream through a buffer of its own, with the
// limits and results of read_message: a message that has arrived whole costs
// one read, not one for the segment table and another for the body. For a
// descriptor nothing else reads from (bytes read ahead stay in the buffer).
class MessageReader {
public:
    explicit MessageReader(int fd) : fd_(fd) {}
    ProtocolResult<std::optional<PluginMessage>> next();
    // Bytes read ahead and not handed out yet.
    bool has_buffered() const { return begin_ != end_; }

private:
    long recv_some(void* buf, std::size_t len);

    int fd_;
    std::unique_ptr<unsigned char[]> buf_;
    std::size_t begin_ = 0, end_ = 0;
};

// Encodes and writes one message framed. Never raises SIGPIPE.
ProtocolResult<void> write_message(int fd, const PluginMessage& message);

// Writes all bytes with send(MSG_NOSIGNAL), repeating interrupted and short sends.
ProtocolResult<void> socket_send_all(int fd, std::string_view bytes);

// Sets the receive, then the send time-out; a failure of the first leaves the
// second unset. A zero duration fails with "cannot set a 0 duration timeout".
ProtocolResult<void> set_socket_timeouts(int fd, std::chrono::milliseconds read_timeout,
                                         std::chrono::milliseconds write_timeout);

// The same, under the name the viewer side uses.
inline ProtocolResult<void> set_stream_timeouts(int fd, std::chrono::milliseconds read_timeout,
                                                std::chrono::milliseconds write_timeout) {
    return set_socket_timeouts(fd, read_timeout, write_timeout);
}

// The framed bytes write_message sends for `message` (segment table and
// segments); empty when the message cannot be encoded at all.
std::string encode_message(const PluginMessage& message);

// Decodes one framed message held whole in `bytes`, with the limits of
// read_message. Nothing for empty input; trailing bytes after the message are
// an error. Used by tests and the fuzz target.
ProtocolResult<std::optional<PluginMessage>> decode_message(std::string_view bytes);

}  // namespace zorvik::plugin_protocol
