/*
 * Joins the App to its Qt widgets in both directions. Widget signals, keys and pointer events
 * become messages that send hands to runtime_, whose step callback passes them to app_; view_due
 * then decides when sync_view writes the App's state back into the widgets. That write-back must
 * not look like user input, which is why signals are blocked around it where needed. Window
 * operations and focus requests come from the App through window_op. Work that should not delay
 * the first frame is held back until a paint has been seen or a time limit has passed.
 */
#include "ui/main_window.hpp"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QEventLoop>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

#include <fmt/format.h>

#include "app/panel_helpers.hpp"
#include "i18n/i18n.hpp"
#include "ui/dialog_view.hpp"
#include "ui/dialogs/dialog_views.hpp"
#include "ui/drawer.hpp"
#include "ui/fonts.hpp"
#include "ui/key_event.hpp"
#include "ui/padded_button.hpp"
#include "ui/panel_view.hpp"
#include "ui/subscriptions.hpp"
#include "ui/toolbar.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::ui {

using namespace app;
using cmd::CommandId;

// The position in this table is also the index into fn_buttons_, both when the buttons are made
// and when they are labelled. It is not the key number: F9 has no entry, so index 8 is F10.
const std::array<FunctionKeyEntry, 9>& function_key_entries() {
    static const std::array<FunctionKeyEntry, 9> entries{{
        {"F1", CommandId::KeyboardShortcuts, "fnbar-help"},
        {"F2", CommandId::RenameOnly, "fnbar-rename"},
        {"F3", CommandId::List, "fnbar-view"},
        {"F4", CommandId::Edit, "fnbar-edit"},
        {"F5", CommandId::Copy, "fnbar-copy"},
        {"F6", CommandId::RenameOrMove, "fnbar-move"},
        {"F7", CommandId::MkDir, "fnbar-mkdir"},
        {"F8", CommandId::Delete, "fnbar-delete"},
        {"F10", CommandId::ExitApp, "fnbar-quit"},
    }};
    return entries;
}

void raise_window(QWidget& w, bool focus) {
    // Only the minimized bit is removed, so a window that was maximized before comes back
    // maximized.
    if (w.isMinimized()) w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
    w.show();
    w.raise();
    if (focus) w.activateWindow();
}

// Tells which presses a focused line edit handles itself. The event filter marks those as captured
// in the message and lets the event go on to the widget; the others are kept from it.
bool line_edit_consumes(int key, Qt::KeyboardModifiers mods, const QString& text) {
    const bool ctrl = mods & Qt::ControlModifier;
    const bool alt = mods & Qt::AltModifier;
    const bool meta = mods & Qt::MetaModifier;
    switch (key) {
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_Backspace:
        case Qt::Key_Delete:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Ctrl is allowed with these keys, since Ctrl+Left or Ctrl+Backspace works by words in
            // a line edit.
            return !alt && !meta;
        default: break;
    }
    // Of the Ctrl chords only the editing ones stay with the field; Ctrl+R, for example, is left
    // to the window's commands.
    if (ctrl && !alt) {
        switch (key) {
            case Qt::Key_A:
            case Qt::Key_C:
            case Qt::Key_V:
            case Qt::Key_X:
            case Qt::Key_Z:
            case Qt::Key_Y: return true;
            default: return false;
        }
    }
    if (ctrl || alt || meta) return false;
    if (text.isEmpty()) return false;
    // Escape and Tab carry control characters as their text, so they fail here and count as not
    // consumed.
    for (QChar c : text)
        if (!c.isPrint()) return false;
    return true;
}

namespace {

QString qs(const std::string& s) { return QString::fromStdString(base::display_lossy(s)); }

bool is_job_report(const Message& m) {
    return std::holds_alternative<msg::JobFinished>(m) || std::holds_alternative<msg::JobDismiss>(m) ||
           std::holds_alternative<msg::JobChainProgress>(m);
}

bool is_modifier_key(int key) {
    return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta ||
           key == Qt::Key_Super_L || key == Qt::Key_Super_R || key == Qt::Key_AltGr;
}

Qt::KeyboardModifiers modifier_bit(int key) {
    switch (key) {
        case Qt::Key_Shift: return Qt::ShiftModifier;
        case Qt::Key_Control: return Qt::ControlModifier;
        case Qt::Key_Alt: return Qt::AltModifier;
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R: return Qt::MetaModifier;
        // AltGr counts as a modifier key above but ends here: adding or removing no bits leaves
        // the flags as Qt gave them.
        default: return Qt::NoModifier;
    }
}

QFont px_font(int px) {
    QFont f(text_family());
    f.setPixelSize(px);
    return f;
}

}  // namespace

