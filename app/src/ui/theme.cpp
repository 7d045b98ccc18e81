/*
 * Builds the colour themes and picks one from the configured keys. Each theme passes through
 * build(), which lays a background and an accent over a stock palette; the two built-in themes are
 * kept in function statics, while a custom one is built anew at each call. For "system" or an
 * unrecognised key the choice rests on a cached desktop preference, filled by a blocking D-Bus
 * call at first use and renewed by the watcher after a portal signal. apply_theme() then hands the
 * palette to the application.
 */
#include "ui/theme.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QTimer>
#include <QStyle>
#include <QStyleFactory>

#include <mutex>

namespace zorvik::ui {

namespace {

QColor rgb(float r, float g, float b) { return QColor::fromRgbF(r, g, b); }

// The stock palettes the themes start from: Fusion's own light palette,
// and a dark palette of the same roles.
QPalette stock_palette(bool dark) {
    if (!dark) {
        // The factory gives the style to its caller, so it is deleted once its palette has been
        // copied; a null result falls back to a default palette.
        QStyle* fusion = QStyleFactory::create("Fusion");
        QPalette p = fusion ? fusion->standardPalette() : QPalette();
        delete fusion;
        return p;
    }
    QPalette p;
    const QColor window(45, 45, 48), base(30, 30, 33), text(230, 230, 230), disabled(127, 127, 127);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, disabled);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Link, QColor(42, 130, 218));
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, Qt::black);
    p.setColor(QPalette::Light, window.lighter(150));
    p.setColor(QPalette::Midlight, window.lighter(125));
    p.setColor(QPalette::Mid, window.darker(120));
    p.setColor(QPalette::Dark, window.darker(150));
    p.setColor(QPalette::Shadow, Qt::black);
    // setColor() without a group writes the role for every group, so these disabled greys must
    // come after the plain colours or they would be overwritten.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled);
    return p;
}

// The stock success, warning and destructive colours of each base.
struct StockColours {
    QColor success, warning, destructive;
};
StockColours stock_colours(bool dark) {
    if (dark) return {QColor(76, 175, 80), QColor(255, 193, 7), QColor(244, 67, 54)};
    return {QColor(46, 125, 50), QColor(237, 108, 2), QColor(211, 47, 47)};
}

WindowTheme build(bool dark, QColor background, QColor accent, std::optional<StockColours> colours) {
    auto t = std::make_shared<ThemeData>();
    t->dark = dark;
    t->palette = stock_palette(dark);
    t->background = background;
    t->accent = accent;
    StockColours c = colours ? *colours : stock_colours(dark);
    t->success = c.success;
    t->warning = c.warning;
    t->destructive = c.destructive;
    // These overrides must follow the assignment of the stock palette, which would otherwise
    // replace them. They are the last writes: the returned handle points to const data.
    t->palette.setColor(QPalette::Window, background);
    t->palette.setColor(QPalette::Highlight, accent);
    t->palette.setColor(QPalette::Link, accent);
    return t;
}

const QColor kLightBackground = QColor::fromRgbF(0.98f, 0.98f, 0.98f, 1.0f);
const QColor kDarkBackground = QColor::fromRgbF(0.1f, 0.1f, 0.12f, 1.0f);
const QColor kLightAccent = rgb(0.92f, 0.5f, 0.1f);
const QColor kDarkAccent = rgb(0.98f, 0.55f, 0.15f);

}  // namespace

WindowTheme light_theme() {
    static const WindowTheme t = build(false, kLightBackground, kLightAccent,
                                       StockColours{rgb(0.22f, 0.6f, 0.3f), rgb(0.85f, 0.6f, 0.12f),
                                                    rgb(0.82f, 0.22f, 0.22f)});
    return t;
}

WindowTheme dark_theme() {
    static const WindowTheme t = build(true, kDarkBackground, kDarkAccent,
                                       StockColours{rgb(0.4f, 0.78f, 0.45f), rgb(0.98f, 0.72f, 0.2f),
                                                    rgb(0.92f, 0.32f, 0.32f)});
    return t;
}

