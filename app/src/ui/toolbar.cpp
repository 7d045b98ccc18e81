/*
 * Builds the main window's row of command buttons and keeps it in step with the App. The
 * constructor makes one button per entry of toolbar_entries(), and the shared index later lets
 * sync() find the button of an entry again. A click only sends a Message; sync() refreshes the
 * captions, the enabled state of the local-only buttons and whether the update button shows.
 */
#include "ui/toolbar.hpp"

#include <QHBoxLayout>
#include <QPushButton>

#include "i18n/i18n.hpp"
#include "ui/padded_button.hpp"

namespace zorvik::ui {

using cmd::CommandId;

namespace {
QPushButton* flat_button(std::string_view key) {
    auto* b = new QPushButton(QString::fromStdString(i18n::tr(key)));
    b->setFlat(true);
    // Keeps the keyboard focus where it was when a button is clicked.
    b->setFocusPolicy(Qt::NoFocus);
    // The length is passed along because a string_view need not end in a null character.
    b->setProperty("zorvik_key", QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
    return b;
}
}  // namespace

QPushButton* toolbar_button(std::string_view key, const cmd::Command& command, std::function<void(app::Message)> send) {
    auto* b = flat_button(key);
    QObject::connect(b, &QPushButton::clicked, b, [send = std::move(send), command] {
        send(app::msg::RunCommand{command});
    });
    return b;
}

QPushButton* toolbar_button_if(const bool& enabled, std::string_view key, const cmd::Command& command,
                               std::function<void(app::Message)> send) {
    auto* b = flat_button(key);
    b->setEnabled(enabled);
    // `enabled` is captured by reference and read again at each click, so it must outlive the
    // button; the constructor passes the toolbar's own local_. The setEnabled() above takes only
    // the value of the moment, which is why sync() repeats it.
    QObject::connect(b, &QPushButton::clicked, b, [send = std::move(send), command, &enabled] {
        if (enabled) send(app::msg::RunCommand{command});
    });
    return b;
}

const std::array<ToolbarEntry, 10>& toolbar_entries() {
    static const std::array<ToolbarEntry, 10> entries{{
        {"toolbar-terminal", CommandId::OpenTerminal, true},
        {"toolbar-attributes", CommandId::FileProperties, true},
        {"toolbar-search", CommandId::SearchFor, false},
        {"toolbar-pack", CommandId::PackFiles, false},
        {"toolbar-bookmark-add", CommandId::AddBookmark, false},
        {"toolbar-bookmarks", CommandId::DirectoryHotlist, false},
        {"toolbar-connect", CommandId::NetworkOpenConnection, false},
        {"toolbar-network", CommandId::NetworkBrowse, false},
        {"toolbar-sync", CommandId::SyncDirs, false},
        {"toolbar-settings", CommandId::Configuration, false},
    }};
    return entries;
}

bool active_tab_is_local(const app::App& a) {
    const auto& tab = a.active_tab();
    // A tab without a vfs counts as not local.
    return tab.vfs && tab.vfs->scheme() == "file";
}

Toolbar::Toolbar(const std::function<void(app::Message)>& send, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("toolbar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(2);
    const auto& entries = toolbar_entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        buttons_[i] = e.local_only ? toolbar_button_if(local_, e.key, e.command, send)
                                   : toolbar_button(e.key, e.command, send);
        // The button was made without a parent; adding it to the installed layout makes it a child
        // of the toolbar, which then deletes it.
        row->addWidget(buttons_[i]);
    }
    row->addStretch(1);
    // In the function-key bar's button style, so that it stands out of the
    // flat toolbar; it opens the update dialog and starts the download.
    update_ = new PaddedButton(QString::fromStdString(i18n::tr("toolbar-update-available")), 4, 8);
    update_->setObjectName(QStringLiteral("toolbar-update"));
    update_->setFocusPolicy(Qt::NoFocus);
    update_->setVisible(false);
    // Captures a copy of `send`, as the constructor's reference may not last until a click.
    QObject::connect(update_, &QPushButton::clicked, update_, [send] { send(app::msg::StartUpdateDownload{}); });
    row->addWidget(update_);
    about_ = toolbar_button("toolbar-about", CommandId::About, send);
    row->addWidget(about_);
}

void Toolbar::sync(const app::App& a) {
    // Set first, since both the loop below and the click handlers of the local-only buttons read
    // it.
    local_ = active_tab_is_local(a);
    const auto& entries = toolbar_entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Translated anew at each sync, so a changed language shows without rebuilding the
        // buttons.
        buttons_[i]->setText(QString::fromStdString(i18n::tr(entries[i].key)));
        if (entries[i].local_only) buttons_[i]->setEnabled(local_);
    }
    about_->setText(QString::fromStdString(i18n::tr("toolbar-about")));
    update_->setText(QString::fromStdString(i18n::tr("toolbar-update-available")));
    update_->setVisible(a.update_offer.has_value());
}

}  // namespace zorvik::ui
