#include "ui/dialog_view.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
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
#include "ui/dialogs/dialog_views.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::ui {

using namespace app;
using cmd::CommandId;

std::string dialog_shape(const Dialog& d) {
    return std::to_string(d.index()) + ":" + std::visit([](const auto& v) { return dialogs::shape(v); }, d);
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

bool DialogOverlay::takes_key(const QKeyEvent& e) {
    if (!open_ || !keyboard_controls_ || capturing_ || !content_ || !isVisible()) return false;
    const Qt::KeyboardModifiers mods = e.modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    if (mods != Qt::NoModifier) return false;
    const int k = e.key();
    QWidget* focus = QApplication::focusWidget();
    if (k == Qt::Key_Tab || k == Qt::Key_Backtab) {
        // The walk stays inside the dialog, in the order of its controls.
        std::vector<QWidget*> controls;
        for (QWidget* w : content_->findChildren<QWidget*>())
            if (w->property("zorvik_keys").toBool() && w->isVisibleTo(content_) && w->isEnabled())
                controls.push_back(w);
        if (controls.empty()) return false;
        const bool back = k == Qt::Key_Backtab || (e.modifiers() & Qt::ShiftModifier);
        auto at = std::find(controls.begin(), controls.end(), focus);
        std::size_t next = 0;
        if (at == controls.end())
            next = back ? controls.size() - 1 : 0;
        else {
            const std::size_t i = static_cast<std::size_t>(at - controls.begin());
            next = back ? (i + controls.size() - 1) % controls.size() : (i + 1) % controls.size();
        }
        controls[next]->setFocus(back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
        return false;  // handled here; the App sees an unbound key
    }
    const bool press = k == Qt::Key_Space || k == Qt::Key_Return || k == Qt::Key_Enter;
    return press && (e.modifiers() & Qt::ShiftModifier) == 0 && focus && content_->isAncestorOf(focus) &&
           focus->property("zorvik_keys").toBool();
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
    {
        const auto* s = a.dialog ? std::get_if<dialog::Settings>(&*a.dialog) : nullptr;
        capturing_ = s && s->state.capture.has_value();
    }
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
    size_container(*a.dialog);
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

void DialogOverlay::size_container(const Dialog& d) {
    // The settings page has a box of its own that follows the window; every
    // other dialog sits in the common container of at most 560 px.
    if ((std::holds_alternative<dialog::Settings>(d) || std::holds_alternative<dialog::Search>(d) ||
         std::holds_alternative<dialog::Synchronize>(d)) &&
        parentWidget()) {
        const float w = static_cast<float>(parentWidget()->width());
        const float h = static_cast<float>(parentWidget()->height());
        const float bw = std::min(std::max(0.82f * w, 440.0f), 1100.0f);
        const float bh = std::min(std::max(0.85f * h, 340.0f), 1400.0f);
        container_->setFixedSize(static_cast<int>(bw), static_cast<int>(bh));
    } else {
        container_->setMinimumSize(360, 0);
        container_->setMaximumSize(560, QWIDGETSIZE_MAX);
    }
}

void DialogOverlay::update_fields(const Dialog& d) {
    dialogs::ViewParts parts{content_, input_, check_};
    std::visit([&](const auto& v) { dialogs::update(v, parts); }, d);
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
    dialogs::ViewParts parts{content_, nullptr, nullptr};
    // Every confirm of this view names the dialog it shows.
    SendInner send = [base = send_, kind = d.index()](InnerMessage m) {
        if (auto* c = std::get_if<inner::DialogConfirm>(&m)) c->kind = kind;
        base(std::move(m));
    };
    keyboard_controls_ = std::holds_alternative<dialog::Settings>(d) || std::holds_alternative<dialog::PluginInstall>(d);
    dialogs::ViewBuild b{col, std::move(send), a, parts};
    std::visit([&](const auto& v) { dialogs::build(v, b); }, d);
    input_ = parts.input;
    check_ = parts.check;
}

}  // namespace zorvik::ui
