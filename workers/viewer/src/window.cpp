/*
 * Turns one ViewerState into a window and turns what the user does there into ViewerMessages.
 * Buttons, line edits, timers and an application-wide key filter call send(), which hands the
 * message to the runtime; the runtime holds callbacks that apply it to state_ with viewer_update,
 * carry out window operations, read the clipboard and call render(). Drawing goes one way, from
 * state_ to the widgets, and render() changes the state in just one place, where it uses up a
 * pending image scroll. The constructor must make every widget before the runtime and the first
 * render(), since both reach them.
 */
#include "window.hpp"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace zorvik::viewer {

namespace {

// Takes the length from the view, so the text need not end in a zero byte. Bytes that are not
// valid UTF-8 come out as replacement characters, so such a string does not survive a round trip
// through utf8().
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string utf8(const QString& s) { return s.toUtf8().toStdString(); }

QFont sized(const QFont& base, int px) {
    QFont f = base;
    f.setPixelSize(px);
    return f;
}

// Builds the help page from help_table, scanning the whole table once per section, so rows keep
// their table order within a section. The page is returned without a parent; the stack it is added
// to takes ownership.
QWidget* build_help(const QFont& font) {
    auto* column = new QWidget;
    auto* v = new QVBoxLayout(column);
    v->setSpacing(6);
    v->setContentsMargins(4, 4, 16, 4);
    auto* title = new QLabel(QStringLiteral("Keyboard shortcuts"));
    title->setFont(sized(font, 16));
    v->addWidget(title);
    auto* hint = new QLabel(QStringLiteral("Press F1 again or Esc to dismiss."));
    hint->setFont(sized(font, 11));
    v->addWidget(hint);
    for (auto section : help_sections()) {
        auto* name = new QLabel(qs(section));
        name->setFont(sized(font, 13));
        v->addWidget(name);
        for (const auto& row : help_table) {
            if (row.section != section) continue;
            auto* line = new QWidget;
            auto* h = new QHBoxLayout(line);
            h->setContentsMargins(0, 0, 0, 0);
            h->setSpacing(8);
            auto* keys = new QLabel(qs(row.keys));
            keys->setFont(sized(font, 12));
            // Every row has a layout of its own, so only this shared fixed width lines up the
            // action texts in one column.
            keys->setFixedWidth(220);
            auto* action = new QLabel(qs(row.action));
            action->setFont(sized(font, 12));
            h->addWidget(keys);
            h->addWidget(action, 1);
            v->addWidget(line);
        }
    }
    // Takes up the spare height, so the rows stay packed at the top when the page is taller than
    // its text.
    v->addStretch(1);
    auto* scroll = new QScrollArea;
    // Called after the column has its layout, which QScrollArea needs in order to show it
    // properly. The scroll area then owns the column.
    scroll->setWidget(column);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    return scroll;
}

}  // namespace

// Translates a Qt key press by trying sources in a fixed order: the named keys, the letters A to
// Z, the event's own text, the ASCII key code, and last NamedKey::Other. The first one that fits
// wins, so the result carries either a name or a text.
KeyPress key_press_from_qt(int key, Qt::KeyboardModifiers mods, const QString& text) {
    KeyPress k;
    k.shift = mods & Qt::ShiftModifier;
    k.ctrl = mods & Qt::ControlModifier;
    k.alt = mods & Qt::AltModifier;
    k.logo = mods & Qt::MetaModifier;
    switch (key) {
        case Qt::Key_F1:
            k.named = NamedKey::F1;
            return k;
        case Qt::Key_F3:
            k.named = NamedKey::F3;
            return k;
        case Qt::Key_Escape:
            k.named = NamedKey::Escape;
            return k;
        case Qt::Key_Left:
            k.named = NamedKey::ArrowLeft;
            return k;
        case Qt::Key_Right:
            k.named = NamedKey::ArrowRight;
            return k;
        case Qt::Key_Up:
            k.named = NamedKey::ArrowUp;
            return k;
        case Qt::Key_Down:
            k.named = NamedKey::ArrowDown;
            return k;
        default:
            break;
    }
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        // With Ctrl the event's text is a control character: take the letter
        // from the key, in the case Shift gives it.
        const char c = static_cast<char>('a' + (key - Qt::Key_A));
        // Ctrl+Shift+F gives 'a' + 5 = 'f' (102), then 102 − 32 = 70, which is 'F'. Caps Lock
        // plays no part: without Shift the letter is lower case.
        k.text = std::string(1, k.shift ? static_cast<char>(c - 32) : c);
        return k;
    }
    // For keys other than letters the event's text already reflects the keyboard layout and Shift.
    // Only its first character is tested, but the whole text is kept.
    if (!text.isEmpty() && text.at(0).isPrint()) {
        k.text = utf8(text);
        return k;
    }
    // Reached when the text is empty or a control character, as can happen with Ctrl held. In this
    // range Qt's key codes equal ASCII, so 0x2B becomes "+".
    if (key >= 0x20 && key < 0x7F) {
        k.text = std::string(1, static_cast<char>(key));
        return k;
    }
    k.named = NamedKey::Other;
    return k;
}

