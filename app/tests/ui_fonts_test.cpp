// The embedded faces load, and every icon the views use has a glyph in the
// embedded icon font.
#include <QtTest/QtTest>

#include <QFontMetrics>
#include <QRawFont>
#include <QResource>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ui/fonts.hpp"
#include "zorvik/plugin_host/manifest.hpp"

using namespace zorvik::ui;

class FontsTest : public QObject {
    Q_OBJECT
private slots:
    void faces_register() {
        QVERIFY(register_embedded_fonts());
        QVERIFY(register_embedded_fonts());  // a second call is harmless
        QCOMPARE(text_family(), QStringLiteral("JetBrains Mono"));
        QFont mono(text_family());
        QVERIFY(QFontInfo(mono).fixedPitch());
        // The faces reach the font system as the program image's own bytes.
        for (const char* face : {":/fonts/JetBrainsMono-Regular.ttf", ":/fonts/JetBrainsMono-Bold.ttf",
                                 ":/fonts/JetBrainsMono-Italic.ttf", ":/fonts/JetBrainsMono-BoldItalic.ttf",
                                 ":/fonts/fontawesome-webfont.ttf"})
            QCOMPARE(QResource(QString::fromLatin1(face)).compressionAlgorithm(), QResource::NoCompression);
        // Bold text is the bold face of the same monospace family.
        const QFontInfo bold(bold_font(mono));
        QVERIFY(bold.bold());
        QCOMPARE(bold.family(), text_family());
        QVERIFY(bold.fixedPitch());
        QCOMPARE(QFontMetrics(bold_font(mono)).horizontalAdvance(QStringLiteral("MMMM")),
                 QFontMetrics(mono).horizontalAdvance(QStringLiteral("MMMM")));
    }

    // Every entry of the mapping table lands on a glyph of the embedded icon
    // face, and so does every icon the shipped plugin manifests name (once
    // mapped), so no listing draws a box.
    void every_icon_has_a_glyph() {
        register_embedded_fonts();
        QRawFont raw(QStringLiteral(":/fonts/fontawesome-webfont.ttf"), 16);
        QVERIFY(raw.isValid());
        QVERIFY(icon_table().size() >= 9);
        for (auto [from, to] : icon_table()) {
            QVERIFY2(raw.supportsCharacter(static_cast<uint>(to)), qPrintable(QString::number(static_cast<uint>(from), 16)));
            QCOMPARE(icon_code_point(from), to);
        }
        const char* src = std::getenv("ZORVIK_SOURCE_DIR");
        QVERIFY2(src, "ZORVIK_SOURCE_DIR is not set");
        std::vector<std::filesystem::path> files;
        for (const auto& plugin : std::filesystem::directory_iterator(std::filesystem::path(src) / "plugins")) {
            if (std::filesystem::exists(plugin.path() / "manifest.toml")) files.push_back(plugin.path() / "manifest.toml");
            if (std::filesystem::is_directory(plugin.path() / "manifests"))
                for (const auto& m : std::filesystem::directory_iterator(plugin.path() / "manifests"))
                    if (m.path().extension() == ".toml") files.push_back(m.path());
        }
        std::size_t icons = 0;
        for (const auto& file : files) {
            std::ifstream in(file);
            std::stringstream text;
            text << in.rdbuf();
            auto m = zorvik::plugin_host::parse_plugin_manifest(text.str());
            QVERIFY2(m.has_value(), qPrintable(QString::fromStdString(file.string())));
            if (!m->packer) continue;
            const std::string icon = m->packer->icon.value_or(std::string{});
            QString shown = map_icon_glyphs(icon.empty() ? QString::fromUcs4(&glyph::Archive, 1) : QString::fromStdString(icon));
            for (char32_t c : shown.toUcs4()) {
                QVERIFY2(raw.supportsCharacter(static_cast<uint>(c)),
                         qPrintable(QStringLiteral("%1: U+%2").arg(QString::fromStdString(file.string())).arg(static_cast<uint>(c), 0, 16)));
                ++icons;
            }
        }
        QVERIFY(icons >= 6);  // zip, 7z, rar, iso and the tar family at least
    }

    void texts_are_mapped() {
        char32_t folder = glyph::Folder;
        QString cell = QStringLiteral(" ") + QString::fromUcs4(&folder, 1) + QStringLiteral(" src");
        QString mapped = map_icon_glyphs(cell);
        QCOMPARE(mapped.toUcs4().at(1), 0xF07Bu);
        QCOMPARE(mapped.mid(2), QStringLiteral(" src"));
        QCOMPARE(icon_code_point(U'a'), char32_t(U'a'));
    }
};

QTEST_MAIN(FontsTest)
#include "ui_fonts_test.moc"