// Takes ownership of the App and its first task. The order matters: app_ is set before the runtime
// whose callbacks use it, and the task is submitted only near the end, when the widgets that
// sync_view writes to exist.
MainWindow::MainWindow(std::pair<std::unique_ptr<App>, AppTask> started, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("main-window"));
    setWindowTitle(QStringLiteral("Zorvik"));
    setMinimumSize(800, 600);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);

    app_ = std::move(started.first);
    AppTask task = std::move(started.second);
    runtime_ = std::make_unique<runtime::QtRuntime<Message>>(
        this,
        [this](Message m) {
            // Input and everything else but the running job's reports is
            // shown at once; job reports are shown at the frame rate.
            if (!is_job_report(m)) view_urgent_ = true;
            return app_->step(std::move(m));
        },
        [this](const WindowOp& op) { window_op(op); },
        []() -> std::optional<std::string> {
            // An empty clipboard and one holding no text look the same here, and both are reported
            // as nothing to paste.
            const QString t = QGuiApplication::clipboard()->text();
            if (t.isEmpty()) return std::nullopt;
            return t.toStdString();
        },
        [this] { view_due(); });
    runtime_->set_file_chooser([this](const std::string& title, std::function<void(std::optional<std::string>)> done) {
        dialogs::choose_file(this, title, std::move(done));
    });

    auto sender = [this](Message m) { send(std::move(m)); };

    // The theme's style and palette are in place before the first widget
    // is made, so that every widget is polished once, by the theme's style.
    sync_theme();

    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    toolbar_ = new Toolbar(sender);
    col->addWidget(toolbar_);

    button_bar_ = new QWidget;
    button_bar_->setObjectName(QStringLiteral("button-bar"));
    button_bar_layout_ = new QHBoxLayout(button_bar_);
    button_bar_layout_->setContentsMargins(4, 2, 4, 2);
    button_bar_layout_->setSpacing(3);
    button_bar_->hide();
    col->addWidget(button_bar_);

    split_ = new QSplitter(Qt::Horizontal);
    split_->setChildrenCollapsible(false);
    split_->setHandleWidth(4);
    // The left panel is added first, so index 0 of the splitter's sizes is the left one, which
    // sync_view relies on.
    for (PanelSide side : {kLeft, kRight}) {
        panels_[side] = new PanelView(side, sender);
        split_->addWidget(panels_[side]);
    }
    QObject::connect(split_, &QSplitter::splitterMoved, this, [this](int pos, int) {
        // The handle belongs to neither panel and is left out of the ratio: at width 1004 with a
        // handle of 4, position 250 gives 250 / 1000 = 0.25. sync_view multiplies by the same
        // total. The test below also prevents a division by zero.
        const int total = split_->width() - split_->handleWidth();
        if (total > 0) send(msg::SplitResized{std::clamp(static_cast<float>(pos) / static_cast<float>(total), 0.05f, 0.95f)});
    });
    col->addWidget(split_, 1);

    drawer_ = new TransfersDrawer(sender);
    col->addWidget(drawer_);

    auto* cl_box = new QWidget;
    auto* cl_layout = new QHBoxLayout(cl_box);
    cl_layout->setContentsMargins(2, 2, 2, 2);
    command_line_ = new QLineEdit;
    // The object name is the same id that sync_view compares with a pending focus request.
    command_line_->setObjectName(QString::fromLatin1(kCommandLineId.data(), static_cast<qsizetype>(kCommandLineId.size())));
    command_line_->setPlaceholderText(QString::fromStdString(i18n::tr("command-line-placeholder")));
    command_line_->setFont(px_font(13));
    pad_line_edit(*command_line_, 6);
    // textEdited reports only the user's changes, not a setText from the program, so the App's own
    // text is not sent back to it.
    QObject::connect(command_line_, &QLineEdit::textEdited, this,
                     [this](const QString& t) { send(msg::CommandLineEdited{t.toStdString()}); });
    QObject::connect(command_line_, &QLineEdit::returnPressed, this, [this] { send(msg::CommandLineSubmit{}); });
    cl_layout->addWidget(command_line_);
    col->addWidget(cl_box);

    auto* fn_bar = new QWidget;
    fn_bar->setObjectName(QStringLiteral("function-bar"));
    auto* fn_layout = new QHBoxLayout(fn_bar);
    fn_layout->setContentsMargins(2, 2, 2, 2);
    fn_layout->setSpacing(2);
    const auto& fkeys = function_key_entries();
    for (std::size_t i = 0; i < fkeys.size(); ++i) {
        auto* b = new PaddedButton(QString(), 4, 8);
        b->setFont(px_font(13));
        b->setFocusPolicy(Qt::NoFocus);
        // With the width hint ignored and equal stretch, the buttons share the bar evenly however
        // long their translated labels are.
        b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        QObject::connect(b, &QPushButton::clicked, this,
                         [this, c = fkeys[i].command] { send(msg::RunCommand{cmd::Command(c)}); });
        fn_buttons_[i] = b;
        fn_layout->addWidget(b, 1);
    }
    col->addWidget(fn_bar);

    // The overlay is a direct child outside the column layout, so sync_view and resizeEvent have
    // to size it by hand. Being created after the other children, it lies above them.
    overlay_ = new DialogOverlay([this](InnerMessage m) { send(msg::Inner{std::move(m)}); }, this);

    view_timer_ = new QTimer(this);
    view_timer_->setSingleShot(true);
    QObject::connect(view_timer_, &QTimer::timeout, this, [this] { sync_view(); });

    // Each start begins the 300 ms again, so dragging a window edge sends one message with the
    // final size instead of one for each step.
    resize_timer_ = new QTimer(this);
    resize_timer_->setSingleShot(true);
    resize_timer_->setInterval(300);
    QObject::connect(resize_timer_, &QTimer::timeout, this, [this] {
        send(msg::WindowResized{static_cast<float>(width()), static_cast<float>(height())});
    });

    on_exit = [this] {
        // The flag must be set before close(): otherwise closeEvent would ignore the close and ask
        // the App to quit once more.
        exiting_ = true;
        close();
        QCoreApplication::quit();
    };

    // Installed on the application, the filter sees the events of every widget, other windows'
    // included. That is why eventFilter and painted check the widget's window.
    qApp->installEventFilter(this);
    // The "system" theme follows the desktop switching between light and
    // dark while the window runs.
    watch_desktop_preference(this, [this] {
        // A desktop switch leaves the configured keys as they were. Forgetting the stored ones
        // makes sync_theme compute and apply the theme again.
        theme_keys_.reset();
        sync_view();
    });
    sync_theme();
    runtime_->submit(std::move(task));
    // The drive bar fills in after the first frame: listing the drives
    // starts lsblk, which that frame does not wait for and should not share
    // the processor with.
    after_first_paint(app_->drive_list_task());
    sync_view();
}

