// The pack form: the archive's name and type, the compression level, the
// password block of packers that encrypt, the volume size of packers that
// split, and the question when the archive is there already.
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

#include <fmt/format.h>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"
#include "ui/display_text.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::ui::dialogs {

namespace {

// Turns the state of the pack form into widgets and the user's input into messages. shape() sums
// up the choices that decide which widgets exist, build() creates them and connects their signals
// to the sender in ViewBuild, and update() finds them again by object name to set texts, checks,
// visibility and enabled state. The state stays in the Pack value: a slot just sends a message and
// changes no widget itself. update() has to follow build(), which leaves the field texts, the
// destination and the level mark unset.
constexpr const char* kRed = "color: rgb(230,77,77);";

// A px of 0 keeps the default font, as Cancel and the confirm button do; the type and level
// buttons pass 11. With NoFocus a click leaves the caret in the field being typed in.
QPushButton* small_button(const QString& label, bool suggested, int px, int vpad, int hpad) {
    auto* b = new QPushButton(button_text(label));
    if (px > 0) {
        QFont f = b->font();
        f.setPixelSize(px);
        b->setFont(f);
    }
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QPushButton{padding:%1px %2px;}").arg(vpad).arg(hpad));
    set_button_kind(b, suggested ? ButtonKind::Suggested : ButtonKind::Standard);
    return b;
}

// The check is set before the caller connects toggled, so creating a box that starts ticked sends
// no message.
QCheckBox* check_box(const std::string& key, bool on) {
    auto* c = new QCheckBox(button_text(qs(i18n::tr(key))));
    QFont f = c->font();
    f.setPixelSize(13);
    c->setFont(f);
    c->setFocusPolicy(Qt::NoFocus);
    c->setChecked(on);
    return c;
}

// The placeholder argument is a translation key, not the text shown. The id becomes the object
// name, which must match the one update() passes to set_text() for the password and volume fields.
QLineEdit* field(const QString& id, const std::string& placeholder, bool masked) {
    auto* e = new QLineEdit;
    e->setObjectName(id);
    e->setPlaceholderText(qs(i18n::tr(placeholder)));
    e->setStyleSheet(QStringLiteral("QLineEdit{padding:6px;}"));
    if (masked) e->setEchoMode(QLineEdit::Password);
    return e;
}

// A missing field is skipped, because the password and volume fields exist for some packers and
// settings and not for others. Equal text is left alone: setText() moves the cursor to the end and
// clears the undo history, so without the test a key typed in the middle of a word would throw the
// caret to its end.
void set_text(QWidget* root, const char* id, const std::string& value) {
    auto* e = root->findChild<QLineEdit*>(QString::fromLatin1(id));
    if (!e) return;
    const QString t = QString::fromStdString(value);
    if (e->text() != t) {
        const QSignalBlocker block(e);
        e->setText(t);
    }
}

// Does nothing when build() made no such widget, so update() can ask for the mismatch line even
// while the repeat field is absent.
void show_if(QWidget* root, const char* id, bool on) {
    if (auto* w = root->findChild<QWidget*>(QString::fromLatin1(id))) w->setVisible(on);
}

}  // namespace

// The typed texts, the level and the encrypt-names check are left out because update() sets them
// in place. Packer 1 of 4, encrypting, password hidden, no existing archive and 5 levels gives
// "1:4:true:false:false:5". An index past the end counts as packers.size(), and having no chosen
// packer counts as 0 levels.
std::string shape(const app::dialog::Pack& v) {
    const app::PackerChoice* p = app::chosen_packer(v);
    return fmt::format("{}:{}:{}:{}:{}:{}", std::min(v.packer, v.packers.size()), v.packers.size(), v.encrypt, v.reveal,
                       v.existing.has_value(), p ? p->compression_levels.size() : 0);
}

