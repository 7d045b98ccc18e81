#include "ui/fonts.hpp"

#include <QFontDatabase>
#include <QList>
#include <QResource>
#include <QStringList>

#include <fontconfig/fontconfig.h>

#include <array>
#include <initializer_list>
#include <span>
#include <system_error>
#include <utility>

namespace zorvik::ui {

namespace {

// Program code point -> Font Awesome code point. Besides the views' own
// icons, the archive icons the plugins' manifests name are mapped here, so
// that every icon a listing shows has a glyph in the embedded face.
constexpr std::array<std::pair<char32_t, char32_t>, 9> kIconTable{{
    {glyph::Folder, 0xF07B},   // folder
    {glyph::File, 0xF15B},     // file
    {glyph::Home, 0xF015},     // home
    {glyph::Mount, 0xF1E6},    // plug
    {glyph::Eject, 0xF052},    // eject
    {glyph::Trash, 0xF1F8},    // trash
    {glyph::Archive, 0xF1C6},  // file-archive-o
    {glyph::Tarball, 0xF187},  // archive (a box)
    {glyph::Disc, 0xF0A0},     // hdd-o (a disk image)
}};

struct Families {
    QString text = QStringLiteral("JetBrains Mono");
    QString icons = QStringLiteral("FontAwesome");
    bool ok = false;
};

Families& families() {
    static Families f;
    return f;
}

// One embedded face, registered over the bytes of the program image (the
// resources are stored uncompressed, so nothing is inflated or copied).
int add_embedded_face(const char* path) {
    const QResource res(QString::fromLatin1(path));
    const QByteArray bytes = res.uncompressedData();
    if (bytes.isEmpty()) return -1;
    return QFontDatabase::addApplicationFontFromData(bytes);
}

// Registers faces in order; the first family name of a text face is the
// text family. False when one of them could not be loaded.
bool add_text_faces(std::initializer_list<const char*> faces) {
    bool ok = true;
    for (const char* face : faces) {
        const int id = add_embedded_face(face);
        if (id < 0) {
            ok = false;
            continue;
        }
        auto names = QFontDatabase::applicationFontFamilies(id);
        if (!names.isEmpty()) families().text = names.first();
    }
    return ok;
}

}  // namespace

FontConfigReader::FontConfigReader() {
    try {
        // FcInit is safe beside the toolkit's own calls: the first complete
        // set-up becomes the process's configuration.
        thread_ = std::thread([] { (void)FcInit(); });
    } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): no thread, Qt reads it when it needs it
    }
}

FontConfigReader::~FontConfigReader() { wait(); }

void FontConfigReader::wait() {
    if (thread_.joinable()) thread_.join();
}

bool register_embedded_fonts() {
    // The four text faces in the order Regular, Bold, Italic, Bold Italic,
    // then the icons.
    static const bool done = [] {
        bool ok = add_text_faces({":/fonts/JetBrainsMono-Regular.ttf", ":/fonts/JetBrainsMono-Bold.ttf",
                                  ":/fonts/JetBrainsMono-Italic.ttf", ":/fonts/JetBrainsMono-BoldItalic.ttf"});
        int icons = add_embedded_face(":/fonts/fontawesome-webfont.ttf");
        if (icons < 0) {
            ok = false;
        } else if (auto names = QFontDatabase::applicationFontFamilies(icons); !names.isEmpty()) {
            families().icons = names.first();
        }
        families().ok = ok;
        return ok;
    }();
    return done;
}

QFont bold_font(QFont font) {
    font.setBold(true);
    return font;
}

QString text_family() { return families().text; }
QString icon_family() { return families().icons; }

std::span<const std::pair<char32_t, char32_t>> icon_table() { return kIconTable; }

char32_t icon_code_point(char32_t cp) {
    for (auto [from, to] : kIconTable)
        if (from == cp) return to;
    return cp;
}

QString icon_text(char32_t cp) {
    char32_t mapped = icon_code_point(cp);
    return QString::fromUcs4(&mapped, 1);
}

QString map_icon_glyphs(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (char32_t c : text.toUcs4()) {
        char32_t m = icon_code_point(c);
        out += QString::fromUcs4(&m, 1);
    }
    return out;
}

}  // namespace zorvik::ui