MainWindow::~MainWindow() {
    // The filter and the runtime go first, while app_ and the widgets that their callbacks reach
    // still exist.
    qApp->removeEventFilter(this);
    runtime_.reset();
}

void MainWindow::send(Message message) {
    runtime_->send(std::move(message));
}

// Runs on every view pass, so it returns early unless the theme, its custom base or its primary
// colour changed; applying a theme restyles the whole application.
void MainWindow::sync_theme() {
    ThemeKeys keys{app_->config.theme, app_->config.custom_base, app_->config.colors.primary};
    if (theme_keys_ && theme_keys_->theme == keys.theme && theme_keys_->custom_base == keys.custom_base &&
        theme_keys_->primary == keys.primary)
        return;
    theme_keys_ = keys;
    theme_ = theme_from_keys(keys);
    if (auto* a = qobject_cast<QApplication*>(QCoreApplication::instance())) apply_theme(*a, theme_);
}

void MainWindow::sync_button_bar() {
    // The flag lets the first pass build the bar even if the configured list is empty and so
    // equals the still empty button_defs_.
    if (button_bar_built_ && button_defs_ == app_->config.button_bar) return;
    button_bar_built_ = true;
    button_defs_ = app_->config.button_bar;
    // The stretch at the end is taken out as well. It has no widget, and deleting the null pointer
    // does nothing.
    while (auto* item = button_bar_layout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    int count = 0;
    for (const auto& def : button_defs_) {
        auto command = cmd::parse_command_name(def.command);
        // An entry whose command cannot be parsed gets no button and is not counted, so a bar made
        // up only of such entries stays hidden.
        if (!command) continue;
        auto* b = new PaddedButton(qs(def.label), 2, 8);
        b->setFont(px_font(11));
        b->setFocusPolicy(Qt::NoFocus);
        QObject::connect(b, &QPushButton::clicked, this, [this, c = *command] { send(msg::RunCommand{c}); });
        button_bar_layout_->addWidget(b);
        ++count;
    }
    button_bar_layout_->addStretch(1);
    button_bar_->setVisible(count > 0);
}

QLabel* MainWindow::drag_indicator() {
    if (drag_label_) return drag_label_;
    drag_label_ = new QLabel(this);
    drag_label_->setObjectName(QStringLiteral("drag-indicator"));
    drag_label_->setFont(px_font(12));
    drag_label_->setStyleSheet(QStringLiteral("QLabel{padding:4px 8px; border:1px solid gray; border-radius:3px;"
                                              "background: palette(window);}"));
    // The label lies near the pointer and must not become the receiver of the drag's own mouse
    // events.
    drag_label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    return drag_label_;
}

void MainWindow::sync_drag_indicator() {
    // The list stays empty, and the label hidden, unless a row drag is really under way and a
    // pointer position is known. Otherwise it holds the marked entries or the cursor entry of the
    // panel where the drag began.
    const auto& d = app_->row_drag;
    auto paths = d.state == DragState::Idle || !d.dragging || !app_->pointer_seen
                     ? std::vector<std::string>{}
                     : app::marked_or_cursor(app_->panels[d.origin_side].active_tab());
    if (paths.empty()) {
        if (drag_label_) drag_label_->hide();
        return;
    }
    QLabel* label = drag_indicator();
    QString text;
    if (paths.size() == 1) {
        // A path without a file name is shown whole.
        auto n = base::path_file_name(paths[0]);
        text = qs(n ? *n : paths[0]);
    } else {
        text = QString::fromStdString(i18n::tr_args("drag-n-files", {{"count", std::to_string(paths.size())}}));
    }
    label->setText(text);
    label->adjustSize();
    // The pointer position is in window coordinates, as is the label's. The offset keeps the label
    // clear of the pointer: (100, 50) puts its corner at (116, 66).
    label->move(static_cast<int>(app_->pointer_x) + 16, static_cast<int>(app_->pointer_y) + 16);
    label->show();
    label->raise();
}

// Limits how often the widgets are refreshed. An urgent change is shown at once, as is one after a
// full interval; before the first pass the clock is invalid and counts as a full interval.
// Otherwise the timer covers the rest: if the interval were 16 ms, a report 10 ms after the last
// pass would wait 6 ms more.
void MainWindow::view_due() {
    const qint64 since = view_clock_.isValid() ? view_clock_.elapsed() : kViewInterval;
    if (view_urgent_ || since >= kViewInterval) {
        sync_view();
        return;
    }
    // A running timer already ends at the same moment, so further reports simply join that pass.
    if (!view_timer_->isActive()) view_timer_->start(static_cast<int>(kViewInterval - since));
}

// Writes the whole App state into the widgets. The theme comes first, because the panels and the
// overlay are given theme_; pending focus comes last, when a dialog opened by this state has been
// synced.
void MainWindow::sync_view() {
    ++view_passes_;
    view_urgent_ = false;
    view_clock_.restart();
    // This pass also covers whatever a delayed one was waiting to show.
    view_timer_->stop();
    sync_theme();
    toolbar_->sync(*app_);
    sync_button_bar();
    for (PanelSide side : {kLeft, kRight}) panels_[side]->sync(*app_, theme_);

    // The split from the stored ratio, unless it already matches.
    {
        const int total = split_->width() - split_->handleWidth();
        const QList<int> sizes = split_->sizes();
        // Before layout the split may have no usable width, and lround has no meaningful result
        // for an infinite or NaN ratio.
        if (total > 0 && sizes.size() == 2 && std::isfinite(app_->config.split_ratio)) {
            const int left = static_cast<int>(std::lround(app_->config.split_ratio * static_cast<float>(total)));
            // A difference of one pixel is accepted, so rounding does not move a handle that is
            // already in place. With a total of 997 and a ratio of 0.5, left is lround(498.5) =
            // 499, and 498 or 500 is left alone.
            if (std::abs(sizes[0] - left) > 1) {
                // Keeps a position that came from the App from being sent back as a SplitResized.
                const QSignalBlocker block(split_);
                split_->setSizes({left, total - left});
            }
        }
    }

    drawer_->sync(*app_);
    {
        const QString text = QString::fromStdString(app_->command_line);
        // setText moves the cursor to the end and drops the undo history, so it must not run while
        // the field already holds the text, as it does during ordinary typing.
        if (command_line_->text() != text) {
            const QSignalBlocker block(command_line_);
            command_line_->setText(text);
        }
    }
    const auto& fkeys = function_key_entries();
    // The buttons are made without text and labelled on each pass, so the labels follow the
    // translation in use.
    for (std::size_t i = 0; i < fkeys.size(); ++i)
        fn_buttons_[i]->setText(QStringLiteral("%1 %2").arg(QLatin1String(fkeys[i].key_text),
                                                            QString::fromStdString(i18n::tr(fkeys[i].label_key))));

    overlay_->setGeometry(rect());
    overlay_->sync(*app_, theme_);
    sync_drag_indicator();
    // Subscriptions depend on the state, so they are renewed on each pass along with the widgets.
    runtime_->set_subscriptions(app_->subscriptions());

    // Ends the nested loop in show_first_frame as soon as neither panel is waiting, before its
    // time limit.
    if (listing_wait_ && !first_listing_pending()) listing_wait_->quit();

    if (pending_focus_) {
        // The request is cleared before it is acted on, so it moves the focus once and later
        // passes leave the user's choice alone. An unknown id is dropped.
        const std::string id = *std::exchange(pending_focus_, std::nullopt);
        if (id == kDialogInputId)
            overlay_->focus_input();
        else if (id == kCommandLineId)
            command_line_->setFocus(Qt::OtherFocusReason);
    }
}

void MainWindow::window_op(const WindowOp& op) {
    switch (op.kind) {
        // Only noted here: the field may belong to a dialog that the next sync_view has yet to
        // show.
        case WindowOpKind::FocusInput: pending_focus_ = op.text; break;
        case WindowOpKind::WriteClipboard: QGuiApplication::clipboard()->setText(QString::fromStdString(op.text)); break;
        case WindowOpKind::RaiseWindow:
            // The App repeats the request once after 300 ms; both ask for the
            // focus, as the request does not say which one it is.
            raise_window(*this, true);
            break;
        case WindowOpKind::Exit:
            if (on_exit) on_exit();
            break;
    }
}

// A panel is waiting only while it loads with nothing to show. First entries or an error end the
// wait, even if loading goes on.
bool MainWindow::first_listing_pending() const {
    auto waiting = [](const Tab& t) { return t.loading && t.entries.empty() && !t.load_error; };
    return waiting(app_->panels[kLeft].active_tab()) || waiting(app_->panels[kRight].active_tab());
}

// Holds back the window for at most the given time, so that it can open with its listings filled
// in. Messages are still handled meanwhile, because the nested loop runs events.
void MainWindow::show_first_frame(std::chrono::milliseconds wait) {
    if (first_listing_pending()) {
        QEventLoop loop;
        listing_wait_ = &loop;
        // The loop is the timer's context object, so a timer still pending when the loop ends
        // early goes away with it.
        QTimer::singleShot(wait, &loop, &QEventLoop::quit);
        loop.exec();
        // The loop lives on this stack frame, so sync_view must not find the pointer afterwards.
        listing_wait_ = nullptr;
    }
    show();
}

// Tasks given before the first frame are merged into one and started together; later ones are
// submitted directly.
void MainWindow::after_first_paint(AppTask task) {
    if (first_frame_shown_) {
        runtime_->submit(std::move(task));
        return;
    }
    if (after_first_paint_)
        after_first_paint_->add(std::move(task));
    else
        after_first_paint_ = std::move(task);
}

// A widget of the window is about to paint. The frame it belongs to is on
// the screen when the event loop next runs.
void MainWindow::painted(QObject* widget) {
    auto* w = qobject_cast<QWidget*>(widget);
    // A paint without the listings is not the frame being waited for. The time limit set in
    // showEvent covers the case where they take too long.
    if (!w || w->window() != this || first_listing_pending()) return;
    // Set right away, so the other widgets painted in the same frame do not each queue another
    // timer.
    first_frame_shown_ = true;
    QTimer::singleShot(0, this, [this] { run_after_first_paint(); });
}

void MainWindow::run_after_first_paint() {
    // Also reached from the showEvent timer without a paint, so the flag is set here too.
    first_frame_shown_ = true;
    if (!after_first_paint_) return;
    AppTask task = std::move(*after_first_paint_);
    // A moved-from optional still holds a value. Resetting it makes the second of the two possible
    // callers, paint and time limit, find nothing to submit.
    after_first_paint_.reset();
    runtime_->submit(std::move(task));
}

// Watches events before their widgets get them. Returning true withholds an event; false lets it
// through. Paints serve only to detect the first frame, uncaptured keys are withheld, and pointer
// events are reported but always passed on.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::Paint) {
        if (!first_frame_shown_) painted(watched);
        return false;
    }
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::MouseMove &&
        type != QEvent::MouseButtonRelease)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != this) return false;

    if (type == QEvent::KeyPress || type == QEvent::KeyRelease) {
        // The event goes first to the focus widget (or the window); later
        // deliveries to its parents are the same press.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : this;
        if (watched != target) return false;
        auto* ke = static_cast<QKeyEvent*>(event);
        if (is_modifier_key(ke->key())) {
            // The key's own bit is forced on for a press and off for a release, so the result is
            // right whether or not Qt's flags already include this event. Releasing Ctrl while
            // Shift is held leaves Shift alone.
            Qt::KeyboardModifiers mods = ke->modifiers();
            if (type == QEvent::KeyPress)
                mods |= modifier_bit(ke->key());
            else
                mods &= ~modifier_bit(ke->key());
            const cmd::Modifiers m = modifiers_of(mods);
            // Only changes are sent, so the auto-repeat of a held modifier causes no messages.
            if (!(m == sent_mods_)) {
                sent_mods_ = m;
                send(msg::ModifiersChanged{m});
            }
            return false;
        }
        if (type == QEvent::KeyRelease) return false;
        // An ordinary key also carries the current flags. Comparing them makes up for a missed
        // modifier event, and the App hears of the change before the key itself.
        const cmd::Modifiers m = modifiers_of(ke->modifiers());
        if (!(m == sent_mods_)) {
            sent_mods_ = m;
            send(msg::ModifiersChanged{m});
        }
        // Worked out before KeyPressed is sent, so it describes the focus and dialog as they were
        // when the key went down.
        const bool in_edit = qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr;
        // The open dialog's controls walk and press with the keyboard.
        const bool captured = (in_edit && line_edit_consumes(ke->key(), ke->modifiers(), ke->text())) ||
                              overlay_->takes_key(*ke);
        if (auto key = key_of(*ke)) send(msg::KeyPressed{m, *key, captured});
        // The App has been told of the key either way; the flag lets it know that a widget handles
        // it too.
        if (captured) return false;
        // Escape in the path bar or the command line hands the keyboard back
        // to the panels.
        if (in_edit && ke->key() == Qt::Key_Escape && !overlay_->isVisible()) setFocus(Qt::OtherFocusReason);
        // Everything else is withheld from the widget, including keys for which key_of gave
        // nothing.
        return true;
    }

    // Pointer events, only while a source asks for them.
    // A mouse event an inner widget left alone is delivered again to its
    // parents, as the same object: only the first delivery counts.
    auto* me = static_cast<QMouseEvent*>(event);
    // The address alone would not do, as a later event can be created at the same one; time, type
    // and position tell them apart.
    const PointerStamp stamp{event, type, me->timestamp(), me->globalPosition()};
    if (last_pointer_ && *last_pointer_ == stamp) return false;
    last_pointer_ = stamp;
    const WindowSources sources = window_sources(*app_);
    if (!sources.drawer_resize && !sources.pointer_tracking) return false;
    // The event's own position is relative to whichever widget receives it, while the App works in
    // window coordinates.
    const QPointF p = mapFromGlobal(me->globalPosition());
    if (type == QEvent::MouseMove) {
        if (sources.drawer_resize) send(msg::DrawerResizeMove{static_cast<float>(p.y())});
        if (sources.pointer_tracking) send(msg::PointerMoved{static_cast<float>(p.x()), static_cast<float>(p.y())});
    } else if (me->button() == Qt::LeftButton) {
        if (sources.drawer_resize) send(msg::DrawerResizeEnd{});
        if (sources.pointer_tracking) send(msg::PointerReleased{});
    }
    return false;
}

