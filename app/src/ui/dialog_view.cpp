#include "ui/dialog_view.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

#include <fmt/format.h>

#include "i18n/i18n.hpp"
#include "ui/fonts.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::ui {

using namespace app;
using cmd::CommandId;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
QString lossy(const std::string& s) { return QString::fromStdString(base::display_lossy(s)); }

QLabel* text(const QString& t, int px, bool grey = false, bool wrap = true) {
    auto* l = new QLabel(t);
    QFont f = l->font();
    f.setPixelSize(px);
    l->setFont(f);
    l->setWordWrap(wrap);
    l->setTextFormat(Qt::PlainText);
    if (grey) l->setStyleSheet(QStringLiteral("color: rgb(153,153,153);"));
    return l;
}

std::string name_of(const std::string& path) {
    auto n = base::path_file_name(path);
    return n ? *n : path;
}

struct HelpRow {
    std::optional<CommandId> command;
    const char* note_label = nullptr;
    const char* description;
};
struct HelpSection {
    const char* title;
    std::vector<HelpRow> rows;
};

const std::vector<HelpSection>& help_table() {
    static const std::vector<HelpSection> table{
        {"help-section-fkeys",
         {{CommandId::KeyboardShortcuts, nullptr, "help-cmd-help"},
          {CommandId::RenameOnly, nullptr, "help-cmd-rename"},
          {CommandId::List, nullptr, "help-cmd-view"},
          {CommandId::Edit, nullptr, "help-cmd-edit"},
          {CommandId::Copy, nullptr, "help-cmd-copy"},
          {CommandId::RenameOrMove, nullptr, "help-cmd-move"},
          {CommandId::MkDir, nullptr, "help-cmd-mkdir"},
          {CommandId::Delete, nullptr, "help-cmd-delete"},
          {CommandId::DeleteToTrash, nullptr, "help-cmd-delete-permanent"},
          {CommandId::ExitApp, nullptr, "help-cmd-quit"}}},
        {"help-section-nav",
         {{CommandId::CursorUp, nullptr, "help-cmd-cursor-up"},
          {CommandId::CursorDown, nullptr, "help-cmd-cursor-down"},
          {CommandId::PageUp, nullptr, "help-cmd-cursor-pageup"},
          {CommandId::PageDown, nullptr, "help-cmd-cursor-pagedown"},
          {CommandId::GoToFirstFile, nullptr, "help-cmd-cursor-home"},
          {CommandId::GoToLastFile, nullptr, "help-cmd-cursor-end"},
          {CommandId::OpenDirectory, nullptr, "help-cmd-enter"},
          {CommandId::GoToParent, nullptr, "help-cmd-parent"},
          {CommandId::GotoPreviousLocalHistory, nullptr, "help-cmd-history-back"},
          {CommandId::GotoNextLocalHistory, nullptr, "help-cmd-history-forward"},
          {CommandId::SwitchPanels, nullptr, "help-cmd-switch-panels"},
          {CommandId::OpenInOtherPanel, nullptr, "help-cmd-open-other"},
          {CommandId::GoToRoot, nullptr, "help-cmd-root"}}},
        {"help-section-tabs",
         {{CommandId::OpenNewTab, nullptr, "help-cmd-new-tab"},
          {CommandId::CloseCurrentTab, nullptr, "help-cmd-close-tab"},
          {CommandId::NextTab, nullptr, "help-cmd-next-tab"},
          {CommandId::PrevTab, nullptr, "help-cmd-prev-tab"}}},
        {"help-section-selection",
         {{CommandId::MarkPlus, nullptr, "help-cmd-mark-toggle"},
          {CommandId::SpreadSelection, nullptr, "help-cmd-mark-plus"},
          {CommandId::ShrinkSelection, nullptr, "help-cmd-mark-minus"},
          {CommandId::MarkInvert, nullptr, "help-cmd-mark-invert"},
          {CommandId::SelectAll, nullptr, "help-cmd-mark-all"},
          {CommandId::ClearAll, nullptr, "help-cmd-unmark-all"},
          {CommandId::CountDirContent, nullptr, "help-cmd-calc-dir-sizes"}}},
        {"help-section-tools",
         {{CommandId::MultiRenameFiles, nullptr, "help-cmd-multirename"},
          {CommandId::PackFiles, nullptr, "help-cmd-pack"},
          {std::nullopt, "help-note-encrypted-label", "help-note-encrypted"},
          {CommandId::SwitchHidden, nullptr, "help-cmd-switch-hidden"},
          {CommandId::FilterSet, nullptr, "help-cmd-filter"},
          {CommandId::SearchFor, nullptr, "help-cmd-search"},
          {CommandId::AddBookmark, nullptr, "help-cmd-bookmark-add"},
          {CommandId::DirectoryHotlist, nullptr, "help-cmd-bookmark-list"},
          {CommandId::Escape, nullptr, "help-cmd-escape"}}},
    };
    return table;
}

