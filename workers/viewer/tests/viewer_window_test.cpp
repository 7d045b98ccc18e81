// The viewer window over a real file under the offscreen platform: modes,
// the find bar with its counter, help and Esc.
#include <QtTest/QtTest>

#include <QApplication>
#include <QLineEdit>

#include "window.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::viewer;

class ViewerWindowTest : public QObject {
    Q_OBJECT

private slots:
    void text_file_find_help_and_modes() {
        zorvik::test_support::TempFolder dir;
        std::string text;
        for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + (i % 100 == 7 ? " Needle\n" : "\n");
        ViewerArgs args;
        args.path = dir.write("sample.txt", text);
        auto [state, tasks] = viewer_init(args);
        ViewerWindow w(std::move(state), true, QStringLiteral("monospace"));
        w.submit(std::move(tasks));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.title_label()->text(), QStringLiteral("sample.txt"));
        QVERIFY(w.mode_button(ViewMode::Text)->isVisible());
        QCOMPARE(w.find_input()->placeholderText(), QStringLiteral("find…"));

        // Typing searches after the pause; the first match is brought into view.
        QTest::keyClicks(w.find_input(), "needle");
        QTRY_COMPARE(w.counter()->text(), QStringLiteral("1/4"));
        QTest::qWait(300);  // every pause of the typing is over
        QCOMPARE(w.counter()->text(), QStringLiteral("1/4"));
        QTest::keyClick(w.find_input(), Qt::Key_F3);
        QTRY_COMPARE(w.counter()->text(), QStringLiteral("2/4"));
        QVERIFY(w.text_view()->top_line() > 50);  // line 107, centred

        // Hex mode keeps the query and wants hex pairs.
        w.mode_button(ViewMode::Hex)->click();
        QTRY_COMPARE(w.find_input()->placeholderText(), QStringLiteral("find hex bytes (e.g. 4f 4b)…"));
        QCOMPARE(w.find_input()->text(), QStringLiteral("needle"));
        QCOMPARE(w.counter()->text(), QString());
        QVERIFY(w.hex_view()->isVisible());

        QTest::keyClick(&w, Qt::Key_F1);
        QTRY_VERIFY(w.help_shown());
        QTest::keyClick(&w, Qt::Key_Escape);
        QTRY_VERIFY(!w.help_shown());
    }

    void missing_file_shows_the_error() {
        ViewerArgs args;
        args.path = "/nonexistent/zorvik-viewer-test";
        auto [state, tasks] = viewer_init(args);
        ViewerWindow w(std::move(state), false, QStringLiteral("monospace"));
        w.show();
        QCOMPARE(w.body_message()->text(), QStringLiteral("Error: No such file or directory (os error 2)"));
        QVERIFY(!w.mode_button(ViewMode::Text)->isVisible());
    }
};

QTEST_MAIN(ViewerWindowTest)
#include "viewer_window_test.moc"
