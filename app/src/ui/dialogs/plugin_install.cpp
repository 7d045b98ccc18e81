// The confirmation before a plugin program is installed: the warning, the
// chosen file, its size and SHA-256, where it goes, the acknowledgement and
// Install, which stays disabled until the box is ticked. The file chooser
// that picks the program lives here too.
#include <QFile>
#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <memory>
#include <utility>

#include "app/listing.hpp"
#include "i18n/i18n.hpp"
#include "plugin_install/plugin_install.hpp"
#include "ui/dialogs/dialog_views.hpp"
#include "ui/display_text.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::ui::dialogs {

namespace {

// Shows what is about to be installed and reports the user's answer; nothing is installed here.
// build() lays out the warning, the facts and the buttons, and update() keeps the acknowledgement
// and the Install button in step with the PluginInstall value. It has to run before a fresh page
// is shown, because build() leaves Install enabled. choose_file() stands apart from these and
// hands a picked path, or nothing, to its callback once the user has answered.
QPushButton* row_button(const QString& label, ButtonKind kind, const char* name) {
    auto* b = new QPushButton(button_text(label));
    b->setObjectName(QString::fromLatin1(name));
    QFont f = b->font();
    f.setPixelSize(12);
    b->setFont(f);
    b->setAutoDefault(true);
    // These buttons can be reached by Tab as well as by a click, and the acknowledgement gets the
    // same focus policy and property, so the dialog can be answered from the keyboard.
    b->setFocusPolicy(Qt::StrongFocus);
    b->setProperty("zorvik_keys", true);
    b->setStyleSheet(QStringLiteral("QPushButton{padding:4px 12px;}"));
    set_button_kind(b, kind);
    return b;
}

// The fixed label width lines up the values of the separate rows. The label sits at the top
// because a value can take two lines, as the digest does.
QWidget* fact(const std::string& key, const QString& value) {
    auto* row = new QWidget;
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(4);
    auto* label = text(qs(i18n::tr(key)), 11, false, false);
    label->setFixedWidth(80);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->addWidget(label);
    auto* v = text(value, 11);
    // Lets the user select and copy a value, for instance to compare the digest with a published
    // one.
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    l->addWidget(v, 1);
    return row;
}

}  // namespace

// The acknowledgement is left out, since update() handles it in place; a different file, target or
// digest gives a different string.
std::string shape(const app::dialog::PluginInstall& v) { return v.source + "\n" + v.target + "\n" + v.sha256; }

