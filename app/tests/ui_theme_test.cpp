// The window theme from the configuration keys, and the desktop preference
// read from a portal on a private session bus.
#include <QtTest/QtTest>

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>

#include "ui/theme.hpp"

using namespace zorvik::ui;

namespace {
// Keeps only the accent; the theme pointer is dereferenced unchecked, so the keys must give a
// theme.
QColor accent_of(const ThemeKeys& k) { return theme_from_keys(k)->accent; }
}  // namespace

// Qt Test runs the private slots in declaration order. The portal case comes last and leaves
// DBUS_SESSION_BUS_ADDRESS pointing at a daemon it has ended, so a slot that needs the session bus
// belongs before it.
class ThemeTest : public QObject {
    Q_OBJECT
private slots:
    void parse_hex_color_table() {
        using C = std::optional<std::array<std::uint8_t, 3>>;
        // Exactly six hex digits of either case, with at most one "#" in front; anything else
        // gives an empty optional.
        QCOMPARE(parse_hex_color("89b4fa"), (C{{0x89, 0xb4, 0xfa}}));
        QCOMPARE(parse_hex_color("#89B4FA"), (C{{0x89, 0xb4, 0xfa}}));
        QCOMPARE(parse_hex_color("##89b4fa"), C{});
        QCOMPARE(parse_hex_color("#abc"), C{});
        QCOMPARE(parse_hex_color("#89b4fg"), C{});
        QCOMPARE(parse_hex_color("#89b4\xc3\xa9"), C{});  // six bytes, not all ASCII
    }

    void keys_choose_the_theme() {
        // The comparison is of pointers, not colours: the plain keys must return the shared
        // built-in object itself.
        QVERIFY(theme_from_keys({"light"}) == light_theme());
        QVERIFY(theme_from_keys({"dark"}) == dark_theme());
        QVERIFY(theme_from_keys({"dark"}) == theme_from_keys({"dark"}));  // one built theme, shared
        QVERIFY(!light_theme()->dark);
        QCOMPARE(light_theme()->background, QColor::fromRgbF(0.98f, 0.98f, 0.98f, 1.0f));
        QCOMPARE(dark_theme()->success, QColor::fromRgbF(0.4f, 0.78f, 0.45f));

        // Custom: "#" + the colour, else the fallback accent of the base.
        const QColor fallback_dark = QColor::fromRgbF(0.98f, 0.55f, 0.15f);
        QCOMPARE(accent_of({"custom", "dark", "#89b4fa"}), QColor(0x89, 0xb4, 0xfa));
        // The results fit one "#" being required and taken off before the parser's own rules
        // apply: "##89b4fa" leaves "#89b4fa", which parses, while bare "89b4fa" falls back
        // although the parser accepts it.
        QCOMPARE(accent_of({"custom", "dark", "##89b4fa"}), QColor(0x89, 0xb4, 0xfa));
        QCOMPARE(accent_of({"custom", "dark", "#89B4FA"}), QColor(0x89, 0xb4, 0xfa));
        QCOMPARE(accent_of({"custom", "dark", "89b4fa"}), fallback_dark);
        QCOMPARE(accent_of({"custom", "dark", "#abc"}), fallback_dark);
        // "Light" is not "light": a custom theme on the dark base.
        QVERIFY(theme_from_keys({"custom", "Light", "#89b4fa"})->dark);
        auto custom_light = theme_from_keys({"custom", "light", "x"});
        QVERIFY(!custom_light->dark);
        QCOMPARE(custom_light->accent, QColor::fromRgbF(0.92f, 0.5f, 0.1f));
        // The custom theme keeps the stock colours, unlike the built-in one.
        QVERIFY(custom_light->success != light_theme()->success);
    }

    void portal_preference_on_a_private_bus() {
        const QString portal = qEnvironmentVariable("ZORVIK_FAKE_PORTAL");
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty() || portal.isEmpty())
            QSKIP("dbus-daemon or the fake portal is missing");
        QProcess bus;
        // With --nofork the daemon stays the direct child, so the kill at the end reaches it;
        // --print-address writes the address read below.
        bus.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        QVERIFY(bus.waitForReadyRead(5000));
        const QByteArray address = bus.readLine().trimmed();
        // Set before a fake portal starts, because child processes inherit this environment and
        // must join the same bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);

        struct Case {
            QString answer;
            DesktopPreference expected;
        };
        const Case cases[] = {{"2", DesktopPreference::Light},
                              {"1", DesktopPreference::Dark},
                              {"0", DesktopPreference::Unknown},
                              {"error", DesktopPreference::Unknown}};
        for (const auto& c : cases) {
            QProcess fake;
            fake.start(portal, {c.answer});
            // The first output is taken as the sign that the fake is ready; a query sent earlier
            // could find nobody answering.
            QVERIFY(fake.waitForReadyRead(5000));
            QCOMPARE(query_portal_preference(std::chrono::milliseconds(2000)), c.expected);
            fake.kill();
            // Waits for the exit so that two fakes with different answers are not on the bus
            // together.
            fake.waitForFinished();
        }
        // A running window follows the desktop switching schemes.
        QObject owner;
        int changes = 0;
        watch_desktop_preference(&owner, [&] { ++changes; });
        // The second answer differs from the first, so each start has a change to report.
        for (const auto& [answer, expected] : {std::pair{"1", DesktopPreference::Dark},
                                               std::pair{"2", DesktopPreference::Light}}) {
            const int before = changes;
            QProcess fake;
            fake.start(portal, {QString::fromLatin1(answer)});
            QVERIFY(fake.waitForReadyRead(5000));
            // Runs the event loop while waiting, which lets the callback arrive.
            QTRY_COMPARE(changes, before + 1);
            QCOMPARE(desktop_preference(), expected);
            // Empty keys follow the desktop: after "1" they give the shared dark theme, after "2"
            // the light one.
            QCOMPARE(theme_from_keys(ThemeKeys{}).get(), (expected == DesktopPreference::Dark ? dark_theme() : light_theme()).get());
            fake.kill();
            fake.waitForFinished();
        }
        bus.kill();
        bus.waitForFinished();
    }
};

QTEST_MAIN(ThemeTest)
#include "ui_theme_test.moc"
