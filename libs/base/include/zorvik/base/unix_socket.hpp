// Unix stream sockets: abstract-namespace names (a plugin and its host, the
// tests that stand in for either) and path names (the single-instance socket).
// Every descriptor is close-on-exec; errors come back as the OS error's text.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "zorvik/base/try.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::base {

struct UnixAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// The address of an abstract name: a zero byte, then the name, no terminator
// counted. Refused when the name is empty, too long or holds a zero byte.
std::expected<UnixAddress, std::string> abstract_address(std::string_view name);
// The address of a file-system path. Refused when empty, too long or holding
// a zero byte.
std::expected<UnixAddress, std::string> path_address(std::string_view path);

// A listening socket bound to the address.
std::expected<UniqueFd, std::string> listen_unix(const UnixAddress& address, int backlog = SOMAXCONN);
// A socket connected to the address (retried on EINTR).
std::expected<UniqueFd, std::string> connect_unix(const UnixAddress& address);

inline std::expected<UniqueFd, std::string> listen_abstract(std::string_view name, int backlog = SOMAXCONN) {
    ZORVIK_TRY_ASSIGN(auto address, abstract_address(name));
    return listen_unix(address, backlog);
}
inline std::expected<UniqueFd, std::string> connect_abstract(std::string_view name) {
    ZORVIK_TRY_ASSIGN(auto address, abstract_address(name));
    return connect_unix(address);
}

// One connection from a listening socket, waiting at most `timeout`
// (negative: without end). An invalid descriptor when none came in time.
UniqueFd accept_within(int listener, std::chrono::milliseconds timeout);

}  // namespace zorvik::base
