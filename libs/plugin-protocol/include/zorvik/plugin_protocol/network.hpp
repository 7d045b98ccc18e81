// Rules and texts the network file-system plugins (FTP, SMB, SFTP) share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zorvik/base/text.hpp"

namespace zorvik::plugin_protocol {

// No listed size: the request's length field when it carries none.
inline constexpr std::uint64_t kNoListedSize = ~std::uint64_t{0};

// How far a download may run past the size the listing gave before the
// plugin stops it: a file that grew a little still arrives (and the copy
// engine then tells the user its size changed), a server that sends without
// end never fills the disk. Gives the most bytes a download of a file
// listed with `listed` bytes takes.
inline std::uint64_t download_limit(std::uint64_t listed) {
    if (listed == kNoListedSize) return kNoListedSize;
    const std::uint64_t margin = listed / 100 + (std::uint64_t{1} << 20);
    return listed > kNoListedSize - margin ? kNoListedSize : listed + margin;
}

// The failure text of a download stopped at that limit.
inline std::string download_overrun_text(const std::string& path, std::uint64_t listed) {
    return fmt::format("download {}: the server sent more than the listed size of {} bytes; the download was stopped",
                       path, listed);
}

// The text of a login the server refused, whatever the protocol: the user
// learns that the user name or the password is wrong, then the server's own
// words.
inline std::string login_failed_text(const std::string& detail) {
    return "login failed: the server did not accept the user name or password (" + detail + ")";
}

// The host, port, user and password from a network plugin's arguments after
// the socket name, in that order; later arguments are the caller's. A missing
// argument keeps the default member of `Args`, and so does a port that is not
// a number (see base::parse_port).
template <class Args>
Args parse_connection_args(const std::vector<std::string>& after_socket) {
    Args out;
    const auto& a = after_socket;
    if (a.size() > 0) out.host = a[0];
    if (a.size() > 1) out.port = base::parse_port(a[1], out.port);
    if (a.size() > 2) out.user = a[2];
    if (a.size() > 3) out.password = a[3];
    return out;
}

}  // namespace zorvik::plugin_protocol