void build(const app::dialog::Pack& v, ViewBuild& b) {
    SendInner send = b.send;
    // The sender is copied into msg, and msg into each slot, so the slots keep working after
    // build() has returned and its locals are gone.
    auto msg = [send](app::PackMsg m) { send(app::inner::Pack{std::move(m)}); };
    const app::PackerChoice* chosen = app::chosen_packer(v);
    b.col->setSpacing(8);

    add_title(b, i18n::tr("pack-title"));
    if (v.items.size() == 1) {
        // A path without a final name gives no value here, and the summary then says "1 item"
        // instead of a name.
        auto n = base::path_file_name(v.items[0]);
        b.col->addWidget(
            text(qs(i18n::tr_args("pack-summary-one", {{"name", n ? base::display_lossy(*n) : std::string("1 item")}})),
                 12));
    } else {
        b.col->addWidget(text(qs(i18n::tr_args("pack-summary-n", {{"count", std::to_string(v.items.size())}})), 12));
    }

    b.col->addWidget(text(qs(i18n::tr("pack-name")), 11, true));
    auto* name_row = new QWidget;
    auto* nl = new QHBoxLayout(name_row);
    nl->setContentsMargins(0, 0, 0, 0);
    auto* name = field(dialog_input_name(), "pack-name-placeholder", false);
    // textEdited fires for typing and not for setText(), so a name written by update() does not
    // come back as an edit.
    QObject::connect(name, &QLineEdit::textEdited, name,
                     [msg](const QString& t) { msg(app::pack::NameEdited{t.toStdString()}); });
    QObject::connect(name, &QLineEdit::returnPressed, name, [msg] { msg(app::pack::Confirm{}); });
    nl->addWidget(name, 1);
    nl->addWidget(text(qs("." + (chosen ? chosen->extension : std::string())), 13, true, false));
    b.col->addWidget(name_row);
    b.parts.input = name;
    // Stays empty here because the path follows the typed name; update() fills it in.
    auto* where = text(QString(), 11, true);
    where->setObjectName(QStringLiteral("pack-destination"));
    b.col->addWidget(where);

    if (v.existing) {
        auto* q = text(qs(i18n::tr_args("pack-exists", {{"name", base::display_lossy(name_of(*v.existing))}})), 12);
        q->setObjectName(QStringLiteral("pack-exists"));
        q->setStyleSheet(QString::fromLatin1(kRed));
        b.col->addWidget(q);
    }

    b.col->addWidget(text(qs(i18n::tr("pack-archive-type")), 11, true));
    // The types in rows of three, each button as wide as its name needs.
    auto* types = new QWidget;
    auto* tl = new QGridLayout(types);
    tl->setContentsMargins(0, 0, 0, 0);
    tl->setSpacing(4);
    constexpr int kTypesPerRow = 3;
    // Clamps to the last type, so one button is marked even for an index out of range: 9 with four
    // types gives 3. The empty list is handled apart because size() - 1 would wrap around to a
    // huge number.
    const std::size_t chosen_index = std::min(v.packer, v.packers.empty() ? 0 : v.packers.size() - 1);
    for (std::size_t i = 0; i < v.packers.size(); ++i) {
        auto* pb = small_button(qs(v.packers[i].name), i == chosen_index, 11, 2, 8);
        pb->setObjectName(QStringLiteral("pack-packer-%1").arg(i));
        // The size hint is read after font and padding are set, since both change it; as the
        // minimum width it keeps the layout from squeezing the name.
        pb->setMinimumWidth(pb->sizeHint().width());
        QObject::connect(pb, &QPushButton::clicked, pb, [msg, i] { msg(app::pack::PackerChosen{i}); });
        // Row and column follow from the index: type 4 lands in row 1, column 1.
        const int at = static_cast<int>(i);
        tl->addWidget(pb, at / kTypesPerRow, at % kTypesPerRow);
    }
    // The empty fourth column takes the spare width, so the buttons stay together at the left.
    tl->setColumnStretch(kTypesPerRow, 1);
    b.col->addWidget(types);

    if (chosen && !chosen->compression_levels.empty()) {
        b.col->addWidget(text(qs(i18n::tr("pack-compression-level")), 11, true));
        auto* levels = new QWidget;
        levels->setObjectName(QStringLiteral("pack-levels"));
        auto* ll = new QHBoxLayout(levels);
        ll->setContentsMargins(0, 0, 0, 0);
        ll->setSpacing(4);
        for (std::size_t i = 0; i < chosen->compression_levels.size(); ++i) {
            // Each level starts unmarked. update() marks the chosen one, so picking another level
            // needs no new widgets.
            auto* lb = small_button(qs(chosen->compression_levels[i]), false, 11, 2, 8);
            lb->setObjectName(QStringLiteral("pack-level-%1").arg(i));
            QObject::connect(lb, &QPushButton::clicked, lb, [msg, i] { msg(app::pack::LevelChosen{i}); });
            ll->addWidget(lb);
        }
        ll->addStretch(1);
        b.col->addWidget(levels);
    }

    if (chosen && chosen->supports_password) {
        auto* enc = check_box("pack-encrypt", v.encrypt);
        enc->setObjectName(QStringLiteral("pack-encrypt"));
        QObject::connect(enc, &QCheckBox::toggled, enc, [msg](bool on) { msg(app::pack::EncryptToggled{on}); });
        b.col->addWidget(enc);
        // The rest of the block exists just while encryption is on, which is why shape() carries
        // v.encrypt.
        if (v.encrypt) {
            b.col->addWidget(text(qs(i18n::tr("pack-password")), 11, true));
            auto* pw = field(QStringLiteral("pack-password"), "pack-password-placeholder", !v.reveal);
            QObject::connect(pw, &QLineEdit::textEdited, pw,
                             [msg](const QString& t) { msg(app::pack::PasswordEdited{t.toStdString()}); });
            QObject::connect(pw, &QLineEdit::returnPressed, pw, [msg] { msg(app::pack::Confirm{}); });
            b.col->addWidget(pw);
            auto* reveal = check_box("pack-reveal", v.reveal);
            reveal->setObjectName(QStringLiteral("pack-reveal"));
            QObject::connect(reveal, &QCheckBox::toggled, reveal,
                             [msg](bool on) { msg(app::pack::RevealToggled{on}); });
            b.col->addWidget(reveal);
            // A password in plain sight needs no repeat, so revealing it drops the second field
            // and its mismatch line. That changes the set of widgets, so v.reveal is part of
            // shape() too.
            if (!v.reveal) {
                b.col->addWidget(text(qs(i18n::tr("pack-confirm-password")), 11, true));
                auto* again = field(QStringLiteral("pack-confirm-input"), "pack-confirm-password-placeholder", true);
                QObject::connect(again, &QLineEdit::textEdited, again,
                                 [msg](const QString& t) { msg(app::pack::ConfirmEdited{t.toStdString()}); });
                QObject::connect(again, &QLineEdit::returnPressed, again, [msg] { msg(app::pack::Confirm{}); });
                b.col->addWidget(again);
                auto* mismatch = text(qs(i18n::tr("pack-passwords-mismatch")), 11);
                mismatch->setObjectName(QStringLiteral("pack-mismatch"));
                mismatch->setStyleSheet(QString::fromLatin1(kRed));
                b.col->addWidget(mismatch);
            }
            if (chosen->supports_encrypt_names) {
                // This check adds or removes no other widget, so update() can sync it without a
                // rebuild.
                auto* names = check_box("pack-encrypt-names", v.encrypt_names);
                names->setObjectName(QStringLiteral("pack-encrypt-names"));
                QObject::connect(names, &QCheckBox::toggled, names,
                                 [msg](bool on) { msg(app::pack::EncryptNamesToggled{on}); });
                b.col->addWidget(names);
            }
        }
    }

    if (chosen && chosen->supports_chunking) {
        b.col->addWidget(text(qs(i18n::tr("pack-chunk-help")), 11, true));
        auto* vol = field(QStringLiteral("pack-volume"), "pack-chunk-placeholder", false);
        QObject::connect(vol, &QLineEdit::textEdited, vol,
                         [msg](const QString& t) { msg(app::pack::VolumeSizeEdited{t.toStdString()}); });
        QObject::connect(vol, &QLineEdit::returnPressed, vol, [msg] { msg(app::pack::Confirm{}); });
        b.col->addWidget(vol);
        // Built together with the volume field and shown or hidden by update(), so a bad size can
        // be flagged while the user types.
        auto* bad = text(qs(i18n::tr("pack-volume-invalid")), 11);
        bad->setObjectName(QStringLiteral("pack-volume-invalid"));
        bad->setStyleSheet(QString::fromLatin1(kRed));
        b.col->addWidget(bad);
    }

    auto* row = new QWidget;
    auto* rl = new QHBoxLayout(row);
    rl->setContentsMargins(0, 0, 0, 0);
    rl->setSpacing(8);
    rl->addStretch(1);
    auto* cancel = small_button(qs(i18n::tr("button-cancel")), false, 0, 4, 12);
    cancel->setObjectName(QStringLiteral("pack-cancel"));
    QObject::connect(cancel, &QPushButton::clicked, cancel, [msg] { msg(app::pack::Close{}); });
    rl->addWidget(cancel);
    // The same button confirms the first attempt and the overwrite, with one message and one
    // object name; the label alone tells them apart. shape() covers existing.has_value(), so the
    // label follows it.
    auto* confirm = small_button(qs(i18n::tr(v.existing ? "pack-overwrite" : "pack-confirm")), true, 0, 4, 12);
    confirm->setObjectName(QStringLiteral("pack-confirm"));
    QObject::connect(confirm, &QPushButton::clicked, confirm, [msg] { msg(app::pack::Confirm{}); });
    rl->addWidget(confirm);
    b.col->addWidget(row);
}

