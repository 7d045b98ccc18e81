// The fonts the program embeds: four faces of JetBrains Mono for all text
// and Font Awesome for the icon glyphs, reached through one mapping table
// from the code points the views use.
#pragma once

#include <QFont>
#include <QString>

#include <span>
#include <thread>
#include <utility>

namespace zorvik::ui {

// The program's own code points of its icons.
namespace glyph {
inline constexpr char32_t Folder = 0xE5FF;
inline constexpr char32_t File = 0xEA7B;
inline constexpr char32_t Home = 0xF015;
inline constexpr char32_t Mount = 0xF1E6;
inline constexpr char32_t Eject = 0xF052;
inline constexpr char32_t Trash = 0xF1F8;
// The archive icons of the packer plugins' manifests (zip and 7z, tar, disc
// images); Archive is also the icon of a packer that names none.
inline constexpr char32_t Archive = 0xF410;
inline constexpr char32_t Tarball = 0xF0FFA;
inline constexpr char32_t Disc = 0xEDE9;
}  // namespace glyph

// fontconfig's set-up (its configuration files and its caches) on a thread
// of its own, started before the toolkit connects to the display, which
// mostly waits on the display server meanwhile. The font registration waits
// for it; Qt's own set-up then finds fontconfig ready. Waits at the latest
// when it goes.
class FontConfigReader {
public:
    FontConfigReader();
    ~FontConfigReader();
    FontConfigReader(const FontConfigReader&) = delete;
    FontConfigReader& operator=(const FontConfigReader&) = delete;
    // Returns once fontconfig's set-up has ended (or never started: Qt then
    // does it itself).
    void wait();

private:
    std::thread thread_;
};

// Registers the embedded faces (the four text faces and the icon face) with
// Qt, straight from the program image; false when one could not be loaded.
// Safe to call more than once.
bool register_embedded_fonts();
// `font` in bold.
QFont bold_font(QFont font);

// The monospace family of all text, and the icon family.
QString text_family();
QString icon_family();

// The icon font's glyph for one of the program's code points; a code point
// without an entry is passed through unchanged.
char32_t icon_code_point(char32_t program_code_point);
// The whole mapping, program code point to icon-font code point.
std::span<const std::pair<char32_t, char32_t>> icon_table();
QString icon_text(char32_t program_code_point);

// Replaces every mapped code point in a text (the listing's name cells
// carry the program's code points).
QString map_icon_glyphs(const QString& text);

}  // namespace zorvik::ui
