// Qt key events as the command layer sees them: typed characters, named and
// function keys, and chords with modifiers built from the logical key.
#include <QtTest/QtTest>

#include <QKeyEvent>
#include <QLineEdit>

#include "ui/key_event.hpp"

using namespace zorvik;
using cmd::Key;
using cmd::NamedKey;

namespace {
// Checks how Qt key events turn into the command layer's Key and modifier flags. The helper builds
// a KeyPress event from a logical key code, modifiers and text and hands it to ui::key_of, and the
// table compares the answer with the expected Key, or with an empty optional where the press names
// no key. The last slot takes the longer way: QTest sends clicks to a real line edit whose
// override records what the adapter makes of each press.
std::optional<Key> key(int code, Qt::KeyboardModifiers mods, const QString& text) {
    QKeyEvent e(QEvent::KeyPress, code, mods, text);
    return ui::key_of(e);
}
}  // namespace

class KeyEventTest : public QObject {
    Q_OBJECT
private slots:
    void keys_table() {
        QCOMPARE(key(Qt::Key_A, Qt::NoModifier, "a"), Key::from_char('a'));
        QCOMPARE(key(Qt::Key_A, Qt::ShiftModifier, "A"), Key::from_char('A'));  // as typed
        QCOMPARE(key(Qt::Key_Asterisk, Qt::ShiftModifier, "*"), Key::from_char('*'));
        QCOMPARE(key(Qt::Key_A, Qt::ControlModifier, "\x01"), Key::from_char('a'));  // control code: the key decides
        QCOMPARE(key(Qt::Key_Return, Qt::NoModifier, "\r"), Key::from_named(NamedKey::Enter));
        QCOMPARE(key(Qt::Key_Enter, Qt::KeypadModifier, "\r"), Key::from_named(NamedKey::Enter));
        QCOMPARE(key(Qt::Key_Space, Qt::NoModifier, " "), Key::from_named(NamedKey::Space));
        QCOMPARE(key(Qt::Key_F5, Qt::NoModifier, ""), Key::from_function(5));
        // Shift does not show in the Key: Shift+F12 must give the same Key as a bare F12, and the
        // modifier travels separately.
        QCOMPARE(key(Qt::Key_F12, Qt::ShiftModifier, ""), Key::from_function(12));
        QCOMPARE(key(Qt::Key_Escape, Qt::NoModifier, "\x1b"), Key::from_named(NamedKey::Escape));
        QCOMPARE(key(Qt::Key_Delete, Qt::ShiftModifier, ""), Key::from_named(NamedKey::Delete));
        // Qt reports Shift+Tab as a key of its own, Key_Backtab, which has to fold back into Tab.
        QCOMPARE(key(Qt::Key_Backtab, Qt::ShiftModifier, ""), Key::from_named(NamedKey::Tab));
        QCOMPARE(key(0x17C, Qt::NoModifier, QString::fromUtf8("\xC5\xBC")), Key::from_char(0x17C));  // ż
        QVERIFY(!key(Qt::Key_Shift, Qt::ShiftModifier, "").has_value());
        QVERIFY(!key(Qt::Key_F13, Qt::NoModifier, "").has_value());
    }

    void modifiers_map_to_the_four_flags() {
        // The keypad bit has no flag of its own and must not set one of the four, while Meta
        // arrives as logo.
        auto m = ui::modifiers_of(Qt::ShiftModifier | Qt::MetaModifier | Qt::KeypadModifier);
        QVERIFY(m.shift && m.logo && !m.ctrl && !m.alt);
    }

    void a_real_key_event_from_a_widget() {
        // Keys sent to a real widget reach the adapter the same way.
        struct Probe : QLineEdit {
            std::optional<Key> last;
            cmd::Modifiers mods;
            // The base class is not called, so the line edit does no editing and the press is only
            // recorded.
            void keyPressEvent(QKeyEvent* e) override {
                last = ui::key_of(*e);
                mods = ui::key_press_of(*e).mods;
            }
        } probe;
        probe.show();
        QTest::keyClick(&probe, Qt::Key_D, Qt::ControlModifier);
        QCOMPARE(probe.last, Key::from_char('d'));
        QVERIFY(probe.mods.ctrl);
        QTest::keyClick(&probe, Qt::Key_F7);
        QCOMPARE(probe.last, Key::from_function(7));
    }
};

QTEST_MAIN(KeyEventTest)
#include "ui_key_event_test.moc"
