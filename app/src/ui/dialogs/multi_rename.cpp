// The multi-rename dialog: the pattern fields, the case buttons, the live
// preview of every old and new name (conflicts in red) in the virtual row
// list, the summary and Cancel / Rename. The plan is computed from the
// dialog's fields once per change and shared by the rows and the summary.
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"
#include "ui/display_text.hpp"
#include "zorvik/widget_ext/virtual_row_list.hpp"

namespace zorvik::ui::dialogs {

namespace {

using multirename::RenameRow;

// In eight bits a channel this is about 230, 77, 77, the colour update writes into the summary's
// style sheet; change the two together.
const QColor kConflict = QColor::fromRgbF(0.9f, 0.3f, 0.3f, 1.0f);

// The plan of the dialog as last drawn; recomputed when its fields change.
struct PlanCache {
    // This and the next three fields are copies of the input the plan was made from; plan_for
    // compares them with the dialog to tell whether the rows still hold.
    std::vector<multirename::RenameEntry> entries;
    std::string folder;
    std::array<std::string, 7> fields;
    multirename::CaseMode case_mode = multirename::CaseMode::None;
    std::vector<RenameRow> rows;
    std::size_t conflicts = 0;
    // False until the first plan is made. Without it a dialog whose fields are all empty would
    // match the fresh cache.
    bool valid = false;
};

// There is one cache for the program, and the reference points into it: a later call with other
// fields replaces the rows, so callers use the plan at once and do not keep it.
PlanCache& plan_for(const app::dialog::MultiRename& v) {
    static PlanCache cache;
    // The entries are compared last, as that comparison grows with the number of files; any
    // earlier difference settles the matter without it.
    if (!cache.valid || cache.fields != v.fields || cache.case_mode != v.case_mode || cache.folder != v.folder ||
        cache.entries != v.entries) {
        cache.entries = v.entries;
        cache.folder = v.folder;
        cache.fields = v.fields;
        cache.case_mode = v.case_mode;
        cache.rows = app::multirename_rows(v);
        cache.conflicts = 0;
        for (const auto& r : cache.rows) cache.conflicts += r.conflict ? 1 : 0;
        cache.valid = true;
    }
    return cache;
}

QPushButton* footer_button(const QString& label, const QString& name, ButtonKind kind) {
    auto* b = new QPushButton(button_text(label));
    b->setObjectName(name);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QPushButton{padding:4px 12px;}"));
    set_button_kind(b, kind);
    return b;
}

}  // namespace

// The shape is the same for any state, so edits, the chosen case and new preview rows all go
// through update, and the inputs survive while the user types in them.
std::string shape(const app::dialog::MultiRename&) { return "multirename"; }

// The summary starts without text and the preview without rows; update has to run afterwards to
// fill both. It finds the widgets by the object names given here, so a name changed in one place
// must change in the other.
void build(const app::dialog::MultiRename& v, ViewBuild& b) {
    SendInner send = b.send;
    // The sender is captured by value, and the handlers below copy this lambda in turn, because
    // they run after build has returned.
    auto msg = [send](app::MultiRenameMsg m) { send(app::inner::MultiRename{std::move(m)}); };
    auto edited = [msg](std::string text, std::uint8_t field) { msg(app::rename_msg::FieldEdited{field, std::move(text)}); };
    b.col->setSpacing(8);
    add_title(b, i18n::tr("multirename-title"), 18);

    auto field_row = [&](std::initializer_list<std::pair<const char*, std::uint8_t>> fields) {
        auto* row = new QWidget;
        auto* l = new QHBoxLayout(row);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(8);
        // The index serves three ends: the place in `v.fields`, the field number sent with an
        // edit, and the number in the object name.
        for (const auto& [key, index] : fields) {
            auto* f = labelled_field(qs(i18n::tr(key)), qs(v.fields[index]), index, edited);
            // The labelled field wraps its line edit, so the edit is looked up inside it. Enter in
            // any of the fields then confirms the rename.
            if (auto* in = f->findChild<QLineEdit*>()) {
                in->setObjectName(QStringLiteral("multirename-field-%1").arg(index));
                QObject::connect(in, &QLineEdit::returnPressed, in, [msg] { msg(app::rename_msg::Confirm{}); });
            }
            // The name field takes three quarters of its row beside the extension; the other rows
            // hold no index 0 and share their width equally.
            l->addWidget(f, index == 0 ? 3 : 1);
        }
        b.col->addWidget(row);
    };
    field_row({{"multirename-name-help", 0}, {"multirename-ext", 1}});
    field_row({{"multirename-counter-start", 2}, {"multirename-step", 3}, {"multirename-digits", 4}});
    field_row({{"multirename-search", 5}, {"multirename-replace", 6}});

    auto* cases = new QWidget;
    cases->setObjectName(QStringLiteral("multirename-cases"));
    auto* cl = new QHBoxLayout(cases);
    cl->setContentsMargins(0, 0, 0, 0);
    cl->setSpacing(6);
    cl->addWidget(text(qs(i18n::tr("multirename-case")), 11, false, false));
    const char* case_keys[] = {"multirename-case-none", "multirename-case-upper", "multirename-case-lower",
                               "multirename-case-title-first", "multirename-case-title-all"};
    // The counter is both the place in `case_keys` and the value compared with the case mode, so
    // the keys must follow the order of that enum.
    for (std::uint8_t i = 0; i < 5; ++i) {
        auto* cb = case_choice_button(static_cast<std::uint8_t>(v.case_mode), qs(i18n::tr(case_keys[i])), i,
                                      [msg](std::uint8_t c) { msg(app::rename_msg::CaseChosen{c}); });
        cb->setObjectName(QStringLiteral("multirename-case-%1").arg(i));
        cl->addWidget(cb);
    }
    cl->addStretch(1);
    b.col->addWidget(cases);

    auto* list = new widget_ext::VirtualRowList;
    list->setObjectName(QStringLiteral("multirename-preview"));
    list->setFixedHeight(220);
    list->set_row_height(19);
    list->set_text_size(11);
    list->set_inset(4);
    // The row builder runs whenever rows are drawn, long after `b` is gone, so it keeps the
    // address of the app, which must outlive the list.
    const app::App* app = &b.app;
    list->set_row_builder([app](std::uint64_t row, const QColor&, const QColor&) {
        std::vector<widget_ext::Cell> cells;
        // The dialog is looked up afresh at each call, so the row shows the current fields; once
        // another dialog or none is open, the row stays empty.
        const auto* d = app->dialog ? std::get_if<app::dialog::MultiRename>(&*app->dialog) : nullptr;
        if (!d) return cells;
        const auto& plan = plan_for(*d);
        // The list's row count is set in update and may lag behind a plan that has become shorter.
        if (row >= plan.rows.size()) return cells;
        const RenameRow& r = plan.rows[row];
        // The arrow keeps 28 pixels, and the two names split what is left evenly.
        auto arrow = widget_ext::Cell::fixed_cell(QStringLiteral("→"), 28);
        arrow.centred = true;
        cells.push_back(widget_ext::Cell::portion_cell(lossy(r.old_name), 1));
        cells.push_back(std::move(arrow));
        cells.push_back(widget_ext::Cell::portion_cell(lossy(r.new_name), 1));
        if (r.conflict)
            for (auto& c : cells) {
                c.colour_kind = widget_ext::Cell::Colour::Own;
                c.colour = kConflict;
            }
        return cells;
    });
    b.col->addWidget(list);

    auto* summary = text(QString(), 11, false, true);
    summary->setObjectName(QStringLiteral("multirename-summary"));
    b.col->addWidget(summary);

    auto* row = new QWidget;
    auto* rl = new QHBoxLayout(row);
    rl->setContentsMargins(0, 0, 0, 0);
    rl->setSpacing(8);
    rl->addStretch(1);
    auto* cancel = footer_button(qs(i18n::tr("button-cancel")), QStringLiteral("multirename-cancel"),
                                 ButtonKind::Standard);
    QObject::connect(cancel, &QPushButton::clicked, cancel, [msg] { msg(app::rename_msg::Close{}); });
    rl->addWidget(cancel);
    auto* confirm = footer_button(qs(i18n::tr("multirename-confirm")), QStringLiteral("multirename-confirm"),
                                  ButtonKind::Suggested);
    QObject::connect(confirm, &QPushButton::clicked, confirm, [msg] { msg(app::rename_msg::Confirm{}); });
    rl->addWidget(confirm);
    b.col->addWidget(row);
}

void update(const app::dialog::MultiRename& v, ViewParts& p) {
    if (!p.content) return;
    for (std::uint8_t i = 0; i < 7; ++i)
        if (auto* in = p.content->findChild<QLineEdit*>(QStringLiteral("multirename-field-%1").arg(i))) {
            const QString t = qs(v.fields[i]);
            // Writing an equal text would still move the cursor to the end, and the user may be
            // typing in the middle of this field.
            if (in->text() != t) {
                const QSignalBlocker block(in);
                in->setText(t);
            }
        }
    // The case buttons use the focus marking to show the chosen mode: its value is matched against
    // their indices.
    if (auto* cases = p.content->findChild<QWidget*>(QStringLiteral("multirename-cases")))
        refresh_focus(cases, static_cast<std::uint8_t>(v.case_mode));
    // Rename waits while the files' times are still being read.
    if (auto* confirm = p.content->findChild<QPushButton*>(QStringLiteral("multirename-confirm")))
        confirm->setEnabled(!v.times_pending);
    const PlanCache& plan = plan_for(v);
    if (auto* list = p.content->findChild<widget_ext::VirtualRowList*>(QStringLiteral("multirename-preview"))) {
        list->set_row_count(plan.rows.size());
        // An edit often changes the new names but not their number, so setting the count alone
        // would not bring the preview up to date.
        list->update();
    }
    if (auto* summary = p.content->findChild<QLabel*>(QStringLiteral("multirename-summary"))) {
        // Conflicts take precedence over the total: with 10 rows, 2 of them in conflict, the
        // summary counts 2; with no conflict it counts all 10.
        const bool conflicts = plan.conflicts > 0;
        const QString t = conflicts
                              ? qs(i18n::tr_args("multirename-conflicts", {{"count", std::to_string(plan.conflicts)}}))
                              : qs(i18n::tr_args("multirename-to-rename", {{"count", std::to_string(plan.rows.size())}}));
        if (summary->text() != t) summary->setText(t);
        // The empty style sheet takes the red away again once the last conflict is gone.
        summary->setStyleSheet(conflicts ? QStringLiteral("color: rgba(230,77,77,255);") : QString());
    }
}

}  // namespace zorvik::ui::dialogs