// Makes the widgets from top to bottom, then the runtime, then the timers, and draws once at the
// end. Handlers connected on the way call send(), which is sound only because they run on later
// events, when runtime_ exists.
ViewerWindow::ViewerWindow(ViewerState state, bool dark, const QString& font_family)
    : state_(std::move(state)) {
    QFont mono(font_family);
    auto* root = new QVBoxLayout(this);
    root->setSpacing(6);
    root->setContentsMargins(8, 8, 8, 8);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    title_ = new QLabel;
    title_->setFont(sized(font(), 13));
    header->addWidget(title_);
    header->addStretch(1);
    image_button_ = new QPushButton(QStringLiteral("Image"));
    text_button_ = new QPushButton(QStringLiteral("Text"));
    hex_button_ = new QPushButton(QStringLiteral("Hex"));
    for (auto* b : {image_button_, text_button_, hex_button_}) {
        // A click on a mode button leaves the keyboard focus where it was, for example in the find
        // input.
        b->setFocusPolicy(Qt::NoFocus);
        header->addWidget(b);
    }
    connect(image_button_, &QPushButton::clicked, this, [this] { send(vmsg::SetMode{ViewMode::Image}); });
    connect(text_button_, &QPushButton::clicked, this, [this] { send(vmsg::SetMode{ViewMode::Text}); });
    connect(hex_button_, &QPushButton::clicked, this, [this] { send(vmsg::SetMode{ViewMode::Hex}); });
    root->addLayout(header);

    label_ = new QLabel;
    label_->setFont(sized(font(), 10));
    root->addWidget(label_);
    banner_ = new QLabel(QString::fromUtf8(kTruncatedText));
    banner_->setWordWrap(true);
    banner_->setStyleSheet(QStringLiteral("color: #e0a040;"));
    banner_->hide();
    root->addWidget(banner_);
    render_error_ = new QLabel;
    render_error_->setFont(sized(font(), 13));
    render_error_->setWordWrap(true);
    render_error_->setStyleSheet(QStringLiteral("color: #e05050;"));
    render_error_->hide();
    root->addWidget(render_error_);

    body_ = new QStackedWidget;
    help_page_ = build_help(mono);
    message_ = new QLabel;
    message_->setFont(sized(font(), 13));
    message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    message_->setWordWrap(true);
    text_ = new widget_ext::VirtualText;
    text_->set_text_font(mono);
    text_->set_dark(dark);
    text_->set_copy_handler([this](std::string t) { send(vmsg::CopyText{std::move(t)}); });
    hex_ = new widget_ext::VirtualHex;
    hex_->set_text_font(mono);
    hex_->set_dark(dark);
    hex_->set_copy_handler([this](std::string t) { send(vmsg::CopyHex{std::move(t)}); });
    // The order of the pages carries no meaning: render() picks a page by its pointer, not its
    // index.
    body_->addWidget(help_page_);
    body_->addWidget(message_);
    body_->addWidget(text_);
    body_->addWidget(hex_);
    image_ = new ImageView([this](ViewerMessage m) { send(std::move(m)); });
    body_->addWidget(image_);
    // The body alone has a stretch factor, so it takes the height left over by the other rows.
    root->addWidget(body_, 1);

    find_row_ = new QWidget;
    auto* find = new QHBoxLayout(find_row_);
    find->setContentsMargins(0, 0, 0, 0);
    find->setSpacing(4);
    find_ = new QLineEdit;
    find_->setFont(sized(font(), 14));
    auto* prev = new QPushButton(QStringLiteral("◀"));
    prev->setFlat(true);
    auto* next = new QPushButton(QStringLiteral("▶"));
    next->setDefault(true);
    counter_ = new QLabel;
    counter_->setFont(sized(font(), 11));
    find->addWidget(find_, 1);
    find->addWidget(prev);
    find->addWidget(next);
    find->addWidget(counter_);
    // textEdited fires for the user's edits but not for setText(), so when render() writes the
    // query back into the input, no new QueryChanged follows.
    connect(find_, &QLineEdit::textEdited, this, [this](const QString& t) { send(vmsg::QueryChanged{utf8(t)}); });
    connect(find_, &QLineEdit::returnPressed, this, [this] { send(vmsg::NextMatch{}); });
    connect(prev, &QPushButton::clicked, this, [this] { send(vmsg::PrevMatch{}); });
    connect(next, &QPushButton::clicked, this, [this] { send(vmsg::NextMatch{}); });
    root->addWidget(find_row_);

    goto_row_ = new QWidget;
    auto* go = new QHBoxLayout(goto_row_);
    go->setContentsMargins(0, 0, 0, 0);
    go->setSpacing(4);
    auto* line = new QLabel(QStringLiteral("Line:"));
    line->setFont(sized(font(), 12));
    goto_ = new QLineEdit;
    goto_->setPlaceholderText(QStringLiteral("line number…"));
    goto_->setFont(sized(font(), 14));
    goto_->setFixedWidth(110);
    auto* go_button = new QPushButton(QStringLiteral("Go"));
    go_button->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("✕"));
    go->addWidget(line);
    go->addWidget(goto_);
    go->addWidget(go_button);
    go->addWidget(cancel);
    go->addStretch(1);
    connect(goto_, &QLineEdit::textEdited, this, [this](const QString& t) { send(vmsg::GotoChanged{utf8(t)}); });
    connect(goto_, &QLineEdit::returnPressed, this, [this] { send(vmsg::GotoSubmit{}); });
    connect(go_button, &QPushButton::clicked, this, [this] { send(vmsg::GotoSubmit{}); });
    connect(cancel, &QPushButton::clicked, this, [this] { send(vmsg::GotoCancel{}); });
    root->addWidget(goto_row_);

    resize(1024, 768);
    // An explicit minimum overrides the one the layout would work out from its contents, so the
    // window can be made smaller than they ask for.
    setMinimumSize(1, 1);
    // A filter on the application sees key presses before the widget they are meant for, whichever
    // widget has the focus. It also sees those of other windows, which eventFilter() sorts out.
    qApp->installEventFilter(this);

    // The first callback is where state_ is changed by messages; the task it returns goes back to
    // the runtime. The callbacks hold `this` and touch the widgets, so the runtime comes after
    // them.
    runtime_ = std::make_unique<runtime::QtRuntime<ViewerMessage>>(
        this, [this](ViewerMessage m) { return viewer_update(state_, std::move(m)); },
        [this](const runtime::WindowOp& op) { window_op(op); },
        [] { return std::optional<std::string>(utf8(QApplication::clipboard()->text())); }, [this] { render(); });

    // Looks four times a second. Once state_.truncated is set, the message is not sent again.
    truncation_poll_.setInterval(250);
    connect(&truncation_poll_, &QTimer::timeout, this, [this] {
        if (source_truncated() && !state_.truncated) send(vmsg::SourceTruncated{});
    });
    truncation_poll_.start();
    // Each timeout asks for one frame forward. The timer is not started here: render() starts it,
    // with the period of the frame shown.
    connect(&animation_, &QTimer::timeout, this, [this] { send(vmsg::StepFrame{1}); });
    render();
}