bool MainWindow::event(QEvent* event) {
    // A modifier released while another window has the keyboard never
    // reaches this one: losing the focus clears all four.
    if (event->type() == QEvent::WindowDeactivate || event->type() == QEvent::FocusOut) clear_modifiers();
    return QWidget::event(event);
}

// Covers a change of the active window, which need not take the focus event along with it;
// clearing twice does no harm.
void MainWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) clear_modifiers();
    QWidget::changeEvent(event);
}

// sent_mods_ is cleared too, so a modifier still held on return differs from it: the next key with
// Ctrl down first sends Ctrl as a change.
void MainWindow::clear_modifiers() {
    sent_mods_ = cmd::Modifiers{};
    send(msg::ModifiersChanged{cmd::Modifiers{}});
}

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window can be shown many times, for instance after being hidden, but the time limit for
    // the held-back task starts only once.
    if (!first_frame_wait_started_) {
        first_frame_wait_started_ = true;
        QTimer::singleShot(kFirstFrameWait, this, [this] { run_after_first_paint(); });
    }
    // The keyboard starts with the panels, not in the first path bar.
    if (!overlay_->isVisible()) setFocus(Qt::OtherFocusReason);
}

// Closing by the user only asks the App, which may have questions first. The window really closes
// when on_exit has set exiting_.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (exiting_) {
        event->accept();
        return;
    }
    event->ignore();
    send(msg::QuitRequested{});
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    overlay_->setGeometry(rect());
    // Every size the user gives the window is saved, the first one too; the
    // size the window was opened with is already the stored one.
    if (isVisible() && (static_cast<float>(width()) != app_->config.window_width ||
                        static_cast<float>(height()) != app_->config.window_height))
        resize_timer_->start();
}

