// Text of an operating-system error as the user sees it: "msg (os error N)".
#pragma once

#include <string>

namespace zorvik::base {

// The system's message for `err`, then " (os error N)".
std::string os_error_text(int err);

// os_error_text(errno) as it is at the call.
std::string last_os_error_text();

}  // namespace zorvik::base
