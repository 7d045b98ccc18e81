// The settings page. Of its pages the key bindings are built: one row per
// bindable command with its chord and a Rebind button that makes the next
// key press the command's chord; the footer resets every binding or closes.
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"

namespace zorvik::ui::dialogs {

namespace {

QString chord_label(const app::KeybindingRow& row, const app::SettingsState& s) {
    if (s.capture && *s.capture == row.full_name) return qs(i18n::tr("settings-capturing"));
    return row.chord_text.empty() ? QStringLiteral("—") : qs(row.chord_text);
}

QString button_label(const app::KeybindingRow& row, const app::SettingsState& s) {
    return s.capture && *s.capture == row.full_name ? QStringLiteral("…") : qs(i18n::tr("settings-rebind"));
}

QString row_id(const std::string& prefix, const app::KeybindingRow& row) {
    return qs(prefix + row.full_name);
}

QPushButton* small_button(const QString& label) {
    auto* b = new QPushButton(label);
    QFont f = b->font();
    f.setPixelSize(12);
    b->setFont(f);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QPushButton{padding:2px 10px;}"));
    set_button_kind(b, ButtonKind::Standard);
    return b;
}

}  // namespace

// The rows and the chords change in place; the page is rebuilt only when
// the set of commands changes.
std::string shape(const app::dialog::Settings& v) {
    std::string s;
    for (const auto& r : v.state.keybinding_rows) s += r.full_name + "\n";
    return s;
}

void build(const app::dialog::Settings& v, ViewBuild& b) {
    SendInner send = b.send;
    auto msg = [send](app::SettingsMsg m) { send(app::inner::Settings{std::move(m)}); };
    add_title(b, i18n::tr("settings-title"));

    auto* page = new QWidget;
    auto* pl = new QVBoxLayout(page);
    pl->setContentsMargins(0, 0, 8, 0);
    pl->setSpacing(6);
    pl->addWidget(text(qs(i18n::tr("settings-shortcuts")), 13));
    pl->addWidget(text(qs(i18n::tr("settings-shortcuts-desc")), 11, true));
    for (const auto& r : v.state.keybinding_rows) {
        auto* row = new QWidget;
        auto* rl = new QHBoxLayout(row);
        rl->setContentsMargins(0, 0, 0, 0);
        rl->setSpacing(12);
        auto* name = text(qs(r.short_name), 12, false, false);
        name->setFixedWidth(220);
        rl->addWidget(name);
        auto* chord = text(chord_label(r, v.state), 12, false, false);
        chord->setObjectName(row_id("chord:", r));
        rl->addWidget(chord, 1);
        auto* rebind = small_button(button_label(r, v.state));
        rebind->setObjectName(row_id("rebind:", r));
        QObject::connect(rebind, &QPushButton::clicked, rebind,
                         [msg, command = r.full_name] { msg(app::settings::CaptureKey{command}); });
        rl->addWidget(rebind);
        pl->addWidget(row);
    }
    pl->addStretch(1);
    auto* area = new QScrollArea;
    area->setWidget(page);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    b.col->addWidget(area, 1);

    auto* footer = new QWidget;
    auto* fl = new QHBoxLayout(footer);
    fl->setContentsMargins(0, 0, 0, 0);
    fl->setSpacing(8);
    auto* reset = small_button(qs(i18n::tr("settings-reset-keybindings")));
    reset->setObjectName(QStringLiteral("settings-reset-keybindings"));
    QObject::connect(reset, &QPushButton::clicked, reset, [msg] { msg(app::settings::ResetKeybindings{}); });
    fl->addWidget(reset);
    fl->addStretch(1);
    auto* close = small_button(qs(i18n::tr("button-close")));
    QObject::connect(close, &QPushButton::clicked, close, [msg] { msg(app::settings::Close{}); });
    fl->addWidget(close);
    b.col->addWidget(footer);
}

void update(const app::dialog::Settings& v, ViewParts& p) {
    if (!p.content) return;
    for (const auto& r : v.state.keybinding_rows) {
        if (auto* chord = p.content->findChild<QLabel*>(row_id("chord:", r))) {
            const QString t = chord_label(r, v.state);
            if (chord->text() != t) chord->setText(t);
            const bool capturing = v.state.capture && *v.state.capture == r.full_name;
            chord->setStyleSheet(capturing ? QStringLiteral("color: palette(highlight);") : QString());
        }
        if (auto* rebind = p.content->findChild<QPushButton*>(row_id("rebind:", r))) {
            const QString t = button_label(r, v.state);
            if (rebind->text() != t) rebind->setText(t);
        }
    }
}

}  // namespace zorvik::ui::dialogs