// During a drag from another program the window sees no mouse moves: the
// drag's own position tells which side the files are over.
void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
        // The position goes first, so the App knows which side is meant when the hover begins.
        // Drag positions are already relative to this window.
        send(msg::PointerMoved{static_cast<float>(event->position().x()), static_cast<float>(event->position().y())});
        send(msg::FilesHovered{});
    }
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
    if (!event->mimeData()->hasUrls()) return;
    event->acceptProposedAction();
    send(msg::PointerMoved{static_cast<float>(event->position().x()), static_cast<float>(event->position().y())});
}

void MainWindow::dragLeaveEvent(QDragLeaveEvent*) { send(msg::FilesHoverLeft{}); }

void MainWindow::dropEvent(QDropEvent* event) {
    std::vector<std::string> paths;
    // URLs that are not local files are skipped, so the list can be empty. encodeName turns Qt's
    // text into the file system's byte form, which the App's path strings use.
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) paths.push_back(QFile::encodeName(url.toLocalFile()).toStdString());
    event->acceptProposedAction();
    // FilesDropped carries no position, so the place of the drop has to be sent before it.
    send(msg::PointerMoved{static_cast<float>(event->position().x()), static_cast<float>(event->position().y())});
    send(msg::FilesDropped{std::move(paths)});
}

}  // namespace zorvik::ui
