#include "ui/dialog_view.hpp"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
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
#include "zorvik/widget_ext/virtual_row_list.hpp"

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
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { report_focus(now); });
}

void DialogOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 110));
}

void DialogOverlay::mousePressEvent(QMouseEvent* e) { e->accept(); }

void DialogOverlay::focus_input() {
    if (input_ && isVisible()) input_->setFocus(Qt::OtherFocusReason);
}

namespace {

constexpr const char* kKeys = "zorvik_keys";
constexpr const char* kFocusIndex = "zorvik_focus_index";

// The controls a dialog's keyboard walk stops at.
bool walkable(QWidget* w) {
    return qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) ||
           qobject_cast<QAbstractSpinBox*>(w) || dynamic_cast<widget_ext::VirtualRowList*>(w);
}

// The dialogs whose button row follows the App's focus index (left / right).
bool app_focus_row(const Dialog& d) {
    return std::holds_alternative<dialog::RenameConflict>(d) || std::holds_alternative<dialog::Delete>(d) ||
           std::holds_alternative<dialog::Quit>(d) || std::holds_alternative<dialog::CopyMove>(d) ||
           std::holds_alternative<dialog::PackSymlinks>(d) || std::holds_alternative<dialog::TransferConflict>(d);
}

// The dialogs whose rows the App selects (up / down, Enter opens the row).
bool app_rows(const Dialog& d) {
    return std::holds_alternative<dialog::Bookmarks>(d) || std::holds_alternative<dialog::NetworkShares>(d) ||
           std::holds_alternative<dialog::Search>(d) || std::holds_alternative<dialog::Synchronize>(d);
}

}  // namespace

std::vector<QWidget*> DialogOverlay::controls() const {
    std::vector<QWidget*> out;
    if (!content_) return out;
    for (QWidget* w : content_->findChildren<QWidget*>())
        if (w->property(kKeys).toBool() && w->isVisibleTo(content_) && w->isEnabled()) out.push_back(w);
    return out;
}

void DialogOverlay::enable_keyboard() {
    for (QWidget* w : content_->findChildren<QWidget*>()) {
        if (!walkable(w)) continue;
        w->setProperty(kKeys, true);
        // A click leaves the keyboard where it was; Tab reaches the control.
        if (w->focusPolicy() == Qt::NoFocus) w->setFocusPolicy(Qt::TabFocus);
        // Enter presses the focused button, as Space does.
        if (auto* b = qobject_cast<QPushButton*>(w)) b->setAutoDefault(true);
    }
}

bool DialogOverlay::scroll_by_key(int key) {
    if (!content_) return false;
    QScrollBar* bar = nullptr;
    for (QWidget* w : content_->findChildren<QWidget*>()) {
        QScrollBar* v = nullptr;
        if (auto* area = qobject_cast<QScrollArea*>(w)) v = area->verticalScrollBar();
        else if (auto* text = qobject_cast<QPlainTextEdit*>(w)) v = text->verticalScrollBar();
        if (v && v->maximum() > v->minimum() && w->isVisibleTo(content_)) {
            bar = v;
            break;
        }
    }
    if (!bar) return false;
    switch (key) {
        case Qt::Key_Up: bar->triggerAction(QAbstractSlider::SliderSingleStepSub); break;
        case Qt::Key_Down: bar->triggerAction(QAbstractSlider::SliderSingleStepAdd); break;
        case Qt::Key_PageUp: bar->triggerAction(QAbstractSlider::SliderPageStepSub); break;
        case Qt::Key_PageDown: bar->triggerAction(QAbstractSlider::SliderPageStepAdd); break;
        case Qt::Key_Home: bar->triggerAction(QAbstractSlider::SliderToMinimum); break;
        case Qt::Key_End: bar->triggerAction(QAbstractSlider::SliderToMaximum); break;
        default: return false;
    }
    return true;
}

