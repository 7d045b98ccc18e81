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
    if ((std::holds_alternative<dialog::Settings>(d) || std::holds_alternative<dialog::Search>(d)) &&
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
    dialogs::ViewBuild b{col, std::move(send), a, parts};
    std::visit([&](const auto& v) { dialogs::build(v, b); }, d);
    input_ = parts.input;
    check_ = parts.check;
}

}  // namespace zorvik::ui