QScrollArea* scroller(QWidget* inner, int height) {
    auto* area = new QScrollArea;
    area->setWidget(inner);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setFixedHeight(height);
    area->verticalScrollBar()->setFixedWidth(10);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return area;
}

QWidget* close_row(const QString& label, SendInner send, app::InnerMessage press) {
    auto* row = new QWidget;
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->addStretch(1);
    auto* b = new QPushButton(label);
    QFont f = b->font();
    f.setPixelSize(12);
    b->setFont(f);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QPushButton{padding:4px 12px;}"));
    set_button_kind(b, ButtonKind::Standard);
    QObject::connect(b, &QPushButton::clicked, row, [send, press] { send(press); });
    l->addWidget(b);
    return row;
}

}  // namespace

std::string help_chord_text(const cmd::KeyChord& chord) {
    std::string out;
    if (chord.mods.ctrl) out += "Ctrl+";
    if (chord.mods.alt) out += "Alt+";
    if (chord.mods.shift) out += "Shift+";
    if (chord.mods.logo) out += "Win+";
    const cmd::Key& k = chord.key;
    switch (k.kind) {
        case cmd::KeyKind::Character: {
            char32_t c = k.character;
            if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
            out += utf8_of(c);
            break;
        }
        case cmd::KeyKind::Function: out += fmt::format("F{}", k.function); break;
        case cmd::KeyKind::Named: {
            static const char* names[] = {"↑",    "↓",   "←",     "→",   "PgUp",      "PgDn", "Home", "End",
                                          "Enter", "Esc", "Backspace", "Del", "Tab", "Ins",  "Space"};
            const auto i = static_cast<std::size_t>(k.named);
            out += i < std::size(names) ? names[i] : "?";
            break;
        }
    }
    return out;
}

std::string help_keys_text(const cmd::Keymap& keymap, CommandId command) {
    std::vector<std::pair<std::string, std::string>> chords;
    for (const auto& [chord, c] : keymap.entries())
        if (c.id == command) chords.emplace_back(cmd::format_chord(chord), help_chord_text(chord));
    std::sort(chords.begin(), chords.end());
    std::string out;
    for (std::size_t i = 0; i < chords.size(); ++i) {
        if (i) out += "  \u00b7  ";
        out += chords[i].second;
    }
    return out;
}

std::string dialog_shape(const Dialog& d) {
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            std::string s = std::to_string(d.index()) + ":";
            if constexpr (std::is_same_v<T, dialog::Alert>) s += v.title + "\n" + v.body;
            if constexpr (std::is_same_v<T, dialog::MkDir>) s += v.dir;
            if constexpr (std::is_same_v<T, dialog::Rename>) s += v.path;
            if constexpr (std::is_same_v<T, dialog::RenameConflict>) s += v.source + "\n" + v.target;
            if constexpr (std::is_same_v<T, dialog::Delete>) {
                s += v.permanent ? "p" : "t";
                s += v.can_trash ? "1" : "0";
                for (const auto& p : v.paths) s += "\n" + p;
            }
            if constexpr (std::is_same_v<T, dialog::CopyMove>) {
                s += v.is_move ? "m" : "c";
                s += v.target;
                for (const auto& p : v.sources) s += "\n" + p;
            }
            if constexpr (std::is_same_v<T, dialog::TransferConflict>)
                s += fmt::format("{}:{}:{}:{}", v.set, v.index, v.total, v.path);
            if constexpr (std::is_same_v<T, dialog::Quit>) s += v.operation.key + v.operation.name;
            if constexpr (std::is_same_v<T, dialog::SelectMask>) s += v.select ? "s" : "u";
            if constexpr (std::is_same_v<T, dialog::ShellOutput>) s += v.command + "\n" + v.output;
            return s;
        },
        d);
}

