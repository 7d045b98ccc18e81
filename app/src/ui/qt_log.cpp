/*
 * Hands Qt's messages to the program's log: the category becomes a log target, the message type a
 * level, and the text is converted to UTF-8 only once the log's filter has admitted that target
 * and level.
 */
#include "ui/qt_log.hpp"

#include <QString>
#include <QtGlobal>

#include <cstring>

#include "zorvik/base/log.hpp"

namespace zorvik::ui {

std::string qt_log_target(const char* category) {
    if (!category || !*category || std::strcmp(category, "default") == 0) return "qt";
    std::string_view c = category;
    if (c == "qt") return "qt";
    // The prefix goes before the dots are doubled, so "qt.qpa.xcb" gives "qt::qpa::xcb" rather
    // than "qt::qt::qpa::xcb"; a category without it, such as "app.io", gives "qt::app::io".
    if (c.starts_with("qt.")) c.remove_prefix(3);
    std::string out = "qt::";
    for (char ch : c) {
        if (ch == '.')
            out += "::";
        else
            out += ch;
    }
    return out;
}

namespace {

void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    log::Level level = log::Level::Info;
    switch (type) {
        case QtDebugMsg: level = log::Level::Debug; break;
        case QtInfoMsg: level = log::Level::Info; break;
        case QtWarningMsg: level = log::Level::Warn; break;
        case QtCriticalMsg:
        case QtFatalMsg: level = log::Level::Error; break;
    }
    const std::string target = qt_log_target(context.category);
    if (!log::enabled(target, level)) return;
    const QByteArray bytes = text.toUtf8();
    log::emit_event(level, target, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

}  // namespace

void install_qt_log_handler() { qInstallMessageHandler(handle); }

}  // namespace zorvik::ui