// Dropping state_ releases only this window's share of the line index, so a build still running on
// another thread is told to stop.
ViewerWindow::~ViewerWindow() {
    qApp->removeEventFilter(this);
    if (state_.lines) state_.lines->cancel();
}

void ViewerWindow::send(ViewerMessage message) { runtime_->send(std::move(message)); }
void ViewerWindow::submit(ViewerTask task) { runtime_->submit(std::move(task)); }

QPushButton* ViewerWindow::mode_button(ViewMode mode) const {
    return mode == ViewMode::Text ? text_button_ : mode == ViewMode::Hex ? hex_button_ : image_button_;
}

// A stopped QTimer still reports its last interval, so whether it runs is checked first.
std::optional<int> ViewerWindow::animation_interval() const {
    if (!animation_.isActive()) return std::nullopt;
    return animation_.interval();
}

bool ViewerWindow::help_shown() const { return body_->currentWidget() == help_page_; }

// Carries out what a task asks of the window. A FocusInput with an id other than the two inputs'
// does nothing.
void ViewerWindow::window_op(const runtime::WindowOp& op) {
    switch (op.kind) {
        case runtime::WindowOpKind::FocusInput:
            if (op.text == kFindInputId) {
                find_->setFocus();
                // With the old query selected, typing replaces it.
                find_->selectAll();
            } else if (op.text == kGotoInputId) {
                // The go-to-line row is made visible only by render(), from goto_input, so the
                // state is drawn before its input is given the focus.
                render();
                goto_->setFocus();
            }
            break;
        case runtime::WindowOpKind::WriteClipboard:
            QApplication::clipboard()->setText(QString::fromStdString(op.text));
            break;
        case runtime::WindowOpKind::RaiseWindow:
            raise();
            activateWindow();
            break;
        case runtime::WindowOpKind::Exit:
            // Must come before close(), which runs closeEvent() at once: without the flag that
            // would refuse the request and send Escape instead.
            closing_ = true;
            close();
            QApplication::quit();
            break;
    }
}

