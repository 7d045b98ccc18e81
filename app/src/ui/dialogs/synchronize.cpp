// The synchronize dialog: the two comparison modes, the rows of both folders
// in the virtual row list (left file, direction, right file; a click cycles
// the direction), the number of files to copy and Cancel / Synchronize. The
// rows read the open dialog itself, so only the rows in view are built.
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"
#include "zorvik/widget_ext/virtual_row_list.hpp"

namespace zorvik::ui::dialogs {

namespace {

using compare::CompareMode;
using compare::SyncDirection;

constexpr float kRowHeight = 19;
const QColor kSkipped = QColor::fromRgbF(0.55f, 0.55f, 0.55f, 1.0f);

// A file missing on one side becomes a dash. arg() runs on the suffix alone before the two are
// joined, so a "%1" inside a file name stays as it is; 1200 bytes of "a.txt" read "a.txt  (1200
// B)".
QString side_text(const std::optional<compare::SyncEntry>& e) {
    if (!e) return QStringLiteral("—");
    return lossy(e->name) + QStringLiteral("  (%1 B)").arg(e->size);
}

QString glyph(SyncDirection d) {
    switch (d) {
        case SyncDirection::ToRight:
            return QStringLiteral("→");
        case SyncDirection::ToLeft:
            return QStringLiteral("←");
        case SyncDirection::Skip:
            break;
    }
    // Skip ends up here, and so would a value outside the enum, so there is a glyph to return in
    // each case.
    return QStringLiteral("·");
}

// Null when no dialog is open or the open one is of another kind. The pointer leads into the App's
// own state, so it is fetched again for each row and not kept.
const app::dialog::Synchronize* open_dialog(const app::App* app) {
    return app->dialog ? std::get_if<app::dialog::Synchronize>(&*app->dialog) : nullptr;
}

}  // namespace

// Everything changes in place; the page is built once per opening.
std::string shape(const app::dialog::Synchronize&) { return "synchronize"; }

// The dialog's values are not read here. The mode buttons start as Standard and the count label is
// empty; the highlight, the number of rows and the count are left to update().
void build(const app::dialog::Synchronize&, ViewBuild& b) {
    // The handlers run long after build() has returned, so they hold a copy of the sender and not
    // a reference to b.
    SendInner send = b.send;
    auto msg = [send](app::SyncMsg m) { send(app::inner::Synchronize{m}); };
    b.col->setSpacing(8);
    add_title(b, i18n::tr("sync-title"), 18);

    auto* modes = new QWidget;
    auto* ml = new QHBoxLayout(modes);
    ml->setContentsMargins(0, 0, 0, 0);
    ml->setSpacing(6);
    ml->addWidget(text(qs(i18n::tr("sync-compare-by")), 11, false, false));
    const std::pair<const char*, CompareMode> mode_buttons[] = {
        {"sync-mode-namesize", CompareMode::NameSize},
        {"sync-mode-namesizetime", CompareMode::NameSizeTime},
    };
    for (const auto& [key, mode] : mode_buttons) {
        // The translation key doubles as the object name, and update() finds the button by it.
        // Renaming a key here means renaming it there too.
        auto* mb = named_button(qs(i18n::tr(key)), QString::fromLatin1(key), ButtonKind::Standard, 11, 2, 8);
        QObject::connect(mb, &QPushButton::clicked, mb,
                         [msg, m = mode] { msg(app::sync_msg::ModeChosen{std::to_underlying(m)}); });
        ml->addWidget(mb);
    }
    ml->addStretch(1);
    b.col->addWidget(modes);

    auto* hint = text(qs(i18n::tr("sync-hint")), 10, false, false);
    hint->setStyleSheet(QStringLiteral("color: rgba(153,153,153,255);"));
    b.col->addWidget(hint);

    auto* list = add_row_list(b, QStringLiteral("sync-rows"), kRowHeight, 11);
    // The row builder keeps this address for as long as the list lives, so the App has to outlive
    // the list.
    const app::App* app = &b.app;
    list->set_row_builder([app](std::uint64_t row, const QColor&, const QColor&) {
        std::vector<widget_ext::Cell> cells;
        const auto* d = open_dialog(app);
        // With the dialog gone, or fewer rows in it than the list asks for, the row comes out
        // without cells and nothing is read past the end.
        if (!d || row >= d->rows.size()) return cells;
        const compare::CompareRow& r = d->rows[row];
        auto middle = widget_ext::Cell::fixed_cell(glyph(r.direction), 28);
        middle.centred = true;
        cells.push_back(widget_ext::Cell::portion_cell(side_text(r.left), 1));
        cells.push_back(std::move(middle));
        cells.push_back(widget_ext::Cell::portion_cell(side_text(r.right), 1));
        // A skipped row is greyed in all three cells, arrow included, which sets it apart from the
        // rows that will be copied.
        if (r.direction == SyncDirection::Skip)
            for (auto& c : cells) {
                c.colour_kind = widget_ext::Cell::Colour::Own;
                c.colour = kSkipped;
            }
        return cells;
    });
    list->on_click = [msg](std::uint64_t row) { msg(app::sync_msg::CycleDirection{row}); };
    // The constant that sizes the list goes out with each scroll message, so the receiver reckons
    // with the row height in use here.
    list->on_scroll = [msg](float offset, float viewport) {
        msg(app::sync_msg::ListScrolled{offset, viewport, kRowHeight});
    };

    auto* count = text(QString(), 11, false, false);
    count->setObjectName(QStringLiteral("sync-count"));
    b.col->addWidget(count);

    auto* rl = add_button_row(b);
    auto* cancel =
        named_button(qs(i18n::tr("button-cancel")), QStringLiteral("sync-cancel"), ButtonKind::Standard, 12, 4, 12);
    QObject::connect(cancel, &QPushButton::clicked, cancel, [msg] { msg(app::sync_msg::Close{}); });
    rl->addWidget(cancel);
    auto* confirm =
        named_button(qs(i18n::tr("sync-confirm")), QStringLiteral("sync-confirm"), ButtonKind::Suggested, 12, 4, 12);
    QObject::connect(confirm, &QPushButton::clicked, confirm, [msg] { msg(app::sync_msg::Confirm{}); });
    rl->addWidget(confirm);
}

// Only the count of rows is handed to the list, as its builder reads the contents from the open
// dialog. Each widget is looked up by name and passed over if it is absent.
void update(const app::dialog::Synchronize& v, ViewParts& p) {
    if (!p.content) return;
    QWidget* c = p.content;
    for (const auto& [key, mode] : {std::pair{"sync-mode-namesize", CompareMode::NameSize},
                                    std::pair{"sync-mode-namesizetime", CompareMode::NameSizeTime}})
        if (auto* mb = c->findChild<QPushButton*>(QString::fromLatin1(key))) {
            const ButtonKind want = v.mode == mode ? ButtonKind::Suggested : ButtonKind::Standard;
            // A button is restyled only when its kind differs, so a pass with an unchanged mode
            // leaves both alone.
            if (button_kind(mb) != want) set_button_kind(mb, want);
        }
    if (auto* list = c->findChild<widget_ext::VirtualRowList*>(QStringLiteral("sync-rows")))
        follow_rows(list, v.rows.size(), v.selection, v.scroll_request, v.scroll_request_id);
    if (auto* count = c->findChild<QLabel*>(QStringLiteral("sync-count"))) {
        // Rows pointing either way count as one file each: five rows with two on Skip give 3. The
        // label is then written only if its text differs.
        const auto n = std::count_if(v.rows.begin(), v.rows.end(),
                                     [](const compare::CompareRow& r) { return r.direction != SyncDirection::Skip; });
        const QString t = qs(i18n::tr_args("sync-count", {{"count", std::to_string(n)}}));
        if (count->text() != t) count->setText(t);
    }
}

}  // namespace zorvik::ui::dialogs