void update(const app::dialog::Pack& v, ViewParts& p) {
    set_input(p, v.name);
    if (!p.content) return;
    if (auto* where = p.content->findChild<QLabel*>(QStringLiteral("pack-destination"))) {
        const app::PackerChoice* c = app::chosen_packer(v);
        // The name is trimmed before it is tested and joined, so a name of blanks shows no
        // destination. " backup " with the extension "zip" and the folder "/tmp" reads
        // "/tmp/backup.zip".
        const std::string file = base::trim_space(v.name).empty()
                                     ? std::string()
                                     : base::path_join(v.target_dir, std::string(base::trim_space(v.name)) + "." +
                                                                         (c ? c->extension : std::string()));
        where->setText(file.empty() ? QString()
                                    : qs(i18n::tr_args("pack-destination", {{"path", base::display_lossy(file)}})));
    }
    set_text(p.content, "pack-password", v.password);
    set_text(p.content, "pack-confirm-input", v.confirm);
    set_text(p.content, "pack-volume", v.volume_text);
    // An empty repeat field shows no mismatch, so the red line waits until the user has begun the
    // second entry: "abc" against "" stays quiet, "abc" against "ab" does not.
    show_if(p.content, "pack-mismatch", !v.confirm.empty() && v.confirm != v.password);
    show_if(p.content, "pack-volume-invalid", !app::volume_text_valid(v.volume_text));
    if (const app::PackerChoice* c = app::chosen_packer(v); c && !c->compression_levels.empty()) {
        // A level kept from a packer with more levels is clamped to the last one here: 8 with 5
        // levels marks level 4. The test above rules out an empty list, so size() - 1 cannot wrap.
        const std::size_t on = std::min(v.level, c->compression_levels.size() - 1);
        for (std::size_t i = 0; i < c->compression_levels.size(); ++i)
            if (auto* lb = p.content->findChild<QPushButton*>(QStringLiteral("pack-level-%1").arg(i)))
                set_button_kind(lb, i == on ? ButtonKind::Suggested : ButtonKind::Standard);
    }
    // setChecked() emits toggled for changes made by code as well, so without the blocker a state
    // written here would be sent back as if the user had clicked.
    auto sync_check = [&](const char* id, bool on) {
        if (auto* c = p.content->findChild<QCheckBox*>(QString::fromLatin1(id)); c && c->isChecked() != on) {
            const QSignalBlocker block(c);
            c->setChecked(on);
        }
    };
    sync_check("pack-encrypt", v.encrypt);
    sync_check("pack-reveal", v.reveal);
    sync_check("pack-encrypt-names", v.encrypt_names);
    if (auto* confirm = p.content->findChild<QPushButton*>(QStringLiteral("pack-confirm"))) {
        // A form that cannot be packed shows its button plain and disabled.
        const bool valid = app::pack_form_valid(v);
        // Runs on each update, so the button follows the fields as they are typed in. It covers
        // the overwrite label too, since both labels belong to this one widget.
        confirm->setEnabled(valid);
        set_button_kind(confirm, valid ? ButtonKind::Suggested : ButtonKind::Standard);
    }
}

}  // namespace zorvik::ui::dialogs
