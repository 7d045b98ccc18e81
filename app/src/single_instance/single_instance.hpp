// The single-instance guard: a second launch finds the running instance
// through a Unix-domain socket, asks it over a line protocol ("HELLO pid",
// "FOCUS pid", "OK") to bring its window to the front and ends; the running
// instance's listener answers each launch and reports a focus request.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zorvik/base/unique_fd.hpp"

namespace zorvik::single_instance {

// Whether the program runs from a package: APPIMAGE set and not empty, or an
// executable path with the components "Contents" and "MacOS" one after the
// other. Computed afresh on every call.
bool is_packaged_run();
// The rule itself, for the value of APPIMAGE (nothing when unset) and the
// executable's path.
bool packaged_by(const char* appimage, std::string_view exe_path);

// The socket path: the runtime directory (or the data directory) joined with
// "instance.sock"; the temporary directory's "zorvik-instance.sock" when that
// is 100 bytes or longer; nothing without a home or when both are too long.
std::optional<std::string> instance_socket_path();

struct InstanceMessage {
    enum class Kind { Hello, Focus, Ok };
    Kind kind = Kind::Ok;
    std::uint32_t pid = 0;  // Hello and Focus
    friend bool operator==(const InstanceMessage&, const InstanceMessage&) = default;
};

// "HELLO 12\n", "FOCUS 34\n", "OK\n".
std::string format_instance_message(const InstanceMessage& m);
// The record form used in error texts: "Hello { pid: 12 }", "Ok".
std::string debug_form(const InstanceMessage& m);

// A buffered reader of 8192 bytes over a stream.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // One line including its line feed (or up to the end); the error is the
    // OS error text.
    std::expected<std::string, std::string> read_line();

private:
    int fd_;
    std::string buffer_;
    std::size_t pos_ = 0;
};

// The next message, or the error text ("peer closed", "stream did not
// contain valid UTF-8", "bad message \"...\"", or the OS error).
std::expected<InstanceMessage, std::string> read_instance_line(LineReader& reader);
// Writes all of `line`; "failed to write whole buffer" on a zero write.
std::expected<void, std::string> write_instance_line(int fd, std::string_view line);
// Read, then write time-out of 2 s (or `timeout_ms`).
std::expected<void, std::string> set_instance_timeouts(int fd, int timeout_ms = 2000);

struct ProbeOutcome {
    enum class Kind { Connected, Stale, Absent, Failed };
    Kind kind = Kind::Absent;
    base::UniqueFd stream;  // Connected
    std::string error;      // Failed
};
ProbeOutcome instance_probe(const std::string& path);

// The bound, listening socket. Releasing it removes the socket file, empties
// the socket-path slot when it still names this path, and closes the socket.
class InstanceListener {
public:
    InstanceListener(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    InstanceListener(InstanceListener&&) noexcept = default;
    InstanceListener& operator=(InstanceListener&& other) noexcept;
    ~InstanceListener();

    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

private:
    void release();
    std::string path_;
    base::UniqueFd fd_;
};

struct BindError {
    int err = 0;
    std::string text;
};
std::expected<InstanceListener, BindError> instance_bind(const std::string& path);

enum class GuardKind { Listening, Unguarded, ExitNow };
struct GuardOutcome {
    GuardKind kind = GuardKind::Unguarded;
    std::optional<InstanceListener> listener;
};

// The new launch's side; logs the result. Always ExitNow.
GuardOutcome instance_client_handshake(base::UniqueFd stream, std::uint32_t own_pid, int timeout_ms = 2000);
// The running instance's side for one accepted stream: the client's pid.
std::expected<std::uint32_t, std::string> instance_server_handshake(base::UniqueFd stream, std::uint32_t own_pid,
                                                                    int timeout_ms = 2000);

// Start-up: the caller has checked `single_instance` and the packaged run.
GuardOutcome acquire_single_instance(const std::optional<std::string>& path);

// The process-wide slots, each behind its own lock.
struct ListenerSlot {
    std::unique_lock<std::mutex> lock;
    std::optional<InstanceListener>& value;
};
ListenerSlot lock_listener_slot();
struct SocketPathSlot {
    std::unique_lock<std::mutex> lock;
    std::optional<std::string>& value;
};
SocketPathSlot lock_socket_path_slot();

// The window's exit: takes the path out of the socket-path slot and removes
// that file, ignoring errors.
void remove_served_socket();

// The listener task: takes the parked listener (or acquires the socket with
// its quieter rules), then answers launches one at a time. `focus` is called
// once per served request and returns false when nobody listens any more;
// the task also ends once `stopped()` is true.
void instance_listener(const std::optional<std::string>& path, const std::function<bool()>& focus,
                       const std::function<bool()>& stopped, int timeout_ms = 2000);

}  // namespace zorvik::single_instance
