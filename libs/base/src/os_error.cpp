#include "zorvik/base/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zorvik::base {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* msg = ::strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, err);
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace zorvik::base
