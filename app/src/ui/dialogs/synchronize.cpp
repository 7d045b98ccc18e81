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

QPushButton* sync_button(const QString& label, const QString& name, ButtonKind kind, int px, int pad_v, int pad_h) {
    auto* b = new QPushButton(label);
    b->setObjectName(name);
    QFont f = b->font();
    f.setPixelSize(px);
    b->setFont(f);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QPushButton{padding:%1px %2px;}").arg(pad_v).arg(pad_h));
    set_button_kind(b, kind);
    return b;
}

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
    return QStringLiteral("·");
}

const app::dialog::Synchronize* open_dialog(const app::App* app) {
    return app->dialog ? std::get_if<app::dialog::Synchronize>(&*app->dialog) : nullptr;
}

}  // namespace

// Everything changes in place; the page is built once per opening.
std::string shape(const app::dialog::Synchronize&) { return "synchronize"; }

void build(const app::dialog::Synchronize&, ViewBuild& b) {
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
        auto* mb = sync_button(qs(i18n::tr(key)), QString::fromLatin1(key), ButtonKind::Standard, 11, 2, 8);
        QObject::connect(mb, &QPushButton::clicked, mb,
                         [msg, m = mode] { msg(app::sync_msg::ModeChosen{std::to_underlying(m)}); });
        ml->addWidget(mb);
    }
    ml->addStretch(1);
    b.col->addWidget(modes);

    auto* hint = text(qs(i18n::tr("sync-hint")), 10, false, false);
    hint->setStyleSheet(QStringLiteral("color: rgba(153,153,153,255);"));
    b.col->addWidget(hint);

    auto* list = new widget_ext::VirtualRowList;
    list->setObjectName(QStringLiteral("sync-rows"));
    list->set_row_height(kRowHeight);
    list->set_text_size(11);
    list->set_inset(4);
    list->set_striped(true);
    const app::App* app = &b.app;
    list->set_row_builder([app](std::uint64_t row, const QColor&, const QColor&) {
        std::vector<widget_ext::Cell> cells;
        const auto* d = open_dialog(app);
        if (!d || row >= d->rows.size()) return cells;
        const compare::CompareRow& r = d->rows[row];
        auto middle = widget_ext::Cell::fixed_cell(glyph(r.direction), 28);
        middle.centred = true;
        cells.push_back(widget_ext::Cell::portion_cell(side_text(r.left), 1));
        cells.push_back(std::move(middle));
        cells.push_back(widget_ext::Cell::portion_cell(side_text(r.right), 1));
        if (r.direction == SyncDirection::Skip)
            for (auto& c : cells) {
                c.colour_kind = widget_ext::Cell::Colour::Own;
                c.colour = kSkipped;
            }
        return cells;
    });
    list->on_click = [msg](std::uint64_t row) { msg(app::sync_msg::CycleDirection{row}); };
    list->on_scroll = [msg](float offset, float viewport) {
        msg(app::sync_msg::ListScrolled{offset, viewport, kRowHeight});
    };
    b.col->addWidget(list, 1);

    auto* count = text(QString(), 11, false, false);
    count->setObjectName(QStringLiteral("sync-count"));
    b.col->addWidget(count);

    auto* row = new QWidget;
    auto* rl = new QHBoxLayout(row);
    rl->setContentsMargins(0, 0, 0, 0);
    rl->setSpacing(8);
    rl->addStretch(1);
    auto* cancel =
        sync_button(qs(i18n::tr("button-cancel")), QStringLiteral("sync-cancel"), ButtonKind::Standard, 12, 4, 12);
    QObject::connect(cancel, &QPushButton::clicked, cancel, [msg] { msg(app::sync_msg::Close{}); });
    rl->addWidget(cancel);
    auto* confirm =
        sync_button(qs(i18n::tr("sync-confirm")), QStringLiteral("sync-confirm"), ButtonKind::Suggested, 12, 4, 12);
    QObject::connect(confirm, &QPushButton::clicked, confirm, [msg] { msg(app::sync_msg::Confirm{}); });
    rl->addWidget(confirm);
    b.col->addWidget(row);
}

void update(const app::dialog::Synchronize& v, ViewParts& p) {
    if (!p.content) return;
    QWidget* c = p.content;
    for (const auto& [key, mode] : {std::pair{"sync-mode-namesize", CompareMode::NameSize},
                                    std::pair{"sync-mode-namesizetime", CompareMode::NameSizeTime}})
        if (auto* mb = c->findChild<QPushButton*>(QString::fromLatin1(key))) {
            const ButtonKind want = v.mode == mode ? ButtonKind::Suggested : ButtonKind::Standard;
            if (button_kind(mb) != want) set_button_kind(mb, want);
        }
    if (auto* list = c->findChild<widget_ext::VirtualRowList*>(QStringLiteral("sync-rows"))) {
        const std::uint64_t n = v.rows.size();
        list->set_row_count(n);
        list->set_cursor(n ? std::optional<std::uint64_t>(std::min<std::uint64_t>(v.selection, n - 1)) : std::nullopt);
        list->set_scroll_request(v.scroll_request, v.scroll_request_id);
        list->update();
    }
    if (auto* count = c->findChild<QLabel*>(QStringLiteral("sync-count"))) {
        const auto n = std::count_if(v.rows.begin(), v.rows.end(),
                                     [](const compare::CompareRow& r) { return r.direction != SyncDirection::Skip; });
        const QString t = qs(i18n::tr_args("sync-count", {{"count", std::to_string(n)}}));
        if (count->text() != t) count->setText(t);
    }
}

}  // namespace zorvik::ui::dialogs
