// The search dialog: masks, the content options, the state of the search,
// the hits in the virtual row list (only the rows in view are built, so a
// million hits cost what ten do), the failure line and the buttons. It is
// built once and updated in place as hits arrive.
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"
#include "ui/display_text.hpp"
#include "zorvik/widget_ext/virtual_row_list.hpp"

namespace zorvik::ui::dialogs {

namespace {

using app::SearchStatus;
using widget_ext::VirtualRowList;

// Builds the search dialog once and from then on changes it in place. build() creates each widget
// that can appear and connects it to search messages; update() fills in the texts and hides what
// does not fit the current state. The hits are not passed to the list: its row builder reads them
// from the open dialog in the App when a row is needed, and update() tells it how many there are.
// Widgets are matched between the two functions by object name, so a name must be changed in both.
QLineEdit* line_input(const QString& name, const std::string& placeholder, int px = 0) {
    auto* in = new QLineEdit;
    in->setObjectName(name);
    in->setPlaceholderText(qs(i18n::tr(placeholder)));
    in->setStyleSheet(QStringLiteral("QLineEdit{padding:6px;}"));
    if (px) {
        QFont f = in->font();
        f.setPixelSize(px);
        in->setFont(f);
    }
    return in;
}

// The box takes no focus, so clicking an option leaves the caret in the mask or query field.
QCheckBox* check(const QString& name, const std::string& key) {
    auto* c = new QCheckBox(button_text(qs(i18n::tr(key))));
    c->setObjectName(name);
    c->setFocusPolicy(Qt::NoFocus);
    return c;
}

// Accepts null, so the result of findChild() can be passed straight in. The comparison matters
// while hits arrive: each update passes through here, and setText() on unchanged text would still
// move the caret to the end and clear the undo history.
void set_text(QLineEdit* in, const std::string& value) {
    if (!in) return;
    const QString t = QString::fromStdString(value);
    if (in->text() != t) {
        const QSignalBlocker block(in);
        in->setText(t);
    }
}

// Compares first and blocks signals, because setChecked() emits toggled and would otherwise echo
// the state back as a user action.
void set_checked(QCheckBox* c, bool on) {
    if (c && c->isChecked() != on) {
        const QSignalBlocker block(c);
        c->setChecked(on);
    }
}

std::string count_text(std::size_t n) { return std::to_string(n); }

// The count comes from the hits held now, so the running text grows with each update. Idle needs
// no count, and Error shows the message in its place.
std::string search_status_text(const app::dialog::Search& v) {
    const std::string n = count_text(v.hits.size());
    switch (v.status) {
        case SearchStatus::Idle: return i18n::tr("search-status-idle");
        case SearchStatus::Running: return i18n::tr_args("search-status-running", {{"count", n}});
        case SearchStatus::Done: return i18n::tr_args("search-status-done", {{"count", n}});
        case SearchStatus::Cancelled: return i18n::tr_args("search-status-cancelled", {{"count", n}});
        case SearchStatus::Error: return i18n::tr_args("search-status-error", {{"error", v.error}});
    }
    // Reached just for a value outside the listed states; each of those returns above.
    return {};
}

}  // namespace

// Everything changes in place; the page is built once per opening.
std::string shape(const app::dialog::Search&) { return "search"; }

void build(const app::dialog::Search&, ViewBuild& b) {
    SendInner send = b.send;
    // Each slot below keeps its own copy of msg and the sender inside it, so none refers back to
    // b.
    auto msg = [send](app::SearchMsg m) { send(app::inner::Search{std::move(m)}); };
    b.col->setSpacing(10);
    add_title(b, i18n::tr("search-title"), 18);
    // Has no text yet because build() ignores the Search value; update() writes the folder being
    // searched.
    auto* under = text(QString(), 12, false, false);
    under->setObjectName(QStringLiteral("search-under"));
    under->setStyleSheet(QStringLiteral("color: rgba(140,140,153,255);"));
    b.col->addWidget(under);

    auto* mask = line_input(dialog_input_name(), "search-mask-placeholder");
    QObject::connect(mask, &QLineEdit::textEdited, mask,
                     [msg](const QString& t) { msg(app::search::MaskEdited{t.toStdString()}); });
    // Return starts a search from the mask, the exclude field and the query alike, with the same
    // message as the Search button.
    QObject::connect(mask, &QLineEdit::returnPressed, mask, [msg] { msg(app::search::Start{}); });
    b.col->addWidget(mask);
    b.parts.input = mask;

    auto* exclude = line_input(QStringLiteral("search-exclude"), "search-exclude-placeholder");
    QObject::connect(exclude, &QLineEdit::textEdited, exclude,
                     [msg](const QString& t) { msg(app::search::ExcludeEdited{t.toStdString()}); });
    QObject::connect(exclude, &QLineEdit::returnPressed, exclude, [msg] { msg(app::search::Start{}); });
    b.col->addWidget(exclude);

    auto* content = check(QStringLiteral("search-find-content"), "search-find-content");
    QObject::connect(content, &QCheckBox::toggled, content,
                     [msg](bool on) { msg(app::search::ContentToggled{on}); });
    b.col->addWidget(content);

    // The query, the modes and the flags share one parent, so a single setVisible() in update()
    // shows or hides the whole content part.
    auto* section = new QWidget;
    section->setObjectName(QStringLiteral("search-content"));
    auto* sl = new QVBoxLayout(section);
    sl->setContentsMargins(0, 0, 0, 0);
    sl->setSpacing(6);
    auto* query = line_input(QStringLiteral("search-query"), "search-query-placeholder", 12);
    QObject::connect(query, &QLineEdit::textEdited, query,
                     [msg](const QString& t) { msg(app::search::QueryEdited{t.toStdString()}); });
    QObject::connect(query, &QLineEdit::returnPressed, query, [msg] { msg(app::search::Start{}); });
    sl->addWidget(query);
    auto* modes = new QWidget;
    auto* ml = new QHBoxLayout(modes);
    ml->setContentsMargins(0, 0, 0, 0);
    ml->setSpacing(6);
    // The position is the mode number: it is sent in ModeChosen, compared with v.mode in update(),
    // and 2 is taken as hex there. Reordering the keys would change what the buttons select.
    const char* mode_keys[] = {"search-mode-literal", "search-mode-regex", "search-mode-hex"};
    for (std::uint8_t i = 0; i < 3; ++i) {
        // Built unmarked, since the mode may change while the dialog is open; update() marks the
        // current one.
        auto* mb =
            named_button(qs(i18n::tr(mode_keys[i])), QStringLiteral("search-mode-%1").arg(i), ButtonKind::Standard, 11);
        QObject::connect(mb, &QPushButton::clicked, mb, [msg, i] { msg(app::search::ModeChosen{i}); });
        ml->addWidget(mb);
    }
    ml->addStretch(1);
    sl->addWidget(modes);
    auto* flags = new QWidget;
    auto* fl = new QHBoxLayout(flags);
    fl->setContentsMargins(0, 0, 0, 0);
    fl->setSpacing(16);
    auto* cs = check(QStringLiteral("search-case"), "search-case");
    QObject::connect(cs, &QCheckBox::toggled, cs, [msg](bool on) { msg(app::search::CaseToggled{on}); });
    auto* ww = check(QStringLiteral("search-word"), "search-word");
    QObject::connect(ww, &QCheckBox::toggled, ww, [msg](bool on) { msg(app::search::WholeWordToggled{on}); });
    auto* neg = check(QStringLiteral("search-negative"), "search-negative");
    QObject::connect(neg, &QCheckBox::toggled, neg, [msg](bool on) { msg(app::search::NegativeToggled{on}); });
    fl->addWidget(cs);
    fl->addWidget(ww);
    fl->addWidget(neg);
    fl->addStretch(1);
    sl->addWidget(flags);
    b.col->addWidget(section);

    auto* status = text(QString(), 12, false, true);
    status->setObjectName(QStringLiteral("search-status"));
    b.col->addWidget(status);

    // The 19 passed here is sent again in ListScrolled below, so the two have to be changed
    // together.
    auto* list = add_row_list(b, QStringLiteral("search-hits"), 19, 13);
    // The rows read the hits of the open dialog itself: nothing is copied
    // per hit, and a row is built only while it is in view.
    const app::App* app = &b.app;
    // Runs long after build(), so it captures a pointer to the App and not the Search value, which
    // may have been replaced by then. The App has to outlive the list.
    list->set_row_builder([app](std::uint64_t row, const QColor&, const QColor&) {
        std::vector<widget_ext::Cell> cells;
        // By the time a row is asked for, the dialog may be closed or be of another kind. get_if()
        // then gives null, and the row comes out without cells.
        const auto* d = app->dialog ? std::get_if<app::dialog::Search>(&*app->dialog) : nullptr;
        // A row past the end also gets no cells. That covers a list that still has its old row
        // count after the hits have shrunk.
        if (d && row < d->hits.size()) cells.push_back(widget_ext::Cell::portion_cell(lossy(d->hits[row]), 1));
        return cells;
    });
    // A click just reports the row. The marked row changes when the selection comes back through
    // follow_rows() in update().
    list->on_click = [msg](std::uint64_t row) { msg(app::search::Select{row}); };
    list->on_double_click = [msg](std::uint64_t row, QPointF) { msg(app::search::GoTo{row}); };
    list->on_scroll = [msg](float offset, float viewport) { msg(app::search::ListScrolled{offset, viewport, 19}); };

    // The row is created even when nothing has failed, because build() does not run again when the
    // first failure turns up.
    auto* failures = new QWidget;
    failures->setObjectName(QStringLiteral("search-failure-row"));
    auto* frl = new QHBoxLayout(failures);
    frl->setContentsMargins(0, 0, 0, 0);
    frl->setSpacing(8);
    auto* flabel = text(QString(), 11, false, false);
    flabel->setObjectName(QStringLiteral("search-failures"));
    flabel->setStyleSheet(QStringLiteral("color: rgba(235,140,51,255);"));
    frl->addWidget(flabel);
    frl->addStretch(1);
    auto* view_log = named_button(qs(i18n::tr("search-view-log")), QStringLiteral("search-view-log"),
                                  ButtonKind::Standard, 11, 2, 8);
    QObject::connect(view_log, &QPushButton::clicked, view_log, [msg] { msg(app::search::ViewLog{}); });
    frl->addWidget(view_log);
    b.col->addWidget(failures);

    auto* rl = add_button_row(b);
    // One entry per button: key is the translation key, name is the object name update() looks
    // for, and press is the message sent on a click.
    struct Button {
        const char* key;
        const char* name;
        ButtonKind kind;
        app::SearchMsg press;
    };
    // All six are built, in the order they stand in the row, and update() picks the ones to show.
    // Stop and Search are not visible together.
    const Button buttons[] = {
        {"search-stop", "search-stop", ButtonKind::Standard, app::search::Stop{}},
        {"button-close", "search-close", ButtonKind::Standard, app::search::Close{}},
        {"search-preview", "search-preview", ButtonKind::Standard, app::search::Preview{}},
        {"search-edit", "search-edit", ButtonKind::Standard, app::search::Edit{}},
        {"search-show-in-panel", "search-show-in-panel", ButtonKind::Standard, app::search::ShowInPanel{}},
        {"search-search", "search-search", ButtonKind::Suggested, app::search::Start{}},
    };
    for (const auto& bt : buttons) {
        auto* pb = named_button(qs(i18n::tr(bt.key)), QString::fromLatin1(bt.name), bt.kind);
        // The message is copied into the slot because the table is gone once build() returns. Each
        // click passes on a copy of it, so the button can be pressed again.
        QObject::connect(pb, &QPushButton::clicked, pb, [msg, press = bt.press] { msg(press); });
        rl->addWidget(pb);
    }
}

// Runs for each change of the search, including new hits, so its cost must not grow with their
// number. It touches a fixed set of widgets and passes the list a count, not the hits.
void update(const app::dialog::Search& v, ViewParts& p) {
    set_input(p, v.mask);
    if (!p.content) return;
    QWidget* c = p.content;
    auto child = [c](const char* name) { return c->findChild<QWidget*>(QString::fromLatin1(name)); };
    if (auto* under = c->findChild<QLabel*>(QStringLiteral("search-under"))) {
        const QString t = qs(i18n::tr_args("search-under", {{"path", base::display_lossy(v.root)}}));
        if (under->text() != t) under->setText(t);
    }
    set_text(c->findChild<QLineEdit*>(QStringLiteral("search-exclude")), v.exclude);
    set_text(c->findChild<QLineEdit*>(QStringLiteral("search-query")), v.query);
    set_checked(c->findChild<QCheckBox*>(QStringLiteral("search-find-content")), v.find_content);
    if (auto* section = child("search-content")) section->setVisible(v.find_content);
    for (std::uint8_t i = 0; i < 3; ++i)
        if (auto* mb = c->findChild<QPushButton*>(QStringLiteral("search-mode-%1").arg(i)))
            if (button_kind(mb) != (v.mode == i ? ButtonKind::Suggested : ButtonKind::Standard))
                set_button_kind(mb, v.mode == i ? ButtonKind::Suggested : ButtonKind::Standard);
    // Letter case and word bounds do not apply to hex bytes, so both boxes are disabled in that
    // mode. Their checks still follow the state and are there again when another mode is chosen.
    const bool hex = v.mode == 2;
    if (auto* cs = c->findChild<QCheckBox*>(QStringLiteral("search-case"))) {
        set_checked(cs, v.case_sensitive);
        cs->setEnabled(!hex);
    }
    if (auto* ww = c->findChild<QCheckBox*>(QStringLiteral("search-word"))) {
        set_checked(ww, v.whole_word);
        ww->setEnabled(!hex);
    }
    set_checked(c->findChild<QCheckBox*>(QStringLiteral("search-negative")), v.negative);

    if (auto* status = c->findChild<QLabel*>(QStringLiteral("search-status"))) {
        const QString t = qs(search_status_text(v));
        if (status->text() != t) status->setText(t);
        // The empty style is needed to take the red away again when a new search follows a failed
        // one.
        status->setStyleSheet(v.status == SearchStatus::Error ? QStringLiteral("color: rgba(230,77,77,255);")
                                                              : QString());
    }
    // The list gets the number of rows, the selection and the scroll request; the text of a row is
    // fetched by the row builder.
    if (auto* list = c->findChild<VirtualRowList*>(QStringLiteral("search-hits")))
        follow_rows(list, v.hits.size(), v.selection, v.scroll_request, v.scroll_request_id);
    // Failures and checkpoints are counted as one number for the user: 3 and 1 give 4.
    const std::size_t failed = v.failures.size() + v.checkpoints.size();
    // The row holds the button for the log, so it also needs a log path; failures without one
    // leave it hidden.
    if (auto* row = child("search-failure-row")) row->setVisible(failed > 0 && v.log_path.has_value());
    if (auto* fl = c->findChild<QLabel*>(QStringLiteral("search-failures"))) {
        const QString t = qs(i18n::tr_args("search-failures", {{"count", count_text(failed)}}));
        if (fl->text() != t) fl->setText(t);
    }
    // These two flags decide the button row. With 12 hits and the search running, just Stop shows;
    // once it ends, Close, Preview, Edit, Show in panel and Search take its place. With no hits,
    // Close and Search remain.
    const bool running = v.status == SearchStatus::Running;
    const bool any = !v.hits.empty();
    if (auto* w = child("search-stop")) w->setVisible(running);
    if (auto* w = child("search-close")) w->setVisible(!running);
    for (const char* name : {"search-preview", "search-edit", "search-show-in-panel"})
        if (auto* w = child(name)) w->setVisible(!running && any);
    if (auto* w = child("search-search")) w->setVisible(!running);
}

}  // namespace zorvik::ui::dialogs
