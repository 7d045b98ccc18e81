/*
 * Builds Unix socket addresses and opens, connects and accepts stream sockets on them. Both
 * address functions go through make_address and differ in where the name starts and what the
 * length counts. Most failures come back as the system's error text, but accept_within returns an
 * empty descriptor for a timeout and an error alike. Every socket is made close-on-exec.
 */
#include "zorvik/base/unix_socket.hpp"

#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "zorvik/base/os_error.hpp"

namespace zorvik::base {

namespace {

std::expected<UnixAddress, std::string> make_address(std::string_view name, std::size_t lead) {
    UnixAddress out;
    out.addr.sun_family = AF_UNIX;
    // A path needs room for its terminator; an abstract name for its leading zero.
    if (name.empty() || name.size() + 1 > sizeof(out.addr.sun_path)) {
        return std::unexpected(os_error_text(name.empty() ? EINVAL : ENAMETOOLONG));
    }
    // The kernel would end a path at an inner zero byte and use a different, shorter name;
    // abstract names are held to the same rule.
    if (name.find('\0') != std::string_view::npos) return std::unexpected(os_error_text(EINVAL));
    std::memcpy(out.addr.sun_path + lead, name.data(), name.size());
    // An abstract name has no terminator, so this length alone tells where it ends. With sun_path
    // at offset 2, abstract "ab" gives 2 + 1 + 2 = 5.
    out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + lead + name.size());
    return out;
}

}  // namespace

std::expected<UnixAddress, std::string> abstract_address(std::string_view name) { return make_address(name, 1); }

std::expected<UnixAddress, std::string> path_address(std::string_view path) {
    auto out = make_address(path, 0);
    if (out) out->len += 1;  // the terminator
    return out;
}

std::expected<UniqueFd, std::string> listen_unix(const UnixAddress& address, int backlog) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(last_os_error_text());
    if (::bind(fd.get(), address.get(), address.len) != 0 || ::listen(fd.get(), backlog) != 0) {
        // The text is made before `fd` goes out of scope, so closing the socket cannot overwrite
        // errno first.
        return std::unexpected(last_os_error_text());
    }
    return fd;
}

std::expected<UniqueFd, std::string> connect_unix(const UnixAddress& address) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(last_os_error_text());
    for (;;) {
        if (::connect(fd.get(), address.get(), address.len) == 0) return fd;
        if (errno != EINTR) return std::unexpected(last_os_error_text());
    }
}

UniqueFd accept_within(int listener, std::chrono::milliseconds timeout) {
    pollfd p{listener, POLLIN, 0};
    for (;;) {
        // Any negative timeout becomes -1, with which poll waits without limit.
        const int n = ::poll(&p, 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
        if (n > 0) break;
        if (n == 0 || errno != EINTR) return {};
    }
    for (;;) {
        // An accepted socket does not inherit close-on-exec from the listener, so it is asked for
        // here.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return {};
    }
}

}  // namespace zorvik::base