DialogOverlay::DialogOverlay(SendInner send, QWidget* parent) : QWidget(parent), send_(std::move(send)) {
    setObjectName(QStringLiteral("dialog-overlay"));
    auto* outer = new QVBoxLayout(this);
    outer->setAlignment(Qt::AlignCenter);
    container_ = new QFrame;
    container_->setObjectName(QStringLiteral("dialog-container"));
    container_->setMaximumWidth(560);
    container_->setMinimumWidth(360);
    container_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    container_layout_ = new QVBoxLayout(container_);
    container_layout_->setContentsMargins(16, 16, 16, 16);
    outer->addWidget(container_, 0, Qt::AlignCenter);
    hide();
}

void DialogOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 110));
}

void DialogOverlay::mousePressEvent(QMouseEvent* e) { e->accept(); }

void DialogOverlay::focus_input() {
    if (input_ && isVisible()) input_->setFocus(Qt::OtherFocusReason);
}

void DialogOverlay::restyle(const WindowTheme& theme) {
    if (styled_for_ == theme.get()) return;
    styled_for_ = theme.get();
    const QColor bg = theme->palette.color(QPalette::Window);
    const QColor text = theme->palette.color(QPalette::ButtonText);
    const QColor on_accent = theme->palette.color(QPalette::HighlightedText);
    setStyleSheet(QStringLiteral("#dialog-container{background:%1; border:1px solid rgba(128,128,128,0.6); "
                                 "border-radius:6px;}"
                                 "QPushButton[zorvik_kind=\"suggested\"]{background:%2; color:%3; "
                                 "border:1px solid %2; border-radius:3px;}"
                                 "QPushButton[zorvik_kind=\"destructive\"]{background:%4; color:white; "
                                 "border:1px solid %4; border-radius:3px;}"
                                 "QPushButton[zorvik_kind=\"standard\"]{color:%5;}")
                      .arg(bg.name(), theme->accent.name(), on_accent.name(), theme->destructive.name(),
                           text.name()));
}

void DialogOverlay::sync(const App& a, const WindowTheme& theme) {
    restyle(theme);
    if (!a.dialog) {
        if (open_) {
            open_ = false;
            shape_.clear();
            delete content_;
            content_ = nullptr;
            input_ = nullptr;
            check_ = nullptr;
            const bool had_focus = isAncestorOf(QApplication::focusWidget());
            hide();
            if (had_focus && parentWidget()) parentWidget()->setFocus(Qt::OtherFocusReason);
        }
        return;
    }
    const std::string shape = dialog_shape(*a.dialog);
    if (!open_ || shape != shape_) {
        shape_ = shape;
        build(*a.dialog, a);
    }
    update_fields(*a.dialog);
    if (!open_) {
        open_ = true;
        if (parentWidget()) setGeometry(parentWidget()->rect());
        show();
        raise();
        // The window keeps the keyboard unless the dialog has an input;
        // keys then reach the App's dialog rules.
        if (!input_ && parentWidget()) parentWidget()->setFocus(Qt::OtherFocusReason);
    }
}

void DialogOverlay::update_fields(const Dialog& d) {
    auto set_input = [&](const std::string& value) {
        if (!input_) return;
        const QString t = QString::fromStdString(value);
        if (input_->text() != t) {
            const QSignalBlocker block(input_);
            input_->setText(t);
        }
    };
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, dialog::MkDir> || std::is_same_v<T, dialog::Rename>) set_input(v.name);
            if constexpr (std::is_same_v<T, dialog::Filter>) set_input(v.mask);
            if constexpr (std::is_same_v<T, dialog::SelectMask>) {
                set_input(v.mask);
                if (check_ && check_->isChecked() != v.case_sensitive) {
                    const QSignalBlocker block(check_);
                    check_->setChecked(v.case_sensitive);
                }
            }
            if constexpr (std::is_same_v<T, dialog::Quit>) refresh_focus(content_, v.focus, 1);
            if constexpr (std::is_same_v<T, dialog::RenameConflict> || std::is_same_v<T, dialog::Delete> ||
                          std::is_same_v<T, dialog::CopyMove> || std::is_same_v<T, dialog::TransferConflict>)
                refresh_focus(content_, v.focus);
        },
        d);
}

