// zorvik_viewer: shows one file in a window of its own, as text or hex, with
// in-file search. Started by the main program with a local path, or with
// --manifest for a file served by a plugin; ends when its window closes or
// its standard input (the main program's pipe) reaches its end.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFontDatabase>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "render_host.hpp"
#include "viewer.hpp"
#include "window.hpp"

namespace {

using namespace zorvik::viewer;

// Ends the process at once. A render may still run on a worker (blocked on
// its renderer for minutes): its shared-memory names go first, and nothing
// waits for the worker.
[[noreturn]] void end_viewer(int status) {
    remove_live_segments();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

// A signal that ends the viewer takes the segment names of a running render
// with it.
void on_ending_signal(int sig) {
    remove_live_segments();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void watch_stdin_then_exit() {
    char buf[64];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        end_viewer(0);
    }
}

// Until the window is up, the toolkit's messages are held back: a failure of
// the window system becomes one line, "Error: " and the toolkit's own
// description (the warnings that led to it first), and status 1.
std::atomic<bool> g_started{false};
std::mutex g_early_mutex;
QStringList g_early;
QtMessageHandler g_default_handler = nullptr;

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        QStringList parts;
        {
            std::lock_guard lock(g_early_mutex);
            parts = g_early;
        }
        for (QString& part : parts) {
            if (part.endsWith(QLatin1Char('.'))) part.chop(1);
        }
        parts.append(text.trimmed());
        const QByteArray line = (QStringLiteral("Error: ") + parts.join(QStringLiteral(": "))).toLocal8Bit();
        std::fprintf(stderr, "%s\n", line.constData());
        end_viewer(1);
    }
    if (!g_started.load()) {
        std::lock_guard lock(g_early_mutex);
        g_early.append(text.trimmed());
        return;
    }
    if (g_default_handler) g_default_handler(type, context, text);
}

// The desktop's light-or-dark preference; dark unless it says light.
bool desktop_prefers_dark() {
    auto call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    auto reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 25);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return true;
    QVariant v = reply.arguments().first();
    while (v.canConvert<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
    return v.toUInt() != 2;
}

QPalette palette_for(bool dark) {
    if (!dark) return QStyleFactory::create(QStringLiteral("Fusion"))->standardPalette();
    QPalette p;
    p.setColor(QPalette::Window, QColor(30, 30, 36));
    p.setColor(QPalette::WindowText, QColor(220, 220, 228));
    p.setColor(QPalette::Base, QColor(22, 22, 28));
    p.setColor(QPalette::AlternateBase, QColor(36, 36, 44));
    p.setColor(QPalette::Text, QColor(220, 220, 228));
    p.setColor(QPalette::Button, QColor(44, 44, 54));
    p.setColor(QPalette::ButtonText, QColor(220, 220, 228));
    p.setColor(QPalette::Highlight, QColor(60, 110, 200));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(130, 130, 140));
    return p;
}

QString register_fonts() {
    QString family;
    for (const char* face : {"Regular", "Bold", "Italic", "BoldItalic"}) {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/JetBrainsMono-%1.ttf").arg(face));
        if (id >= 0 && family.isEmpty()) {
            const auto names = QFontDatabase::applicationFontFamilies(id);
            if (!names.isEmpty()) family = names.first();
        }
    }
    return family.isEmpty() ? QStringLiteral("monospace") : family;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, on_ending_signal);
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) {
            const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null_fd >= 0 && null_fd != fd) {
                ::dup2(null_fd, fd);
                ::close(null_fd);
            }
        }
    }
    std::thread(watch_stdin_then_exit).detach();

    std::vector<std::string> args(argv + 1, argv + argc);
    const ViewerArgs va = parse_args(args);
    install_truncation_guard();
    ::mallopt(M_MMAP_THRESHOLD, 131072);

    QApplication::setDesktopFileName(QStringLiteral("zorvik-viewer"));
    g_default_handler = qInstallMessageHandler(on_qt_message);
    // The command line is the viewer's own: Qt would take "--plugin" and
    // the like as its options.
    static int qt_argc = 1;
    static char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    QApplication::setApplicationName(QStringLiteral("zorvik-viewer"));
    const QString family = register_fonts();
    QFont base(family);
    base.setPixelSize(14);
    QApplication::setFont(base);
    QApplication::setStyle(QStringLiteral("Fusion"));
    const bool dark = va.theme == "dark" ? true : va.theme == "light" ? false : desktop_prefers_dark();
    QApplication::setPalette(palette_for(dark));

    ViewerEnv env;
    env.load.plugin_dirs = known_plugin_dirs();
    auto [state, tasks] = viewer_init(va, env);
    ViewerWindow window(std::move(state), dark, family);
    window.submit(std::move(tasks));
    window.show();
    window.activateWindow();
    {
        // The window is up: what the toolkit held back goes out as usual.
        QStringList early;
        {
            std::lock_guard lock(g_early_mutex);
            early.swap(g_early);
        }
        g_started.store(true);
        for (const auto& text : early) std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    }
    end_viewer(app.exec() == 0 ? 0 : 1);
}