void build(const app::dialog::PluginInstall& v, ViewBuild& b) {
    SendInner send_inner = b.send;
    auto send = [send_inner](app::PluginInstallMsg m) { send_inner(app::inner::PluginInstall{m}); };
    add_title(b, i18n::tr("plugin-install-title"), 16);
    b.col->addWidget(text(qs(i18n::tr("plugin-install-trust")), 13));
    auto* warn = new QWidget;
    auto* wl = new QVBoxLayout(warn);
    wl->setContentsMargins(0, 0, 0, 0);
    wl->setSpacing(1);
    for (const char* k : {"plugin-install-warn-1", "plugin-install-warn-2", "plugin-install-warn-3"})
        wl->addWidget(text(qs(i18n::tr(k)), 11));
    b.col->addWidget(warn);

    auto* facts = new QWidget;
    auto* fl = new QVBoxLayout(facts);
    fl->setContentsMargins(0, 0, 0, 0);
    fl->setSpacing(4);
    fl->addWidget(fact("plugin-install-source", lossy(v.source)));
    fl->addWidget(fact("plugin-install-size",
                       qs(app::format_size(v.size, b.app.config.size_binary_units, b.app.config.size_decimals))));
    // The digest is checked before it is split because substr(32) throws on a text shorter than 32
    // characters. A SHA-256 in hex has 64 digits, so it shows as two lines of 32; other text is
    // shown whole, as it came.
    const bool digest = plugin_install::is_sha256_text(v.sha256);
    fl->addWidget(
        fact("plugin-install-sha", digest ? qs(v.sha256.substr(0, 32) + "\n" + v.sha256.substr(32)) : qs(v.sha256)));
    // The row shows the folder the program goes to. A target without a parent part would leave it
    // blank, so the target itself is shown then.
    const std::string folder = base::path_parent(v.target);
    fl->addWidget(fact("plugin-install-target", lossy(folder.empty() ? v.target : folder)));
    b.col->addWidget(facts);

    // Without a digest nothing could check the installed copy.
    if (!digest) {
        // Explains why Install stays disabled even with the box ticked: update() applies the same
        // digest test to the button.
        auto* why = text(qs(i18n::tr("plugin-install-no-digest")), 12);
        why->setObjectName(QStringLiteral("plugin-install-no-digest"));
        why->setStyleSheet(QStringLiteral("color: rgb(230,77,77);"));
        b.col->addWidget(why);
    }

    auto* ack = new QCheckBox(button_text(qs(i18n::tr("plugin-install-ack"))));
    ack->setObjectName(QStringLiteral("plugin-install-ack"));
    QFont f = ack->font();
    f.setPixelSize(13);
    ack->setFont(f);
    ack->setFocusPolicy(Qt::StrongFocus);
    ack->setProperty("zorvik_keys", true);
    QObject::connect(ack, &QCheckBox::toggled, ack, [send](bool on) { send(app::install::AckToggled{on}); });
    b.col->addWidget(ack);
    // Hands the box to update(), which sets its check from v.ack; here it starts unticked.
    b.parts.check = ack;

    auto* row = new QWidget;
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    l->addStretch(1);
    auto* cancel = row_button(qs(i18n::tr("button-cancel")), ButtonKind::Standard, "plugin-install-cancel");
    QObject::connect(cancel, &QPushButton::clicked, cancel, [send] { send(app::install::Cancel{}); });
    l->addWidget(cancel);
    auto* install = row_button(qs(i18n::tr("plugin-install-confirm")), ButtonKind::Suggested, "plugin-install-confirm");
    QObject::connect(install, &QPushButton::clicked, install, [send] { send(app::install::Install{}); });
    l->addWidget(install);
    b.col->addWidget(row);
}

void update(const app::dialog::PluginInstall& v, ViewParts& p) {
    if (p.check && p.check->isChecked() != v.ack) {
        // Without the blocker, setting the check would emit toggled and send an AckToggled of its
        // own.
        const QSignalBlocker block(p.check);
        p.check->setChecked(v.ack);
    }
    if (!p.content) return;
    // Both conditions are needed: the tick alone does not enable Install when the digest text is
    // not valid.
    if (auto* install = p.content->findChild<QPushButton*>(QStringLiteral("plugin-install-confirm")))
        install->setEnabled(v.ack && plugin_install::is_sha256_text(v.sha256));
}

// Returns at once and delivers the result later through done, which is called at most once, with
// the chosen path or with nullopt. An empty done is allowed and is skipped.
void choose_file(QWidget* parent, const std::string& title, std::function<void(std::optional<std::string>)> done) {
    // Window-modal and answered by its signals: the event loop stays the
    // window's own, so quitting while it is open closes it with the window.
    auto* chooser = new QFileDialog(parent, qs(title));
    // The chooser deletes itself when it closes. Its connections go with it, and they hold the
    // last references to answer, so the callback is freed too.
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::ExistingFile);
    // Both slots share one callback through the pointer, so whichever signal comes first uses it
    // up for the other.
    auto answer = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
    QObject::connect(chooser, &QFileDialog::fileSelected, chooser, [answer](const QString& path) {
        if (!*answer) return;
        // The callback is taken out before it is called, so a second signal, even one raised
        // during the call, finds it empty and does nothing.
        auto once = std::exchange(*answer, nullptr);
        // An empty path counts as no choice. Otherwise encodeName() gives the name in the file
        // system's own encoding, which is what the byte-string path needs.
        if (path.isEmpty()) once(std::nullopt);
        else once(QFile::encodeName(path).toStdString());
    });
    QObject::connect(chooser, &QFileDialog::rejected, chooser, [answer] {
        if (*answer) std::exchange(*answer, nullptr)(std::nullopt);
    });
    chooser->open();
}

}  // namespace zorvik::ui::dialogs