bool DialogOverlay::takes_key(const QKeyEvent& e) {
    if (!open_ || capturing_ || !content_ || !isVisible()) return false;
    const Qt::KeyboardModifiers mods = e.modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    if (mods != Qt::NoModifier) return false;
    const int k = e.key();
    QWidget* focus = QApplication::focusWidget();
    const bool inside = focus && content_->isAncestorOf(focus);
    if (k == Qt::Key_Tab || k == Qt::Key_Backtab) {
        // The walk stays inside the dialog, in the order of its controls.
        const std::vector<QWidget*> list = controls();
        if (list.empty()) return false;
        const bool back = k == Qt::Key_Backtab || (e.modifiers() & Qt::ShiftModifier);
        auto at = std::find(list.begin(), list.end(), focus);
        std::size_t next = 0;
        if (at == list.end())
            next = back ? list.size() - 1 : 0;
        else {
            const std::size_t i = static_cast<std::size_t>(at - list.begin());
            next = back ? (i + list.size() - 1) % list.size() : (i + 1) % list.size();
        }
        list[next]->setFocus(back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
        return false;  // handled here; the App sees an unbound key
    }
    if (e.modifiers() & Qt::ShiftModifier) return false;
    const bool on_control = inside && focus->property(kKeys).toBool();
    if (k == Qt::Key_Space) return on_control && qobject_cast<QAbstractButton*>(focus);
    if (k == Qt::Key_Return || k == Qt::Key_Enter) {
        if (!on_control) return false;
        if (qobject_cast<QPushButton*>(focus)) return true;
        if (qobject_cast<QCheckBox*>(focus)) {
            // Enter on a check box confirms the dialog as Enter in its first
            // field does; without a field the App's dialog keys answer it.
            for (auto* edit : content_->findChildren<QLineEdit*>()) {
                if (!edit->isVisibleTo(content_) || !edit->isEnabled()) continue;
                QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
                QApplication::sendEvent(edit, &enter);
                return true;
            }
        }
        return false;
    }
    const bool vertical = k == Qt::Key_Up || k == Qt::Key_Down;
    const bool horizontal = k == Qt::Key_Left || k == Qt::Key_Right;
    if (rows_by_app_) {
        // The App moves the selected row; the keyboard leaves the row's
        // buttons (or the search field) for the list, so that Enter opens
        // the selected row.
        if (vertical && inside) {
            QWidget* list = nullptr;
            for (QWidget* w : content_->findChildren<QWidget*>())
                if (dynamic_cast<widget_ext::VirtualRowList*>(w) && w->isVisibleTo(content_)) list = w;
            if (list)
                list->setFocus(Qt::OtherFocusReason);
            else if (parentWidget())
                parentWidget()->setFocus(Qt::OtherFocusReason);
        }
        return false;
    }
    if (horizontal && on_control && focus->property(kFocusIndex).isValid()) {
        if (focus_by_app_) {
            // The App moves its focus; the keyboard follows it once the
            // dialog shows the new one.
            follow_app_focus_ = true;
            return false;
        }
        // A group of choice buttons: the arrows walk its buttons.
        std::vector<QWidget*> group;
        for (QWidget* w : controls())
            if (w->parentWidget() == focus->parentWidget() && w->property(kFocusIndex).isValid()) group.push_back(w);
        auto at = std::find(group.begin(), group.end(), focus);
        if (at != group.end()) {
            if (k == Qt::Key_Left && at != group.begin()) (*std::prev(at))->setFocus(Qt::OtherFocusReason);
            if (k == Qt::Key_Right && std::next(at) != group.end()) (*std::next(at))->setFocus(Qt::OtherFocusReason);
        }
        return false;
    }
    if (vertical || k == Qt::Key_PageUp || k == Qt::Key_PageDown || k == Qt::Key_Home || k == Qt::Key_End)
        scroll_by_key(k);
    return false;
}

void DialogOverlay::follow_focus() {
    // After left / right in a row whose focus the App keeps, the keyboard
    // moves to the button the App now highlights.
    if (!std::exchange(follow_app_focus_, false) || !content_) return;
    QWidget* focus = QApplication::focusWidget();
    if (!focus || !content_->isAncestorOf(focus) || !focus->property(kFocusIndex).isValid()) return;
    for (auto* b : content_->findChildren<QPushButton*>())
        if (b->property(kFocusIndex).isValid() && b->parentWidget() == focus->parentWidget() &&
            button_kind(b) != ButtonKind::Standard) {
            b->setFocus(Qt::OtherFocusReason);
            return;
        }
}

void DialogOverlay::report_focus(QWidget* now) {
    if (!focus_by_app_ || !content_ || !now || !content_->isAncestorOf(now)) return;
    auto* button = qobject_cast<QPushButton*>(now);
    const QVariant index = button ? button->property(kFocusIndex) : QVariant();
    // The highlighted button is the App's focus already.
    if (!index.isValid() || button_kind(button) != ButtonKind::Standard) return;
    // Posted: the focus may change while the view is being rebuilt.
    QMetaObject::invokeMethod(
        this,
        [this, at = static_cast<std::uint8_t>(index.toInt()), kind = kind_] {
            send_(inner::DialogFocus{at, kind});
        },
        Qt::QueuedConnection);
}

void DialogOverlay::restyle(const WindowTheme& theme) {
    if (styled_for_ == theme) return;
    styled_for_ = theme;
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
    // The style sheet is set when a dialog is first shown, not for the
    // hidden overlay of every start.
    restyle(theme);
    const std::string shape = dialog_shape(*a.dialog);
    // Another dialog in place of the open one starts as a dialog that opens.
    const bool fresh = !open_ || a.dialog->index() != kind_;
    if (!open_ || shape != shape_) {
        shape_ = shape;
        build(*a.dialog, a);
    }
    update_fields(*a.dialog);
    size_container(*a.dialog);
    follow_focus();
    if (!open_) {
        open_ = true;
        if (parentWidget()) setGeometry(parentWidget()->rect());
        show();
        raise();
    }
    if (fresh) {
        // The first field takes the keyboard; without one (and on the
        // settings page) the window keeps it, and the first Tab enters the
        // dialog.
        QLineEdit* first = input_;
        if (!first && !std::holds_alternative<dialog::Settings>(*a.dialog))
            for (QWidget* w : controls())
                if ((first = qobject_cast<QLineEdit*>(w))) break;
        if (first)
            first->setFocus(Qt::OtherFocusReason);
        else if (parentWidget())
            parentWidget()->setFocus(Qt::OtherFocusReason);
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
        // The pack dialog keeps the tallest height it has had while open, so
        // that choosing another archive type does not move it.
        int height = 0;
        if (std::holds_alternative<dialog::Pack>(d)) {
            container_layout_->activate();
            kept_height_ = height = std::max(kept_height_, container_->sizeHint().height());
        }
        container_->setMinimumSize(360, height);
        container_->setMaximumSize(560, QWIDGETSIZE_MAX);
    }
}

void DialogOverlay::update_fields(const Dialog& d) {
    dialogs::ViewParts parts{content_, input_, check_};
    std::visit([&](const auto& v) { dialogs::update(v, parts); }, d);
}

void DialogOverlay::build(const Dialog& d, const App& a) {
    // A rebuild while the dialog stays open keeps the keyboard on the same
    // control: the one of the same name, or the one at the same place.
    QString focus_name;
    std::ptrdiff_t focus_at = -1;
    if (QWidget* focus = QApplication::focusWidget();
        open_ && d.index() == kind_ && content_ && content_->isAncestorOf(focus)) {
        focus_name = focus->objectName();
        const std::vector<QWidget*> list = controls();
        if (auto at = std::find(list.begin(), list.end(), focus); at != list.end()) focus_at = at - list.begin();
    }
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
    if (!open_ || !std::holds_alternative<dialog::Pack>(d)) kept_height_ = 0;
    focus_by_app_ = app_focus_row(d);
    kind_ = d.index();
    rows_by_app_ = app_rows(d);
    follow_app_focus_ = false;
    dialogs::ViewBuild b{col, std::move(send), a, parts};
    std::visit([&](const auto& v) { dialogs::build(v, b); }, d);
    input_ = parts.input;
    check_ = parts.check;
    // The settings page marks the controls it walks itself.
    if (!std::holds_alternative<dialog::Settings>(d)) enable_keyboard();
    if (focus_at >= 0) {
        const std::vector<QWidget*> list = controls();
        QWidget* again = nullptr;
        if (!focus_name.isEmpty())
            for (QWidget* w : list)
                if (w->objectName() == focus_name) again = w;
        if (!again && static_cast<std::size_t>(focus_at) < list.size()) again = list[static_cast<std::size_t>(focus_at)];
        if (again) again->setFocus(Qt::OtherFocusReason);
    }
}

}  // namespace zorvik::ui