void DialogOverlay::build(const Dialog& d, const App& a) {
    delete content_;
    input_ = nullptr;
    check_ = nullptr;
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("dialog-content"));
    auto* col = new QVBoxLayout(content_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    container_layout_->addWidget(content_);
    SendInner send = send_;

    auto title = [&](const std::string& key_text, int px = 18) { col->addWidget(text(qs(key_text), px)); };
    auto add_input = [&](const std::string& placeholder) {
        input_ = new QLineEdit;
        input_->setObjectName(QString::fromLatin1(kDialogInputId.data(), static_cast<qsizetype>(kDialogInputId.size())));
        input_->setPlaceholderText(qs(placeholder));
        input_->setStyleSheet(QStringLiteral("QLineEdit{padding:6px;}"));
        QObject::connect(input_, &QLineEdit::textEdited, input_,
                         [send](const QString& t) { send(inner::DialogInput{t.toStdString()}); });
        QObject::connect(input_, &QLineEdit::returnPressed, input_, [send] { send(inner::DialogConfirm{}); });
        col->addWidget(input_);
    };
    auto choice_row = [&](std::uint8_t focus, const std::string& confirm, bool bold_confirm = false,
                          const std::string& cancel_key = "button-cancel") {
        auto* row = new QWidget;
        auto* l = new QHBoxLayout(row);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(8);
        l->addStretch(1);
        l->addWidget(focus_button(focus, qs(i18n::tr(cancel_key)), 0, inner::DialogCancel{}, send));
        auto* c = focus_button(focus, qs(confirm), 1, inner::DialogConfirm{}, send);
        if (bold_confirm) {
            QFont f = c->font();
            f.setBold(true);
            c->setFont(f);
        }
        l->addWidget(c);
        col->addWidget(row);
    };

    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, dialog::MkDir>) {
                title(i18n::tr("mkdir-title"));
                col->addWidget(text(lossy(i18n::tr_args("mkdir-in", {{"dir", v.dir}})), 12));
                add_input(i18n::tr("mkdir-name-placeholder"));
                col->addWidget(dialog_buttons(qs(i18n::tr("mkdir-confirm")), send));
            } else if constexpr (std::is_same_v<T, dialog::Rename>) {
                title(i18n::tr("rename-title"));
                col->addWidget(text(lossy(v.path), 12));
                add_input(i18n::tr("rename-placeholder"));
                col->addWidget(dialog_buttons(qs(i18n::tr("rename-confirm")), send));
            } else if constexpr (std::is_same_v<T, dialog::RenameConflict>) {
                title(i18n::tr("rename-conflict-title"));
                col->addWidget(text(lossy(i18n::tr_args("rename-conflict-exists", {{"name", name_of(v.target)}})), 12));
                col->addWidget(text(lossy(i18n::tr_args("rename-conflict-overwrite", {{"name", name_of(v.source)}})), 12));
                choice_row(v.focus, i18n::tr("rename-conflict-confirm"));
            } else if constexpr (std::is_same_v<T, dialog::Delete>) {
                const bool permanent = v.permanent || !v.can_trash;
                title(i18n::tr(permanent ? "delete-title-permanent" : "delete-title-trash"));
                col->addWidget(text(v.paths.size() == 1
                                        ? lossy(v.paths[0])
                                        : qs(i18n::tr_args("delete-n-items", {{"count", std::to_string(v.paths.size())}})),
                                    13));
                col->addWidget(text(qs(i18n::tr(permanent ? "delete-note-permanent" : "delete-note-trash")), 12));
                choice_row(v.focus, i18n::tr(permanent ? "delete-confirm-permanent" : "delete-confirm-trash"));
            } else if constexpr (std::is_same_v<T, dialog::CopyMove>) {
                const std::string t = i18n::tr(v.is_move ? "copy-move-title-move" : "copy-move-title-copy");
                title(t);
                col->addWidget(text(v.sources.size() == 1
                                        ? lossy(i18n::tr_args("copy-move-from", {{"path", v.sources[0]}}))
                                        : qs(i18n::tr_args("copy-move-n-items", {{"count", std::to_string(v.sources.size())}})),
                                    12));
                col->addWidget(text(qs(i18n::tr(v.sources.size() == 1 ? "copy-move-to" : "copy-move-to-dir")), 12));
                col->addWidget(text(lossy(v.target), 12));
                choice_row(v.focus, t);
            } else if constexpr (std::is_same_v<T, dialog::TransferConflict>) {
                title(v.total < 2 ? i18n::tr("conflict-title")
                                  : i18n::tr_args("conflict-title-n", {{"index", std::to_string(v.index + 1)},
                                                                 {"total", std::to_string(v.total)}}),
                      16);
                col->addWidget(text(lossy(v.path), 12));
                col->addWidget(text(qs(i18n::tr("conflict-question")), 11, true));
                col->addWidget(text(qs(i18n::tr("conflict-hint")), 10, true));
                const std::uint64_t set = v.set;
                SendByte answer = [send, set](std::uint8_t choice) { send(inner::ConflictAnswer{choice, set}); };
                auto* row = new QWidget;
                auto* l = new QHBoxLayout(row);
                l->setContentsMargins(0, 0, 0, 0);
                l->setSpacing(6);
                const char* keys[] = {"conflict-skip", "conflict-skip-all", "conflict-overwrite",
                                      "conflict-overwrite-all"};
                for (std::uint8_t i = 0; i < 4; ++i)
                    l->addWidget(conflict_choice_button(v.focus, qs(i18n::tr(keys[i])), i, i, answer));
                l->addStretch(1);
                col->addWidget(row);
                auto* cancel_row = new QWidget;
                auto* cl = new QHBoxLayout(cancel_row);
                cl->setContentsMargins(0, 0, 0, 0);
                cl->addStretch(1);
                auto* cancel = conflict_choice_button(v.focus, qs(i18n::tr("button-cancel")), 4, ops::kConflictCancel, answer);
                cancel->setStyleSheet(QStringLiteral("QPushButton{padding:4px 16px;}"));
                cl->addWidget(cancel);
                col->addWidget(cancel_row);
            } else if constexpr (std::is_same_v<T, dialog::Quit>) {
                title(i18n::tr("quit-title"));
                col->addWidget(text(lossy(v.operation.key.empty() ? v.operation.name
                                                                  : i18n::tr_args(v.operation.key, {{"name", v.operation.name}})),
                                    13));
                col->addWidget(text(qs(i18n::tr("quit-note")), 12));
                choice_row(v.focus, i18n::tr("quit-confirm"), true, "quit-wait");
            } else if constexpr (std::is_same_v<T, dialog::SelectMask>) {
                title(i18n::tr(v.select ? "mask-select-title" : "mask-unselect-title"));
                col->addWidget(text(qs(i18n::tr("mask-hint")), 12));
                add_input("*");
                check_ = new QCheckBox(qs(i18n::tr("search-case")));
                check_->setFocusPolicy(Qt::NoFocus);
                QObject::connect(check_, &QCheckBox::toggled, check_, [send](bool on) { send(inner::DialogToggle{on}); });
                col->addWidget(check_);
                col->addWidget(dialog_buttons(qs(i18n::tr(v.select ? "mask-select-confirm" : "mask-unselect-confirm")), send));
            } else if constexpr (std::is_same_v<T, dialog::Filter>) {
                title(i18n::tr("filter-title"));
                col->addWidget(text(qs(i18n::tr("filter-hint")), 12));
                add_input("*.*");
                col->addWidget(dialog_buttons(qs(i18n::tr("filter-apply")), send));
            } else if constexpr (std::is_same_v<T, dialog::KeyboardShortcuts>) {
                auto* list = new QWidget;
                auto* ll = new QVBoxLayout(list);
                ll->setContentsMargins(0, 0, 8, 0);
                ll->setSpacing(10);
                ll->addWidget(text(qs(i18n::tr("help-title")), 16));
                for (const auto& section : help_table()) {
                    auto* block = new QWidget;
                    auto* bl = new QVBoxLayout(block);
                    bl->setContentsMargins(0, 0, 0, 0);
                    bl->setSpacing(2);
                    bl->addWidget(text(qs(i18n::tr(section.title)), 13));
                    for (const auto& r : section.rows) {
                        auto* row = new QWidget;
                        auto* rl = new QHBoxLayout(row);
                        rl->setContentsMargins(0, 0, 0, 0);
                        rl->setSpacing(8);
                        const std::string keys = r.command ? help_keys_text(a.keymap, *r.command) : i18n::tr(r.note_label);
                        auto* k = text(qs(keys), 12, false, false);
                        k->setFixedWidth(180);
                        rl->addWidget(k);
                        rl->addWidget(text(qs(i18n::tr(r.description)), 12), 1);
                        bl->addWidget(row);
                    }
                    ll->addWidget(block);
                }
                col->addWidget(scroller(list, 420));
                col->addWidget(close_row(qs(i18n::tr("help-close")), send, inner::DialogCancel{}));
            } else if constexpr (std::is_same_v<T, dialog::About>) {
                auto* head = new QWidget;
                auto* hl = new QVBoxLayout(head);
                hl->setContentsMargins(0, 0, 0, 0);
                hl->setSpacing(6);
                hl->addWidget(text(QStringLiteral("Zorvik " ZORVIK_VERSION_TEXT), 16));
                hl->addWidget(text(qs(i18n::tr("about-thanks")), 12));
                hl->addWidget(text(QStringLiteral(ZORVIK_WEB_SITE), 12));
                hl->addWidget(text(qs(i18n::tr("about-copyright")), 11));
                auto* disclaimer = text(qs(i18n::tr("about-disclaimer")), 10, true);
                hl->addWidget(disclaimer);
                col->addWidget(head);
                col->addWidget(text(qs(i18n::tr("about-licenses-heading")), 13));
                auto* notices = new QPlainTextEdit;
                notices->setReadOnly(true);
                notices->setPlainText(QStringLiteral(
                    "Zorvik uses Qt (LGPL-3.0), Cap'n Proto (MIT), toml++ (MIT), nlohmann-json (MIT), spdlog and "
                    "fmt (MIT), libcurl (curl licence), OpenSSL (Apache-2.0), libmagic (BSD-2-Clause), PCRE2 "
                    "(BSD-3-Clause), ICU (Unicode licence), mimalloc (MIT), libzip (BSD-3-Clause), zlib (zlib), "
                    "bzip2 (bzip2 licence), xz (0BSD), zstd (BSD-3-Clause), libarchive (BSD-2-Clause), "
                    "JetBrains Mono (OFL-1.1) and Font Awesome (OFL-1.1). The full notices are in the "
                    "copyright files of these packages under /usr/share/doc."));
                QFont f = notices->font();
                f.setPixelSize(11);
                notices->setFont(f);
                notices->setFixedHeight(360);
                notices->verticalScrollBar()->setFixedWidth(10);
                notices->setFocusPolicy(Qt::NoFocus);
                col->addWidget(notices);
                col->addWidget(close_row(qs(i18n::tr("about-close")), send, inner::DialogCancel{}));
            } else if constexpr (std::is_same_v<T, dialog::Alert>) {
                col->setSpacing(12);
                col->addWidget(text(lossy(v.title), 15));
                col->addWidget(text(lossy(v.body), 12));
                auto* row = new QWidget;
                auto* l = new QHBoxLayout(row);
                l->setContentsMargins(0, 0, 0, 0);
                l->addStretch(1);
                auto* ok = new QPushButton(qs(i18n::tr("button-ok")));
                QFont f = ok->font();
                f.setPixelSize(12);
                ok->setFont(f);
                ok->setFocusPolicy(Qt::NoFocus);
                ok->setStyleSheet(QStringLiteral("QPushButton{padding:4px 16px;}"));
                set_button_kind(ok, ButtonKind::Suggested);
                QObject::connect(ok, &QPushButton::clicked, ok, [send] { send(inner::AlertOk{}); });
                l->addWidget(ok);
                col->addWidget(row);
            } else if constexpr (std::is_same_v<T, dialog::ShellOutput>) {
                title(v.command, 15);
                auto* out = new QPlainTextEdit;
                out->setReadOnly(true);
                out->setPlainText(lossy(v.output));
                QFont f(text_family());
                f.setPixelSize(12);
                out->setFont(f);
                out->setFixedHeight(320);
                out->setFocusPolicy(Qt::NoFocus);
                col->addWidget(out);
                col->addWidget(close_row(qs(i18n::tr("button-close")), send, inner::DialogCancel{}));
            }
        },
        d);
}

}  // namespace zorvik::ui