// Copies the whole state into the widgets, so it may be called again at any time. The order of the
// body's branches is a ranking: help covers everything, then loading, then an error with no file
// bytes, and only then the mode decides.
void ViewerWindow::render() {
    const ViewerState& s = state_;
    title_->setText(qs(s.title));
    setWindowTitle(qs(s.title));
    label_->setVisible(s.label.has_value());
    if (s.label) label_->setText(qs(*s.label));
    banner_->setVisible(s.truncated);
    image_button_->setVisible(s.image != nullptr);
    text_button_->setVisible(s.text_like);
    auto style = [](QPushButton* b, bool on) {
        b->setDefault(on);
        QFont f = b->font();
        f.setBold(on);
        b->setFont(f);
    };
    style(image_button_, s.mode == ViewMode::Image);
    style(text_button_, s.mode == ViewMode::Text);
    style(hex_button_, s.mode == ViewMode::Hex);

    // Becomes true only when the text or hex view itself is shown; the find bar depends on it
    // below.
    bool views = false;
    if (s.help_visible) {
        body_->setCurrentWidget(help_page_);
    } else if (s.loading) {
        message_->setText(QStringLiteral("Loading…"));
        body_->setCurrentWidget(message_);
    } else if (const std::string* err = s.error(); err && !s.file_bytes) {
        // With file bytes at hand this branch is passed over: the mode can still show them, and
        // the error goes into the line above the body.
        message_->setText(QStringLiteral("Error: ") + qs(*err));
        body_->setCurrentWidget(message_);
    } else if (s.mode == ViewMode::Text && s.viewed_bytes()) {
        text_->set_text(s.lines);
        text_->set_matches(s.search.text_matches, s.search.current);
        text_->set_scroll_target(s.text_scroll_target);
        body_->setCurrentWidget(text_);
        views = true;
    } else if (s.mode == ViewMode::Hex && s.hex_bytes()) {
        const Bytes& b = *s.hex_bytes();
        hex_->set_bytes(b->bytes(), b.get());
        hex_->set_matches(s.search.byte_matches, s.search.current);
        hex_->set_scroll_target(s.hex_scroll_target);
        body_->setCurrentWidget(hex_);
        views = true;
    } else if (s.mode == ViewMode::Image && s.image && !s.error()) {
        if (s.frame_handles.empty()) {
            message_->setText(QStringLiteral("No image handle"));
            body_->setCurrentWidget(message_);
        } else {
            body_->setCurrentWidget(image_);
            image_->show_state(s);
        }
    } else {
        // Reached when the mode has nothing to show, such as Image mode without a picture.
        message_->setText(s.error() ? QStringLiteral("Error: ") + qs(*s.error()) : QStringLiteral("No image data"));
        body_->setCurrentWidget(message_);
    }
    // A renderer that failed: its text above the file's own bytes.
    const bool render_failed = s.error() && s.file_bytes && !s.loading;
    render_error_->setVisible(render_failed);
    if (render_failed) render_error_->setText(QStringLiteral("Error: ") + qs(*s.error()));
    if (state_.image_scroll) {
        // Applied after show_state(), so it acts on the picture as just updated. The request is
        // dropped even when another page is shown, so an old scroll does not jump the picture
        // later.
        if (body_->currentWidget() == image_) image_->apply_scroll(*state_.image_scroll);
        state_.image_scroll.reset();
    }
    // The animation timer follows the frame shown; an unchanged period keeps
    // the running timer.
    std::optional<std::chrono::milliseconds> period;
    if (s.mode == ViewMode::Image && s.image) period = animation_period(*s.image, s.frame_handles, s.frame_index);
    if (!period) {
        animation_.stop();
    } else if (!animation_.isActive() || animation_.interval() != static_cast<int>(period->count())) {
        // Starting a running timer begins its wait anew. If every render did so, a 100 ms frame
        // would never end while renders came 40 ms apart, as they might during a pan.
        animation_.start(static_cast<int>(period->count()));
    }
    // The find bar belongs to the text and hex bodies; the go-to-line row
    // to the text body.
    const bool find_visible =
        views || (s.help_visible && !s.loading && s.viewed_bytes() && s.mode != ViewMode::Image);
    // Help opened over a text or hex body keeps the bar in place, although `views` is false then.
    find_row_->setVisible(find_visible);
    find_->setPlaceholderText(s.mode == ViewMode::Hex ? QStringLiteral("find hex bytes (e.g. 4f 4b)…")
                                                      : QStringLiteral("find…"));
    // Written only when it differs, because setText() moves the caret to the end and drops the
    // selection, which would disturb someone typing in the middle of the query. The go-to-line
    // input below follows the same rule.
    if (utf8(find_->text()) != s.search.query) find_->setText(qs(s.search.query));
    counter_->setText(qs(counter_text(s)));
    const bool goto_visible = s.goto_input.has_value() && s.mode == ViewMode::Text && find_visible;
    goto_row_->setVisible(goto_visible);
    if (s.goto_input && utf8(goto_->text()) != *s.goto_input) goto_->setText(qs(*s.goto_input));
}

