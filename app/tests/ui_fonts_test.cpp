// The embedded faces load, and every icon the views use has a glyph in the
// embedded icon font.
#include <QtTest/QtTest>

#include <QFontMetrics>
#include <QRawFont>

#include "ui/fonts.hpp"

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
    }

    void every_icon_has_a_glyph() {
        register_embedded_fonts();
        QRawFont raw(QStringLiteral(":/fonts/fontawesome-webfont.ttf"), 16);
        QVERIFY(raw.isValid());
        for (char32_t cp : {glyph::Folder, glyph::File, glyph::Home, glyph::Mount, glyph::Eject, glyph::Trash}) {
            QVERIFY2(raw.supportsCharacter(static_cast<uint>(icon_code_point(cp))),
                     qPrintable(QString::number(static_cast<uint>(cp), 16)));
        }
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
