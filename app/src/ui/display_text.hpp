// Texts of names as the window draws them: raw bytes shown lossily, control
// characters written as visible escapes so that a name with a line feed or
// an escape sequence stays inside its cell, and mnemonic marks kept literal
// in button texts.
#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace zorvik::ui {

// Valid UTF-8 with every control character (below U+0020, U+007F and
// U+0080..U+009F) escaped: \t, \n, \r, else \xHH or \u{HHHH}.
std::string escape_controls(std::string_view text);
// Raw name bytes as lossy text, control characters escaped.
std::string display_name(std::string_view bytes);
QString display_text(std::string_view bytes);
// A button label whose "&" is drawn, not taken for a keyboard mnemonic.
QString button_text(const QString& label);

}  // namespace zorvik::ui