WindowTheme custom_theme(std::string_view custom_base, std::string_view primary) {
    // Only the exact text "light" selects the light base; any other text gives the dark one.
    const bool light = custom_base == "light";
    QColor accent = light ? kLightAccent : kDarkAccent;
    // Without a leading '#', or when the rest does not parse, the base's own accent stays in use.
    if (primary.starts_with('#')) {
        if (auto c = parse_hex_color(primary.substr(1))) accent = QColor((*c)[0], (*c)[1], (*c)[2]);
    }
    return build(!light, light ? kLightBackground : kDarkBackground, accent, std::nullopt);
}

DesktopPreference query_portal_preference(std::chrono::milliseconds timeout) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return DesktopPreference::Unknown;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop",
                                                       "/org/freedesktop/portal/desktop",
                                                       "org.freedesktop.portal.Settings", "Read");
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    // Blocks the calling thread until the reply or the timeout; an error reply, which Qt also
    // makes up on a timeout, ends as Unknown below.
    QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(timeout.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return DesktopPreference::Unknown;
    // The value comes as a variant, which older portals wrap in a second one.
    QVariant v = reply.arguments().first();
    // Each pass peels one wrapper and stops at the first plain value: a number wrapped twice takes
    // two passes. The bound of three keeps a deeply nested reply from being followed further.
    for (int depth = 0; depth < 3 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>();
         ++depth)
        v = v.value<QDBusVariant>().variant();
    bool ok = false;
    uint value = v.toUInt(&ok);
    if (!ok) return DesktopPreference::Unknown;
    if (value == 1) return DesktopPreference::Dark;
    if (value == 2) return DesktopPreference::Light;
    return DesktopPreference::Unknown;
}

namespace {

std::optional<DesktopPreference>& cached_preference() {
    static std::optional<DesktopPreference> p;
    return p;
}

}  // namespace

DesktopPreference desktop_preference() {
    auto& p = cached_preference();
    // An Unknown answer is cached too, so a failed query is not repeated here and its wait is paid
    // once; only the watcher asks again.
    if (!p) p = query_portal_preference(std::chrono::milliseconds(1000));
    return *p;
}

QObject* watch_desktop_preference(QObject* parent, std::function<void()> on_change) {
    // The portal's SettingChanged (from whichever sender: it only makes the
    // preference be asked of the portal anew) starts a zero timer; its slot
    // takes none of the signal's arguments.
    auto* timer = new QTimer(parent);
    // Starting a running timer restarts it, so several signals handled before the timer fires lead
    // to a single query.
    timer->setSingleShot(true);
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, timer, [on_change = std::move(on_change)] {
        const DesktopPreference now = query_portal_preference(std::chrono::milliseconds(1000));
        auto& p = cached_preference();
        // While nothing is cached there is no value to compare with, so the first signal then
        // stores the answer and runs the callback.
        if (p && *p == now) return;
        // Stored before the callback runs, so that a theme_from_keys() call made from it already
        // sees the new preference.
        p = now;
        if (on_change) on_change();
    });
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus the timer is still returned, but nothing here starts it.
    if (bus.isConnected())
        bus.connect(QString(), QStringLiteral("/org/freedesktop/portal/desktop"),
                    QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"), timer,
                    SLOT(start()));
    return timer;
}

WindowTheme theme_from_keys(const ThemeKeys& keys) {
    if (keys.theme == "light") return light_theme();
    if (keys.theme == "dark") return dark_theme();
    if (keys.theme == "custom") return custom_theme(keys.custom_base, keys.primary);
    return desktop_preference() == DesktopPreference::Light ? light_theme() : dark_theme();
}

void apply_theme(QApplication& app, const WindowTheme& theme) {
    // The style is set before the palette because changing the style can reset the application's
    // colours. An application already on Fusion keeps its style object.
    if (!app.style() || app.style()->name().compare("fusion", Qt::CaseInsensitive) != 0)
        app.setStyle(QStyleFactory::create("Fusion"));
    app.setPalette(theme->palette);
}

}  // namespace zorvik::ui
