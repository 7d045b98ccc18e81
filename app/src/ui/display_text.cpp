/*
 * Turns raw name bytes into text that can be drawn on one line. The bytes are made valid UTF-8
 * first and escaped second, because the escaping recognises two-byte control characters by their
 * encoding. Button labels take a separate path that only doubles the ampersand.
 */
#include "ui/display_text.hpp"

#include <fmt/format.h>

#include "zorvik/base/path.hpp"

namespace zorvik::ui {

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '\t') {
            out += "\\t";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b < 0x20 || b == 0x7f) {
            // An escape byte becomes \x1b.
            out += fmt::format("\\x{:02x}", b);
        } else if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string display_name(std::string_view bytes) { return escape_controls(base::display_lossy(bytes)); }

QString display_text(std::string_view bytes) {
    const std::string text = display_name(bytes);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString button_text(const QString& label) {
    QString out = label;
    out.replace(QLatin1Char('&'), QLatin1String("&&"));
    return out;
}

}  // namespace zorvik::ui