// Decides who gets a key press, in this order: a focused input that uses the key, a shortcut, then
// a scrolling key pressed in an input. Returning true ends the event here; false lets it go on to
// its target.
bool ViewerWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    auto* w = qobject_cast<QWidget*>(watched);
    // Qt also passes key events through its window objects, which are not widgets; the cast skips
    // those, so a press is judged at the widget. Keys of other windows are left alone too.
    if (!w || w->window() != this) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const KeyPress k = key_press_from_qt(key->key(), key->modifiers(), key->text());
    // The caret keys and typed characters belong to a focused input.
    if (qobject_cast<QLineEdit*>(w) && text_input_uses(k)) return false;
    if (auto m = key_event_message(k)) {
        send(std::move(*m));
        // Used up here, so it does not travel to the parents (and through
        // this filter again, once per parent).
        event->accept();
        return true;
    }
    // Scrolling keys move the view even while an input has the focus.
    if (qobject_cast<QLineEdit*>(w)) {
        const int code = key->key();
        if (code == Qt::Key_Up || code == Qt::Key_Down || code == Qt::Key_PageUp || code == Qt::Key_PageDown) {
            // The view's answer becomes the filter's: if it does not use the key, the input still
            // receives it. Up and Down get here only when key_event_message() gave no message for
            // them.
            if (body_->currentWidget() == text_) return text_->handle_key(code, key->modifiers(), key->text());
            if (body_->currentWidget() == hex_) return hex_->handle_key(code, key->modifiers(), key->text());
        }
    }
    return false;
}

// Refuses the close and sends Escape unless closing_ is set. The window goes away when an Exit
// operation sets the flag and calls close(), which comes back here and is accepted.
void ViewerWindow::closeEvent(QCloseEvent* event) {
    if (closing_) return event->accept();
    // A close request behaves like Esc: help first, then the go-to-line bar.
    event->ignore();
    send(vmsg::Escape{});
}

}  // namespace zorvik::viewer
