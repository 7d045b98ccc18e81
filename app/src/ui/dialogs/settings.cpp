// The settings page: the page buttons on the left, the shown page (General,
// Theme, Plugins, Editors, Keybindings, Misc) on the right in a scrolling
// column, and a footer that resets the key bindings or closes. Every control
// sends its edit at once; the widgets follow the state in place, and the
// page is built again only when its rows or sections change.
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <array>
#include <cmath>

#include "app/listing.hpp"
#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"
#include "ui/display_text.hpp"
#include "ui/fonts.hpp"

namespace zorvik::ui::dialogs {

namespace {

using app::SettingsState;
namespace st = app::settings;

constexpr std::array<std::array<float, 3>, 9> kSwatches{{{0.98f, 0.55f, 0.15f},
                                                         {0.39f, 0.51f, 0.98f},
                                                         {0.54f, 0.71f, 0.98f},
                                                         {0.24f, 0.71f, 0.55f},
                                                         {0.96f, 0.76f, 0.26f},
                                                         {0.91f, 0.35f, 0.32f},
                                                         {0.79f, 0.46f, 0.91f},
                                                         {0.95f, 0.55f, 0.66f},
                                                         {0.62f, 0.63f, 0.66f}}};
// Each string serves as the value sent in ThemeChosen, the value compared with the state's theme,
// and the ending of both the translation key and the object name. A new entry therefore needs a
// matching translation.
constexpr std::array<const char*, 4> kThemes{"system", "light", "dark", "custom"};
// The first string is the value that is sent, compared with the state and put in the object name;
// the second is the label, which is shown without translation.
constexpr std::array<std::pair<const char*, const char*>, 5> kLogLevels{
    {{"error", "Error"}, {"warn", "Warn"}, {"info", "Info"}, {"debug", "Debug"}, {"trace", "Trace"}}};
// The order is the page number: the button at index i sends PageChosen with i, and the switches in
// shape() and build() read the same numbers. Moving a key here without moving the cases would open
// the wrong page.
constexpr std::array<const char*, 6> kPageKeys{"settings-cat-general",     "settings-cat-theme",
                                               "settings-cat-plugins",     "settings-cat-editors",
                                               "settings-cat-keybindings", "settings-cat-misc"};

using Send = std::function<void(app::SettingsMsg)>;

// Object names link the builders to update(), which finds widgets again by name. Both sides must
// spell a name the same way, or the lookup returns null and the control silently stops following
// the state.
QString id(const std::string& s) { return QString::fromStdString(s); }

// The controls take the keyboard: Tab walks them, Space and Enter press.
void keyboard(QWidget* w) {
    w->setFocusPolicy(Qt::StrongFocus);
    w->setProperty("zorvik_keys", true);
}

// Makes a push button that can be reached by Tab and found by name. The caller connects the click,
// and gets a widget without a parent that must go into a layout.
QPushButton* button(const QString& label, const std::string& name, ButtonKind kind = ButtonKind::Standard) {
    auto* b = new QPushButton(button_text(label));
    QFont f = b->font();
    f.setPixelSize(12);
    b->setFont(f);
    // In a QDialog, an auto-default button that has the focus is pressed by Enter as well as by
    // Space.
    b->setAutoDefault(true);
    keyboard(b);
    b->setObjectName(id(name));
    b->setStyleSheet(QStringLiteral("QPushButton{padding:2px 10px;}"));
    set_button_kind(b, kind);
    return b;
}

// Makes a named check box that turns its new value into a message through make and sends it. The
// box starts unchecked; update() brings it to the state's value.
QCheckBox* toggler(const QString& label, const std::string& name, const Send& send,
                   const std::function<app::SettingsMsg(bool)>& make) {
    auto* c = new QCheckBox(button_text(label));
    QFont f = c->font();
    f.setPixelSize(12);
    c->setFont(f);
    keyboard(c);
    c->setObjectName(id(name));
    // toggled fires on a setChecked() from code too, so code that writes the state into the box
    // has to block its signals. Both functions are captured by value because they are called long
    // after this one returns.
    QObject::connect(c, &QCheckBox::toggled, c, [send, make](bool on) { send(make(on)); });
    return c;
}

// Makes a named line edit that sends its whole text on each edit by the user. It starts empty and
// shows the placeholder until update() puts in the text from the state.
QLineEdit* input(const QString& placeholder, const std::string& name, const Send& send,
                 const std::function<app::SettingsMsg(std::string)>& make) {
    auto* e = new QLineEdit;
    e->setPlaceholderText(placeholder);
    e->setObjectName(id(name));
    keyboard(e);
    // set_refused() replaces this style sheet as a whole, so its plain variant repeats the same
    // padding; change both together.
    e->setStyleSheet(QStringLiteral("QLineEdit{padding:4px;}"));
    // textEdited, unlike textChanged, does not fire for setText(), so writing the state into the
    // field does not come back as an edit.
    QObject::connect(e, &QLineEdit::textEdited, e, [send, make](const QString& t) { send(make(t.toStdString())); });
    return e;
}

// Puts the widgets side by side in a new parent, which takes them over through its layout. With
// stretch on, the spare width collects after the last widget, so the row stays packed at the
// start.
QWidget* row_of(std::initializer_list<QWidget*> widgets, bool stretch = true, int spacing = 8) {
    auto* row = new QWidget;
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    for (auto* w : widgets) l->addWidget(w);
    if (stretch) l->addStretch(1);
    return row;
}

// Both key and desc are translation keys, not finished text. An empty desc leaves out the smaller
// line under the heading.
void heading(QVBoxLayout* l, const std::string& key, const std::string& desc = {}) {
    auto* h = text(qs(i18n::tr(key)), 13);
    h->setFont(bold_font(h->font()));
    l->addSpacing(6);
    l->addWidget(h);
    if (!desc.empty()) l->addWidget(text(qs(i18n::tr(desc)), 11, true));
}

// Starts out explicitly hidden, so showing the page does not reveal it; set_refused() later turns
// it on or off by its name.
QLabel* refused_label(const std::string& name) {
    auto* l = text(qs(i18n::tr("settings-value-refused")), 11);
    l->setObjectName(id(name));
    l->setStyleSheet(QStringLiteral("color: rgb(230,77,77);"));
    l->hide();
    return l;
}

// A row waiting for a key shows the capture prompt in place of its chord, even when it has one. A
// dash stands for a command with no chord, so the column is not left blank. build() and update()
// share this function, which keeps the first and later texts the same.
QString chord_label(const app::KeybindingRow& row, const SettingsState& s) {
    if (s.capture && *s.capture == row.full_name) return qs(i18n::tr("settings-capturing"));
    return row.chord_text.empty() ? QStringLiteral("—") : qs(row.chord_text);
}

// Tests the same condition as chord_label(), so the button and the chord beside it change together
// while a key is being captured.
QString rebind_label(const app::KeybindingRow& row, const SettingsState& s) {
    return s.capture && *s.capture == row.full_name ? QStringLiteral("…") : qs(i18n::tr("settings-rebind"));
}

bool swatch_selected(const std::array<float, 3>& c, const SettingsState& s) {
    for (int i = 0; i < 3; ++i)
        if (std::fabs(c[i] - s.accent_color[i]) >= 0.01f) return false;
    return true;
}

// Picks which of the three decimals buttons to highlight: 0 and 2 map to themselves and everything
// else to 1, so a stored 5 highlights button 1 instead of none.
std::uint8_t decimals_shown(std::uint8_t d) { return d == 0 || d == 2 ? d : 1; }

// The sample size is 1.536 × 10^9 bytes, or about 1.43 × 2^30, so changing either the unit base or
// the number of decimals can show in the text.
QString size_preview(const SettingsState& s) {
    return qs(i18n::tr_args("settings-size-preview",
                            {{"example", app::format_size(1536000000ull, s.size_binary_units, s.size_decimals)}}));
}

QString install_label(const SettingsState& s) {
    return qs(i18n::tr(s.installing ? "settings-installing" : "settings-install"));
}

// Builds the widgets only. Apart from the terminal placeholder and the size preview, nothing here
// reads the state: the texts, checks and highlights are set by update() through the object names.
void general_page(QVBoxLayout* l, const SettingsState& s, const Send& send) {
    heading(l, "settings-terminal", "settings-terminal-desc");
    auto* term = input(qs(s.terminal_hint), "settings-terminal", send,
                       [](std::string t) { return app::SettingsMsg{st::TerminalEdited{std::move(t)}}; });
    l->addWidget(term);
    heading(l, "settings-language", "settings-language-desc");
    // Language names are written in their own language and not translated, so a user can find
    // theirs whatever language is active.
    auto* en = button(QStringLiteral("English"), "settings-lang-en");
    auto* pl = button(QStringLiteral("Polski"), "settings-lang-pl");
    QObject::connect(en, &QPushButton::clicked, en, [send] { send(st::LanguageChosen{"en"}); });
    QObject::connect(pl, &QPushButton::clicked, pl, [send] { send(st::LanguageChosen{"pl"}); });
    l->addWidget(row_of({en, pl}));
    heading(l, "settings-behaviour");
    l->addWidget(toggler(qs(i18n::tr("settings-auto-close")), "settings-auto-close", send,
                         [](bool on) { return app::SettingsMsg{st::AutoCloseToggled{on}}; }));
    heading(l, "settings-startup");
    l->addWidget(toggler(qs(i18n::tr("settings-single-instance")), "settings-single-instance", send,
                         [](bool on) { return app::SettingsMsg{st::SingleInstanceToggled{on}}; }));
    l->addWidget(text(qs(i18n::tr("settings-single-instance-desc")), 11, true));
    heading(l, "settings-size-format", "settings-size-format-desc");
    std::vector<QWidget*> dec{text(qs(i18n::tr("settings-size-decimals")), 12, false, false)};
    auto* decs = new QWidget;
    auto* dl = new QHBoxLayout(decs);
    dl->setContentsMargins(0, 0, 0, 0);
    dl->addWidget(dec[0]);
    for (std::uint8_t d = 0; d < 3; ++d) {
        auto* b = button(QString::number(d), "settings-decimals-" + std::to_string(d));
        // d is captured by value; the loop variable is gone by the time the button is clicked.
        QObject::connect(b, &QPushButton::clicked, b, [send, d] { send(st::SizeDecimalsChosen{d}); });
        dl->addWidget(b);
    }
    dl->addStretch(1);
    l->addWidget(decs);
    auto* dec_unit = button(qs(i18n::tr("settings-size-unit-decimal")), "settings-unit-decimal");
    auto* bin_unit = button(qs(i18n::tr("settings-size-unit-binary")), "settings-unit-binary");
    QObject::connect(dec_unit, &QPushButton::clicked, dec_unit, [send] { send(st::BinaryUnitsChosen{false}); });
    QObject::connect(bin_unit, &QPushButton::clicked, bin_unit, [send] { send(st::BinaryUnitsChosen{true}); });
    l->addWidget(row_of({text(qs(i18n::tr("settings-size-unit-base")), 12, false, false), dec_unit, bin_unit}));
    // The preview gets an object name because update() rewrites it when the decimals or the unit
    // base change, without a rebuild of the page.
    auto* preview = text(size_preview(s), 12);
    preview->setObjectName(QStringLiteral("settings-size-preview"));
    l->addWidget(preview);
}

// Shows the theme buttons, and below them the colour controls when the theme is "custom". shape()
// records the same condition, so entering or leaving the custom theme changes the shape.
void theme_page(QVBoxLayout* l, const SettingsState& s, const Send& send) {
    heading(l, "settings-theme", "settings-theme-desc");
    auto* themes = new QWidget;
    auto* tl = new QHBoxLayout(themes);
    tl->setContentsMargins(0, 0, 0, 0);
    for (const char* t : kThemes) {
        auto* b = button(qs(i18n::tr(std::string("settings-theme-") + t)), std::string("settings-theme-") + t);
        // Capturing the bare pointer is enough: it points to a string literal from kThemes, which
        // lives as long as the program.
        QObject::connect(b, &QPushButton::clicked, b, [send, t] { send(st::ThemeChosen{t}); });
        tl->addWidget(b);
    }
    tl->addStretch(1);
    l->addWidget(themes);
    // Without the custom section its swatches and base buttons do not exist; update() skips them
    // because its lookups find nothing.
    if (s.theme != "custom") return;
    heading(l, "settings-custom-colors", "settings-custom-colors-desc");
    auto* sw = new QWidget;
    auto* sl = new QHBoxLayout(sw);
    sl->setContentsMargins(0, 0, 0, 0);
    sl->addWidget(text(qs(i18n::tr("settings-color-primary")), 12, false, false));
    for (std::size_t i = 0; i < kSwatches.size(); ++i) {
        const auto c = kSwatches[i];
        // Swatches have no label and a fixed square size, so they are made by hand instead of with
        // button(), and must set the name, auto-default and keyboard focus themselves.
        auto* b = new QPushButton;
        b->setObjectName(id("settings-swatch-" + std::to_string(i)));
        b->setFixedSize(26, 26);
        b->setAutoDefault(true);
        keyboard(b);
        const QColor q = QColor::fromRgbF(c[0], c[1], c[2]);
        // The colour is kept on the button as a #rrggbb string because update() writes the whole
        // style sheet anew whenever it sets the border, and reads the background from here.
        b->setProperty("zorvik_color", q.name());
        // The button has no text, so a screen reader needs this name to tell one swatch from
        // another.
        b->setAccessibleName(q.name());
        // The message carries the exact floats from kSwatches with full opacity, not the 8-bit
        // colour that is drawn.
        QObject::connect(b, &QPushButton::clicked, b, [send, c] {
            send(st::PrimaryColorPicked{{c[0], c[1], c[2], 1.0f}});
        });
        sl->addWidget(b);
    }
    sl->addStretch(1);
    l->addWidget(sw);
    auto* reset = button(qs(i18n::tr("settings-reset-colors")), "settings-reset-colors");
    QObject::connect(reset, &QPushButton::clicked, reset, [send] { send(st::ResetColors{}); });
    l->addWidget(row_of({reset}));
    auto* dark = button(qs(i18n::tr("settings-theme-dark")), "settings-base-dark");
    auto* light = button(qs(i18n::tr("settings-theme-light")), "settings-base-light");
    QObject::connect(dark, &QPushButton::clicked, dark, [send] { send(st::CustomBaseChosen{"dark"}); });
    QObject::connect(light, &QPushButton::clicked, light, [send] { send(st::CustomBaseChosen{"light"}); });
    l->addWidget(row_of({dark, light}));
}

// Lays out the install button, any install error, then one row per plugin. The install state, the
// error text and the rows' ids, titles, versions and origin are all part of shape(); whether a
// plugin is enabled is not, and update() sets that on the existing box.
void plugins_page(QVBoxLayout* l, const SettingsState& s, const Send& send) {
    heading(l, "settings-plugins", "settings-plugins-desc");
    auto* trust = text(qs(i18n::tr("settings-plugins-trust")), 11);
    trust->setStyleSheet(QStringLiteral("color: rgb(230,180,60);"));
    l->addWidget(trust);
    auto* install = button(install_label(s), "settings-install");
    // The flag is the value at build time. A page built during an install ignores clicks by
    // itself, besides update() disabling the button; shape() changes with the flag, so the copy
    // does not outlast its page.
    QObject::connect(install, &QPushButton::clicked, install, [send, installing = s.installing] {
        if (!installing) send(st::InstallPlugin{});
    });
    l->addWidget(row_of({install}));
    if (s.install_error) {
        auto* err = text(qs(i18n::tr_args("settings-install-failed", {{"error", *s.install_error}})), 12);
        err->setObjectName(QStringLiteral("settings-install-error"));
        err->setStyleSheet(QStringLiteral("color: rgb(230,77,77);"));
        auto* dismiss = button(QStringLiteral("✕"), "settings-dismiss-error");
        QObject::connect(dismiss, &QPushButton::clicked, dismiss, [send] { send(st::DismissInstallError{}); });
        auto* row = new QWidget;
        auto* rl = new QHBoxLayout(row);
        rl->setContentsMargins(0, 0, 0, 0);
        // The stretch gives the error text the spare width and leaves the dismiss button at its
        // own size at the end.
        rl->addWidget(err, 1);
        rl->addWidget(dismiss);
        l->addWidget(row);
    }
    // Nothing follows the list on this page, so an empty list can show its note and stop here.
    if (s.plugin_rows.empty()) {
        l->addWidget(text(qs(i18n::tr("settings-plugins-none")), 12, true));
        return;
    }
    for (const auto& p : s.plugin_rows) {
        auto* row = new QWidget;
        auto* rl = new QHBoxLayout(row);
        rl->setContentsMargins(0, 0, 0, 0);
        rl->setSpacing(12);
        // The id is copied into the lambda since p refers to an element of the state passed in,
        // which need not live as long as the widget. The id also makes the object name by which
        // update() finds the box.
        rl->addWidget(toggler(lossy(p.title), "plugin-toggle:" + p.id, send,
                              [pid = p.id](bool on) {
                                  return app::SettingsMsg{st::PluginToggled{pid, on}};
                              }),
                      1);
        // The version is optional: "1.2" is shown as "v1.2", and without one the label is left
        // out.
        if (p.version) rl->addWidget(text(lossy("v" + *p.version), 11, true, false));
        // Only plugins marked as installed by the user get a remove button.
        if (p.user_installed) {
            auto* rm = button(qs(i18n::tr("settings-remove")), "plugin-remove:" + p.id, ButtonKind::Destructive);
            QObject::connect(rm, &QPushButton::clicked, rm, [send, pid = p.id] { send(st::RemovePlugin{pid}); });
            rl->addWidget(rm);
        }
        l->addWidget(row);
    }
}

// Lists the entries with a remove button each, then the form for a new one. An empty list shows a
// note, but unlike the plugins page it goes on, since the form is needed to add the first entry.
void editors_page(QVBoxLayout* l, const SettingsState& s, const Send& send) {
    heading(l, "settings-editors", "settings-editors-desc");
    if (s.editor_rows.empty()) l->addWidget(text(qs(i18n::tr("settings-editors-none")), 12, true));
    for (std::size_t i = 0; i < s.editor_rows.size(); ++i) {
        auto* mime = text(lossy(s.editor_rows[i].first), 12, false, false);
        mime->setFixedWidth(200);
        auto* rm = button(qs(i18n::tr("settings-remove")), "editor-remove:" + std::to_string(i));
        // The message names the entry by position, so the index must match the current list.
        // shape() includes the text of every row in order, so removing the first of two different
        // entries changes the shape and the buttons are numbered afresh.
        QObject::connect(rm, &QPushButton::clicked, rm, [send, i] { send(st::RemoveEditor{i}); });
        auto* row = new QWidget;
        auto* rl = new QHBoxLayout(row);
        rl->setContentsMargins(0, 0, 0, 0);
        rl->addWidget(mime);
        rl->addWidget(text(lossy(s.editor_rows[i].second), 12, false, false), 1);
        rl->addWidget(rm);
        l->addWidget(row);
    }
    auto* mime = input(qs(i18n::tr("settings-editors-mime-placeholder")), "settings-editor-mime", send,
                       [](std::string t) { return app::SettingsMsg{st::EditorMimeEdited{std::move(t)}}; });
    auto* cmd = input(qs(i18n::tr("settings-editors-cmd-placeholder")), "settings-editor-command", send,
                      [](std::string t) { return app::SettingsMsg{st::EditorCommandEdited{std::move(t)}}; });
    auto* add = button(qs(i18n::tr("settings-add")), "settings-add");
    // AddEditor carries no text: both fields have already sent theirs while the user typed, so the
    // state holds the new type and command by now.
    QObject::connect(add, &QPushButton::clicked, add, [send] { send(st::AddEditor{}); });
    // Enter in the command field, the last one of the form, sends the same message as the button.
    QObject::connect(cmd, &QLineEdit::returnPressed, cmd, [send] { send(st::AddEditor{}); });
    auto* row = new QWidget;
    auto* rl = new QHBoxLayout(row);
    rl->setContentsMargins(0, 0, 0, 0);
    rl->addWidget(mime, 1);
    rl->addWidget(cmd, 1);
    rl->addWidget(add);
    l->addWidget(row);
}

// Makes one row per command. The full name ties the chord label, the rebind button and the message
// together. Chord and capture state are not in shape(), so starting a capture keeps these widgets,
// and the focus, in place while update() changes their texts.
void keybindings_page(QVBoxLayout* l, const SettingsState& s, const Send& send) {
    heading(l, "settings-shortcuts", "settings-shortcuts-desc");
    for (const auto& r : s.keybinding_rows) {
        auto* row = new QWidget;
        auto* rl = new QHBoxLayout(row);
        rl->setContentsMargins(0, 0, 0, 0);
        rl->setSpacing(12);
        auto* name = text(qs(r.label), 12, false, false);
        name->setFixedWidth(220);
        rl->addWidget(name);
        auto* chord = text(chord_label(r, s), 12, false, false);
        chord->setObjectName(id("chord:" + r.full_name));
        rl->addWidget(chord, 1);
        auto* rebind = button(rebind_label(r, s), "rebind:" + r.full_name);
        QObject::connect(rebind, &QPushButton::clicked, rebind,
                         [send, command = r.full_name] { send(st::CaptureKey{command}); });
        rl->addWidget(rebind);
        l->addWidget(row);
    }
}

// The state is not read here, hence the unnamed parameter; update() fills the fields and sets the
// checks and highlights.
void misc_page(QVBoxLayout* l, const SettingsState&, const Send& send) {
    heading(l, "settings-performance");
    heading(l, "settings-refresh-delay", "settings-refresh-delay-desc");
    // The "10" is a placeholder, seen while the field is empty, and is not sent as a value. The
    // message carries the raw text; whether it is accepted comes back in the state as a separate
    // refused flag.
    auto* delay = input(QStringLiteral("10"), "settings-refresh-delay", send,
                        [](std::string t) { return app::SettingsMsg{st::RefreshDelayEdited{std::move(t)}}; });
    delay->setMaximumWidth(160);
    l->addWidget(delay);
    // Sits right under its field, hidden until update() finds the refused flag set.
    l->addWidget(refused_label("settings-refresh-delay-refused"));
    heading(l, "settings-size-jobs", "settings-size-jobs-desc");
    auto* jobs = input(QStringLiteral("4"), "settings-size-jobs", send,
                       [](std::string t) { return app::SettingsMsg{st::SizeJobsEdited{std::move(t)}}; });
    jobs->setMaximumWidth(160);
    l->addWidget(jobs);
    l->addWidget(refused_label("settings-size-jobs-refused"));
    heading(l, "settings-log-level", "settings-log-level-desc");
    auto* levels = new QWidget;
    auto* ll = new QHBoxLayout(levels);
    ll->setContentsMargins(0, 0, 0, 0);
    for (const auto& [value, label] : kLogLevels) {
        auto* b = button(QString::fromLatin1(label), std::string("settings-log-") + value);
        // The init-capture gives the structured binding a plain name of its own, since capturing a
        // binding directly is not allowed before C++20. The pointer is to a literal in kLogLevels.
        QObject::connect(b, &QPushButton::clicked, b, [send, v = value] { send(st::LogLevelChosen{v}); });
        ll->addWidget(b);
    }
    ll->addStretch(1);
    l->addWidget(levels);
    heading(l, "settings-log-filters");
    l->addWidget(toggler(qs(i18n::tr("settings-quiet-toolkit-logs")), "settings-quiet-logs", send,
                         [](bool on) { return app::SettingsMsg{st::QuietLogsToggled{on}}; }));
    l->addWidget(text(qs(i18n::tr("settings-quiet-toolkit-logs-desc")), 11, true));
    heading(l, "settings-updates");
    l->addWidget(toggler(qs(i18n::tr("settings-auto-check-updates")), "settings-auto-check", send,
                         [](bool on) { return app::SettingsMsg{st::AutoCheckToggled{on}}; }));
    l->addWidget(text(qs(i18n::tr("settings-auto-check-updates-desc")), 11, true));
}

// Brings a check box to the state's value. On another page the box does not exist and the call
// does nothing, which lets update() run through the controls of all pages without asking which is
// shown.
void set_checked(QWidget* root, const char* name, bool on) {
    if (auto* c = root->findChild<QCheckBox*>(QString::fromLatin1(name)); c && c->isChecked() != on) {
        // Without the block, toggled would send the state's own value back as if the user had
        // clicked.
        const QSignalBlocker block(c);
        c->setChecked(on);
    }
}

// Marks the chosen button of a group by drawing it as Suggested. It handles one button per call,
// so the caller must go through the whole group, or the former choice stays highlighted.
void set_selected(QWidget* root, const std::string& name, bool on) {
    if (auto* b = root->findChild<QPushButton*>(id(name)))
        set_button_kind(b, on ? ButtonKind::Suggested : ButtonKind::Standard);
}

void set_text(QWidget* root, const char* name, const std::string& value) {
    auto* e = root->findChild<QLineEdit*>(QString::fromLatin1(name));
    if (!e) return;
    const QString v = qs(value);
    // Writing only on a difference matters while the user types: setText() moves the cursor to the
    // end and clears the undo history, even if the text is the same.
    if (e->text() != v) {
        const QSignalBlocker block(e);
        e->setText(v);
    }
}

// Shows or clears the refusal of a field: a red border on the input and the hidden label under it.
// The text itself is left alone, so the user can correct what was typed.
void set_refused(QWidget* root, const char* input_name, const char* label_name, bool refused) {
    if (auto* e = root->findChild<QLineEdit*>(QString::fromLatin1(input_name)))
        e->setStyleSheet(refused ? QStringLiteral("QLineEdit{padding:4px; border:1px solid rgb(230,77,77);}")
                                 : QStringLiteral("QLineEdit{padding:4px;}"));
    if (auto* l = root->findChild<QLabel*>(QString::fromLatin1(label_name))) l->setVisible(refused);
}

}  // namespace

// What changes the page's widgets: the shown page, the custom-colour
// section, the plugin and editor rows, the install state and error, and the
// set of commands.
std::string shape(const app::dialog::Settings& v) {
    const SettingsState& s = v.state;
    // shown_page() is applied here, in build() and in update() alike, so all three agree on the
    // page. The number comes first, so two pages with otherwise equal content still differ in
    // shape.
    std::string out = "page" + std::to_string(app::shown_page(s.page)) + "\n";
    switch (app::shown_page(s.page)) {
        case 1:
            out += s.theme == "custom" ? "custom\n" : "\n";
            break;
        case 2:
            // For a plugin "a" titled "A", with no version and installed by the user, the row
            // reads "a|A|-|u". The enabled flag is left out on purpose: ticking a box must not
            // rebuild the page under the user.
            out += s.installing ? "installing\n" : "\n";
            if (s.install_error) out += "error:" + *s.install_error + "\n";
            for (const auto& p : s.plugin_rows)
                out += p.id + "|" + p.title + "|" + p.version.value_or("-") + (p.user_installed ? "|u\n" : "\n");
            break;
        case 3:
            // An entry of "text/plain" with the command "vim" adds "text/plain", a tab, "vim" and
            // a newline. The text being typed into the form is not included, or each key press
            // would change the shape.
            for (const auto& e : s.editor_rows) out += e.first + "\t" + e.second + "\n";
            break;
        case 4:
            // Only the names count here; a changed chord or a running capture is written by
            // update().
            for (const auto& r : s.keybinding_rows) out += r.full_name + "\n";
            break;
        // The general and misc pages have a fixed set of controls, so the page number alone
        // describes them.
        default:
            break;
    }
    return out;
}

void build(const app::dialog::Settings& v, ViewBuild& b) {
    SendInner send_inner = b.send;
    // Wraps a settings message in the dialog's inner message, so the page builders deal only with
    // SettingsMsg. It captures a copy of the sender, and the control lambdas in turn hold copies
    // of this one, so none of them depends on b after build() returns.
    Send send = [send_inner](app::SettingsMsg m) { send_inner(app::inner::Settings{std::move(m)}); };
    const SettingsState& s = v.state;
    add_title(b, i18n::tr("settings-title"));

    auto* middle = new QWidget;
    auto* ml = new QHBoxLayout(middle);
    ml->setContentsMargins(0, 0, 0, 0);
    ml->setSpacing(12);
    auto* cats = new QWidget;
    auto* cl = new QVBoxLayout(cats);
    cl->setContentsMargins(0, 0, 0, 0);
    cl->setSpacing(4);
    for (std::size_t i = 0; i < kPageKeys.size(); ++i) {
        auto* pb = button(qs(i18n::tr(kPageKeys[i])), "settings-page-" + std::to_string(i));
        pb->setMinimumWidth(130);
        // Narrowed once here to the type PageChosen takes; the index runs from 0 to 5, so it fits.
        const auto page = static_cast<std::uint8_t>(i);
        QObject::connect(pb, &QPushButton::clicked, pb, [send, page] { send(st::PageChosen{page}); });
        cl->addWidget(pb);
    }
    cl->addStretch(1);
    ml->addWidget(cats);

    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settings-page"));
    auto* pl = new QVBoxLayout(page);
    // The right margin keeps the controls clear of the vertical scroll bar.
    pl->setContentsMargins(0, 0, 8, 0);
    pl->setSpacing(6);
    switch (app::shown_page(s.page)) {
        case 1:
            theme_page(pl, s, send);
            break;
        case 2:
            plugins_page(pl, s, send);
            break;
        case 3:
            editors_page(pl, s, send);
            break;
        case 4:
            keybindings_page(pl, s, send);
            break;
        case 5:
            misc_page(pl, s, send);
            break;
        // Page 0 has no case of its own and lands here, as would any number without one, so some
        // page is always built.
        default:
            general_page(pl, s, send);
            break;
    }
    // Takes up the spare height, so a short page stays at the top instead of spreading its rows.
    pl->addStretch(1);
    auto* area = new QScrollArea;
    area->setObjectName(QStringLiteral("settings-scroll"));
    // The scroll area takes ownership of the page. Its layout is already in place at this point,
    // which QScrollArea needs in order to size the widget properly.
    area->setWidget(page);
    // Lets the page follow the width of the viewport, so the fields stretch and labels that wrap
    // do so there; this goes with the horizontal bar being turned off.
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    // Keeps the area itself out of the Tab order, so Tab goes from control to control without a
    // stop on the frame.
    area->setFocusPolicy(Qt::NoFocus);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ml->addWidget(area, 1);
    b.col->addWidget(middle, 1);

    // The footer stands outside the scroll area, so both buttons stay in view on every page, and
    // resetting the key bindings works from any of them.
    auto* reset = button(qs(i18n::tr("settings-reset-keybindings")), "settings-reset-keybindings");
    QObject::connect(reset, &QPushButton::clicked, reset, [send] { send(st::ResetKeybindings{}); });
    auto* close = button(qs(i18n::tr("button-close")), "settings-close");
    QObject::connect(close, &QPushButton::clicked, close, [send] { send(st::Close{}); });
    auto* footer = new QWidget;
    auto* fl = new QHBoxLayout(footer);
    fl->setContentsMargins(0, 0, 0, 0);
    fl->addWidget(reset);
    fl->addStretch(1);
    fl->addWidget(close);
    b.col->addWidget(footer);
}

// Writes the state into the existing widgets. It goes through the controls of all pages and finds
// them by object name; those of pages not shown are missing and skipped. Values are written with
// signals blocked where a write would otherwise be sent back as an edit.
void update(const app::dialog::Settings& v, ViewParts& p) {
    if (!p.content) return;
    QWidget* root = p.content;
    const SettingsState& s = v.state;
    for (std::size_t i = 0; i < kPageKeys.size(); ++i)
        set_selected(root, "settings-page-" + std::to_string(i), app::shown_page(s.page) == i);
    // General
    set_text(root, "settings-terminal", s.terminal_command);
    // English is highlighted for anything but "pl", so one of the two is marked even when the
    // stored language is neither.
    set_selected(root, "settings-lang-pl", s.language == "pl");
    set_selected(root, "settings-lang-en", s.language != "pl");
    set_checked(root, "settings-auto-close", s.auto_close_progress);
    set_checked(root, "settings-single-instance", s.single_instance);
    // The preview below uses the stored number itself, while this highlight uses the mapped one.
    for (std::uint8_t d = 0; d < 3; ++d)
        set_selected(root, "settings-decimals-" + std::to_string(d), decimals_shown(s.size_decimals) == d);
    set_selected(root, "settings-unit-decimal", !s.size_binary_units);
    set_selected(root, "settings-unit-binary", s.size_binary_units);
    if (auto* l = root->findChild<QLabel*>(QStringLiteral("settings-size-preview"))) l->setText(size_preview(s));
    // Theme
    for (const char* t : kThemes) set_selected(root, std::string("settings-theme-") + t, s.theme == t);
    // The style sheet is rewritten for both the chosen and the other swatches, so the thick border
    // leaves the former choice. An accent colour that matches no swatch leaves all with the thin
    // one.
    for (std::size_t i = 0; i < kSwatches.size(); ++i)
        if (auto* b = root->findChild<QPushButton*>(id("settings-swatch-" + std::to_string(i)))) {
            const bool on = swatch_selected(kSwatches[i], s);
            b->setStyleSheet(QStringLiteral("QPushButton{background:%1; border:%2; border-radius:4px;}")
                                 .arg(b->property("zorvik_color").toString(),
                                      on ? QStringLiteral("3px solid palette(highlight)")
                                         : QStringLiteral("1px solid rgba(128,128,128,0.6)")));
        }
    // Dark is the fallback: any base other than "light" highlights it.
    set_selected(root, "settings-base-light", s.custom_base == "light");
    set_selected(root, "settings-base-dark", s.custom_base != "light");
    // Plugins
    for (const auto& r : s.plugin_rows)
        if (auto* c = root->findChild<QCheckBox*>(id("plugin-toggle:" + r.id)); c && c->isChecked() != r.enabled) {
            // Same guard as in set_checked(), repeated since the name is built at run time: the
            // write must not be sent as a PluginToggled.
            const QSignalBlocker block(c);
            c->setChecked(r.enabled);
        }
    if (auto* b = root->findChild<QPushButton*>(QStringLiteral("settings-install"))) {
        b->setText(button_text(install_label(s)));
        // Disabled while an install runs, so a second one cannot be started from this button.
        b->setEnabled(!s.installing);
    }
    // Editors
    set_text(root, "settings-editor-mime", s.new_editor_mime);
    set_text(root, "settings-editor-command", s.new_editor_command);
    // Keybindings
    for (const auto& r : s.keybinding_rows) {
        if (auto* chord = root->findChild<QLabel*>(id("chord:" + r.full_name))) {
            const QString t = chord_label(r, s);
            // Skips the write when the text is unchanged, sparing a needless relayout on updates
            // that concern other settings.
            if (chord->text() != t) chord->setText(t);
            const bool capturing = s.capture && *s.capture == r.full_name;
            // An empty style sheet removes the highlight again once the capture ends.
            chord->setStyleSheet(capturing ? QStringLiteral("color: palette(highlight);") : QString());
        }
        if (auto* rebind = root->findChild<QPushButton*>(id("rebind:" + r.full_name))) {
            const QString t = rebind_label(r, s);
            if (rebind->text() != t) rebind->setText(t);
        }
    }
    // Misc
    set_text(root, "settings-refresh-delay", s.watch_debounce_text);
    set_text(root, "settings-size-jobs", s.size_jobs_text);
    set_refused(root, "settings-refresh-delay", "settings-refresh-delay-refused", s.watch_debounce_refused);
    set_refused(root, "settings-size-jobs", "settings-size-jobs-refused", s.size_jobs_refused);
    // Goes through all five levels so that the former choice loses its highlight; a level not in
    // the list leaves none marked.
    for (const auto& [value, label] : kLogLevels)
        set_selected(root, std::string("settings-log-") + value, s.log_level == value);
    set_checked(root, "settings-quiet-logs", s.quiet_toolkit_logs);
    set_checked(root, "settings-auto-check", s.auto_check_updates);
}

}  // namespace zorvik::ui::dialogs
