// The toolkit's own messages go through the program's log: its filter
// (ZORVIK_LOG, the configured level and the toolkit quieting directives)
// and its outputs (the console and the daily file).
#pragma once

#include <string>

namespace zorvik::ui {

// The log target of a toolkit category: "qt.qpa.xcb" becomes
// "qt::qpa::xcb"; the default category is "qt".
std::string qt_log_target(const char* category);

// Routes every toolkit message to the log from now on.
void install_qt_log_handler();

}  // namespace zorvik::ui
