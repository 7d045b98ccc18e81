// The connection editor (plugin buttons, one input per connection field,
// the save switch and the connection name, Cancel and Connect) and the list
// of saved connections (open, edit, delete per row).
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"
#include "ui/display_text.hpp"

namespace zorvik::ui::dialogs {

namespace {

// Builds two dialogs that both speak ConnectionMsg: the editor for one connection and the list of
// saved ones. In the editor each keystroke goes out with its field's index, and update writes
// values back into inputs found by name, touching only those that differ. What changes the set of
// widgets, such as the plugin or the save switch, is part of the editor's shape and leads to a
// rebuild. The list has no editable fields; its buttons send the row's index. The small helpers at
// the top give both dialogs the same buttons and inputs.
QPushButton* small_button(const QString& label, ButtonKind kind, int px, const char* padding) {
    auto* b = new QPushButton(button_text(label));
    QFont f = b->font();
    f.setPixelSize(px);
    b->setFont(f);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QPushButton{padding:%1;}").arg(QLatin1String(padding)));
    set_button_kind(b, kind);
    return b;
}

// A row button is flat unless selected. The state is also kept as a dynamic property, which can be
// read from outside without judging by the looks.
QPushButton* flat_row_button(const QString& label, bool selected, int px, const char* padding) {
    auto* b = small_button(label, ButtonKind::Standard, px, padding);
    b->setFlat(!selected);
    b->setProperty("selected", selected);
    return b;
}

QWidget* field_column(QWidget* label, QWidget* input) {
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(2);
    l->addWidget(label);
    l->addWidget(input);
    return w;
}

// The value is given to the constructor, before a caller can connect to the input, so filling it
// sends no message. Masking changes only what is drawn; text() still returns the real value.
QLineEdit* form_input(const QString& placeholder, const std::string& value, bool masked) {
    auto* input = new QLineEdit(QString::fromStdString(value));
    input->setPlaceholderText(placeholder);
    input->setStyleSheet(QStringLiteral("QLineEdit{padding:6px;}"));
    if (masked) input->setEchoMode(QLineEdit::Password);
    return input;
}

// Brings a named input in line with the state and quietly does nothing if there is none, which is
// normal for the connection name while saving is off. The comparison matters: setText moves the
// cursor to the end, so writing an equal text after each keystroke would disturb typing in the
// middle.
void sync_input(QWidget* root, const QString& name, const std::string& value) {
    if (!root) return;
    auto* input = root->findChild<QLineEdit*>(name);
    if (!input) return;
    const QString v = QString::fromStdString(value);
    if (input->text() != v) {
        const QSignalBlocker block(input);
        input->setText(v);
    }
}

// The chosen plugin sends passwords as they are typed (FTP has no
// encryption of its own).
bool sends_in_clear(const app::dialog::ConnectionEditor& v) {
    // The range check comes first, so the plugin list is never read past its end, even when it is
    // empty. FTP alone is not enough for the warning: one of its fields must also be a secret.
    if (v.plugin >= v.plugins.size() || v.plugins[v.plugin].first != "ftp") return false;
    for (const auto& f : v.fields)
        if (f.kind == plugin_host::FieldKind::Secret) return true;
    return false;
}

}  // namespace

// Covers what decides which widgets exist: the chosen plugin, the counts of plugins and fields,
// and the save switch. Plugin 1 of 3 with 5 fields and saving on gives "1:3:5:save". The typed
// values and the connection name are left out, so that typing does not rebuild the form.
std::string shape(const app::dialog::ConnectionEditor& v) {
    return std::to_string(v.plugin) + ":" + std::to_string(v.plugins.size()) + ":" + std::to_string(v.fields.size()) +
           (v.save ? ":save" : "");
}

void build(const app::dialog::ConnectionEditor& v, ViewBuild& b) {
    SendInner send = b.send;
    // Takes the message by value and moves it into the envelope; the copied sender lets the
    // handlers outlive b.
    auto msg = [send](app::ConnectionMsg m) { send(app::inner::Connection{std::move(m)}); };
    b.col->setSpacing(10);
    add_title(b, i18n::tr("connection-title"));

    auto* plugins = new QWidget;
    auto* pl = new QHBoxLayout(plugins);
    pl->setContentsMargins(0, 0, 0, 0);
    pl->setSpacing(4);
    // One button per plugin, named by the plugin's key but sending its index, with the chosen one
    // highlighted.
    for (std::size_t i = 0; i < v.plugins.size(); ++i) {
        auto* p = small_button(qs(v.plugins[i].second), i == v.plugin ? ButtonKind::Suggested : ButtonKind::Standard,
                               11, "2px 8px");
        p->setObjectName(QStringLiteral("plugin:%1").arg(QString::fromStdString(v.plugins[i].first)));
        QObject::connect(p, &QPushButton::clicked, p, [msg, i] { msg(app::connections::PluginChosen{i}); });
        pl->addWidget(p);
    }
    pl->addStretch(1);
    b.col->addWidget(plugins);

    for (std::size_t i = 0; i < v.fields.size(); ++i) {
        const auto& f = v.fields[i];
        const QString label = qs(f.label) + (f.required ? QStringLiteral(" *") : QString());
        // The values may be fewer than the fields; a field without one starts empty instead of
        // reading past the end.
        auto* input = form_input(qs(f.label), i < v.values.size() ? v.values[i] : std::string(),
                                 f.kind == plugin_host::FieldKind::Secret);
        // The name comes from the field's key, and update puts together the same name to find the
        // input again.
        input->setObjectName(QStringLiteral("field:%1").arg(QString::fromStdString(f.key)));
        QObject::connect(input, &QLineEdit::textEdited, input, [msg, i](const QString& t) {
            msg(app::connections::FieldEdited{i, t.toStdString()});
        });
        b.col->addWidget(field_column(text(label, 11), input));
        if (!b.parts.input) {
            // The first field takes the keyboard once the dialog shows.
            b.parts.input = input;
            // Focus has to wait until the widget is in a shown window, so it is set from the event
            // loop after build has returned. The input is the timer's context: if it is destroyed
            // before then, the call is dropped.
            QTimer::singleShot(0, input, [input] { input->setFocus(Qt::OtherFocusReason); });
        }
    }

    // Decided once per build. Choosing another plugin changes the shape, so the warning is judged
    // anew with the new form.
    if (sends_in_clear(v)) {
        auto* warning = text(qs(i18n::tr("connection-cleartext-warning")), 12);
        warning->setObjectName(QStringLiteral("connection-cleartext"));
        warning->setStyleSheet(QStringLiteral("color: rgb(230,153,51);"));
        b.col->addWidget(warning);
    }

    auto* save = new QCheckBox(button_text(qs(i18n::tr("connection-save"))));
    save->setObjectName(QStringLiteral("connection-save"));
    QFont sf = save->font();
    sf.setPixelSize(13);
    save->setFont(sf);
    save->setFocusPolicy(Qt::NoFocus);
    // The initial state is set before the signal is connected; the other way round, opening the
    // dialog with saving on would send a SaveToggled of its own.
    save->setChecked(v.save);
    QObject::connect(save, &QCheckBox::toggled, save, [msg](bool on) { msg(app::connections::SaveToggled{on}); });
    b.col->addWidget(save);
    // Handed to update, which keeps the box in line with the state.
    b.parts.check = save;

    // A name is needed only for a connection that is saved. The field comes and goes through a
    // rebuild, because the save switch is part of the shape.
    if (v.save) {
        auto* name = form_input(qs(i18n::tr("connection-name-placeholder")), v.name, false);
        name->setObjectName(QStringLiteral("connection-name"));
        QObject::connect(name, &QLineEdit::textEdited, name,
                         [msg](const QString& t) { msg(app::connections::NameEdited{t.toStdString()}); });
        b.col->addWidget(field_column(text(qs(i18n::tr("connection-name")) + QStringLiteral(" *"), 11), name));
    }

    auto* row = new QWidget;
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    l->addStretch(1);
    auto* cancel = small_button(qs(i18n::tr("button-cancel")), ButtonKind::Standard, 12, "4px 12px");
    QObject::connect(cancel, &QPushButton::clicked, cancel, [msg] { msg(app::connections::Close{}); });
    l->addWidget(cancel);
    auto* connect = small_button(qs(i18n::tr("connection-connect")), ButtonKind::Suggested, 12, "4px 12px");
    connect->setObjectName(QStringLiteral("connection-connect"));
    QObject::connect(connect, &QPushButton::clicked, connect, [msg] { msg(app::connections::Connect{}); });
    l->addWidget(connect);
    b.col->addWidget(row);
}

// Both bounds are checked, so a field without a value keeps what its input holds. Nothing here
// adds or removes widgets.
void update(const app::dialog::ConnectionEditor& v, ViewParts& p) {
    for (std::size_t i = 0; i < v.fields.size() && i < v.values.size(); ++i)
        sync_input(p.content, QStringLiteral("field:%1").arg(QString::fromStdString(v.fields[i].key)), v.values[i]);
    sync_input(p.content, QStringLiteral("connection-name"), v.name);
    if (p.check && p.check->isChecked() != v.save) {
        // The box is connected through toggled, which setChecked emits too. Unblocked, following
        // the state would send SaveToggled back to where the state came from.
        const QSignalBlocker block(p.check);
        p.check->setChecked(v.save);
    }
}

// The selected index is included, so moving the selection makes new content. Each row adds its
// keyring account and its label, and so a renamed connection changes the identity as well.
std::string shape(const app::dialog::NetworkShares& v) {
    std::string s = std::to_string(v.selected) + ":";
    for (const auto& r : v.rows) s += connection::keyring_account(r) + "|" + r.label + "\n";
    return s;
}

void build(const app::dialog::NetworkShares& v, ViewBuild& b) {
    SendInner send = b.send;
    auto msg = [send](app::ConnectionMsg m) { send(app::inner::Connection{std::move(m)}); };
    b.col->setSpacing(10);
    add_title(b, i18n::tr("network-title"));
    if (v.rows.empty()) {
        b.col->addWidget(text(qs(i18n::tr("network-empty")), 12, true));
    } else {
        // Keeps the selection on a real row after the list has shrunk: index 4 with 2 rows gives
        // 1. The empty list is handled above, where size() - 1 would wrap.
        const std::size_t selected = std::min(v.selected, v.rows.size() - 1);
        auto* inner = new QWidget;
        auto* il = new QVBoxLayout(inner);
        il->setContentsMargins(0, 0, 0, 0);
        il->setSpacing(0);
        QWidget* selected_row = nullptr;
        for (std::size_t i = 0; i < v.rows.size(); ++i) {
            const auto& s = v.rows[i];
            // Separators stand between rows only, so three rows get two lines and none above the
            // first.
            if (i) {
                auto* line = new QFrame;
                line->setFrameShape(QFrame::HLine);
                line->setFrameShadow(QFrame::Plain);
                il->addWidget(line);
            }
            auto* row = new QWidget;
            auto* rl = new QHBoxLayout(row);
            rl->setContentsMargins(0, 0, 0, 0);
            rl->setSpacing(4);
            // All four parts are filled in by one arg call. Chained calls would scan the text
            // already inserted, and a label containing "%2" would then be replaced as if it were a
            // place marker.
            const QString title = QStringLiteral("%1  —  %2://%3:%4")
                                      .arg(lossy(s.label), lossy(s.scheme), lossy(s.host), QString::number(s.port));
            auto* open = flat_row_button(title, i == selected, 12, "2px 4px");
            open->setObjectName(QStringLiteral("share:%1").arg(i));
            // Open, edit and delete each capture the row's index by value; it refers to v.rows as
            // it was when the list was built.
            QObject::connect(open, &QPushButton::clicked, open, [msg, i] { msg(app::connections::OpenShare{i}); });
            rl->addWidget(open, 1);
            auto* edit = small_button(qs(i18n::tr("network-edit")), ButtonKind::Standard, 11, "2px 8px");
            edit->setObjectName(QStringLiteral("share-edit:%1").arg(i));
            QObject::connect(edit, &QPushButton::clicked, edit, [msg, i] { msg(app::connections::EditShare{i}); });
            rl->addWidget(edit);
            auto* del = small_button(QStringLiteral("✕"), ButtonKind::Destructive, 11, "2px 8px");
            del->setObjectName(QStringLiteral("share-delete:%1").arg(i));
            QObject::connect(del, &QPushButton::clicked, del, [msg, i] { msg(app::connections::DeleteShare{i}); });
            rl->addWidget(del);
            il->addWidget(row);
            if (i == selected) selected_row = row;
        }
        il->addStretch(1);
        auto* area = scroller(inner, 240);
        area->setObjectName(QStringLiteral("network-list"));
        b.col->addWidget(area);
        // Brings the selected row into the visible part when the list is taller than its area.
        if (selected_row) area->ensureWidgetVisible(selected_row);
    }
    b.col->addWidget(
        close_row(qs(i18n::tr("button-close")), b.send, app::inner::Connection{app::connections::Close{}}));
}

// Left empty because the list holds no input, and a moved selection already changes the shape.
void update(const app::dialog::NetworkShares&, ViewParts&) {}

}  // namespace zorvik::ui::dialogs
