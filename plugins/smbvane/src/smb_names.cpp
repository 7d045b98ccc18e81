// The pure translations of the SMB plugin: connection arguments, request
// paths into share and path, the client's failures into error kinds, and
// Windows file times.
#include <cerrno>

#include <fmt/format.h>

#include "smb_plugin.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/plugin_protocol/network.hpp"

namespace zorvik::smbvane {

using pp::PluginError;
using pp::PluginErrorKind;
using Form = SmbPathTarget::Form;

namespace {

// The file time of 1970-01-01 UTC, counted as Windows does in 100-nanosecond ticks from 1601.
constexpr std::uint64_t kFiletimeEpoch = 116444736000000000ULL;

}  // namespace

SmbConnectionArgs parse_connection_args(const std::vector<std::string>& a) {
    auto out = pp::parse_connection_args<SmbConnectionArgs>(a);
    // An empty fifth argument leaves the share unset, the same as a missing one, so request paths
    // then start with a share name.
    if (a.size() > 4 && !a[4].empty()) out.share = a[4];
    return out;
}

void split_user(const std::string& arg, std::string& domain, std::string& user) {
    // The first backslash splits: "A\B\c" gives domain A and user "B\c".
    auto slash = arg.find('\\');
    if (slash == std::string::npos) {
        domain.clear();
        user = arg;
        return;
    }
    domain = arg.substr(0, slash);
    user = arg.substr(slash + 1);
}

SmbPathTarget smb_split_path(const std::optional<std::string>& configured_share, std::string_view path) {
    // Components first, so that "docs/", "//docs" and "docs/./a" name what
    // they look like and ".." stops at the share.
    std::vector<std::string_view> parts;
    // Without a configured share, parts[0] is the share name and ".." must not pop it:
    // "docs/../.." still names the root of docs, not the server root.
    const std::size_t floor = configured_share ? 0 : 1;
    std::size_t start = 0;
    // The bound includes path.size(), so an empty path or the end after a trailing slash yields
    // one last empty component, which is dropped.
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        std::string_view comp = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (comp == "..") {
            if (parts.size() > floor) parts.pop_back();
        } else if (!comp.empty() && comp != ".") {
            parts.push_back(comp);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    SmbPathTarget t;
    std::size_t first = 0;
    if (configured_share) {
        t.share = *configured_share;
    } else {
        // The form is still ServerRoot here, which a configured share rules out.
        if (parts.empty()) return t;
        t.share = std::string(parts[0]);
        first = 1;
    }
    if (parts.size() == first) {
        t.form = Form::ShareRoot;
        return t;
    }
    t.form = Form::InShare;
    for (std::size_t i = first; i < parts.size(); ++i) {
        if (i > first) t.path += '/';
        t.path += parts[i];
    }
    return t;
}

PluginError smb_error(const SmbFailure& f) {
    PluginErrorKind kind = PluginErrorKind::Other;
    switch (f.err) {
        case EACCES:
        case EPERM:
            kind = PluginErrorKind::PermissionDenied;
            break;
        case ENOENT:
        case ENODEV:
        case ENXIO:
            kind = PluginErrorKind::NotFound;
            break;
        case EEXIST:
            kind = PluginErrorKind::AlreadyExists;
            break;
        case ENOTDIR:
            kind = PluginErrorKind::NotADirectory;
            break;
        case ENOSYS:
        case ENOTSUP:
        case ENOTTY:
            kind = PluginErrorKind::Unsupported;
            break;
        default:
            break;
    }
    return PluginError{kind, f.text};
}

PluginError smb_write_error(const SmbFailure& f) {
    // Tested before the general mapping, which would turn EACCES into PermissionDenied and EROFS
    // into Other. EPERM is left to it and stays PermissionDenied.
    if (f.err == EACCES || f.err == EROFS) return PluginError{PluginErrorKind::ReadOnly, f.text};
    return smb_error(f);
}

std::optional<std::uint64_t> filetime_to_unix(std::uint64_t filetime) {
    // The subtraction is unsigned and would wrap for an earlier time; a file time of 0 ends here
    // as well.
    if (filetime < kFiletimeEpoch) return std::nullopt;
    // Ten million ticks make a second and the rest is cut off: 15000000 ticks past the epoch give
    // 1.
    return (filetime - kFiletimeEpoch) / 10000000;
}

PluginError local_io_error(const char* word, const std::string& path, int err) {
    return PluginError::other(fmt::format("{} {}: {}", word, path, base::os_error_text(err)));
}

}  // namespace zorvik::smbvane
