// Answers the desktop portal's Settings.Read for "color-scheme" with the
// value given as the first argument ("error" answers with an error), on the
// session bus, until killed.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>

#include <cstdio>

class Settings : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit Settings(QString answer) : answer_(std::move(answer)) {}
public slots:
    QDBusVariant Read(const QString& ns, const QString& key, const QDBusMessage& msg) {
        if (answer_ == "error" || ns != "org.freedesktop.appearance" || key != "color-scheme") {
            QDBusConnection::sessionBus().send(msg.createErrorReply("org.freedesktop.portal.Error.NotFound", "no"));
            return {};
        }
        // Portals wrap the value in a second variant.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(answer_.toUInt())));
    }

    uint value() const { return answer_.toUInt(); }

private:
    QString answer_;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Settings settings(argc > 1 ? QString(argv[1]) : QString("0"));
    auto bus = QDBusConnection::sessionBus();
    if (!bus.registerObject("/org/freedesktop/portal/desktop", &settings, QDBusConnection::ExportAllSlots) ||
        !bus.registerService("org.freedesktop.portal.Desktop")) {
        std::fprintf(stderr, "cannot register the portal\n");
        return 1;
    }
    // A portal announces the scheme it starts with, as a desktop that has
    // just switched does.
    QDBusMessage changed = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                      "org.freedesktop.portal.Settings", "SettingChanged");
    changed << QString("org.freedesktop.appearance") << QString("color-scheme")
            << QVariant::fromValue(QDBusVariant(settings.value()));
    bus.send(changed);
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "fake_portal.moc"
