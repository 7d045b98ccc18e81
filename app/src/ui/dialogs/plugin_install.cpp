// The confirmation before a plugin program is installed: the warning, the
// chosen file, its size and SHA-256, where it goes, the acknowledgement and
// Install, which stays disabled until the box is ticked. The file chooser
// that picks the program lives here too.
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QThread>
#include <QVBoxLayout>

#include "app/listing.hpp"
#include "i18n/i18n.hpp"
#include "plugin_install/plugin_install.hpp"
#include "ui/dialogs/dialog_views.hpp"
#include "ui/display_text.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::ui::dialogs {

namespace {

QPushButton* row_button(const QString& label, ButtonKind kind, const char* name) {
    auto* b = new QPushButton(button_text(label));
    b->setObjectName(QString::fromLatin1(name));
    QFont f = b->font();
    f.setPixelSize(12);
    b->setFont(f);
    b->setAutoDefault(true);
    b->setFocusPolicy(Qt::StrongFocus);
    b->setProperty("zorvik_keys", true);
    b->setStyleSheet(QStringLiteral("QPushButton{padding:4px 12px;}"));
    set_button_kind(b, kind);
    return b;
}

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
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    l->addWidget(v, 1);
    return row;
}

}  // namespace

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
    const bool digest = plugin_install::is_sha256_text(v.sha256);
    fl->addWidget(
        fact("plugin-install-sha", digest ? qs(v.sha256.substr(0, 32) + "\n" + v.sha256.substr(32)) : qs(v.sha256)));
    const std::string folder = base::path_parent(v.target);
    fl->addWidget(fact("plugin-install-target", lossy(folder.empty() ? v.target : folder)));
    b.col->addWidget(facts);

    // Without a digest nothing could check the installed copy.
    if (!digest) {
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
        const QSignalBlocker block(p.check);
        p.check->setChecked(v.ack);
    }
    if (!p.content) return;
    if (auto* install = p.content->findChild<QPushButton*>(QStringLiteral("plugin-install-confirm")))
        install->setEnabled(v.ack && plugin_install::is_sha256_text(v.sha256));
}

std::optional<std::string> choose_file(const std::string& title) {
    auto ask = [&]() -> std::optional<std::string> {
        const QString path = QFileDialog::getOpenFileName(QApplication::activeWindow(), qs(title));
        if (path.isEmpty()) return std::nullopt;
        return QFile::encodeName(path).toStdString();
    };
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return std::nullopt;
    if (QThread::currentThread() == app->thread()) return ask();
    std::optional<std::string> out;
    QMetaObject::invokeMethod(
        app, [&] { out = ask(); }, Qt::BlockingQueuedConnection);
    return out;
}

}  // namespace zorvik::ui::dialogs
