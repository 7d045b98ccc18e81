// The window tests run under the offscreen platform: a widget can be shown,
// receive keys and be painted without a display.
#include <QtTest/QtTest>
#include <QLineEdit>

class OffscreenTest : public QObject {
    Q_OBJECT
private slots:
    void platform_is_offscreen() { QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen")); }

    void widget_takes_keys_and_paints() {
        QLineEdit edit;
        edit.resize(200, 30);
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        QTest::keyClicks(&edit, "abc");
        QCOMPARE(edit.text(), QStringLiteral("abc"));
        QImage shot = edit.grab().toImage();
        QVERIFY(!shot.isNull());
        QCOMPARE(shot.width(), 200);
    }
};

QTEST_MAIN(OffscreenTest)
#include "offscreen_test.moc"
