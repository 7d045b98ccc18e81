// The bookmark list: the bookmarks by group (a header per named group),
// each row opening its folder, a remove button beside it, and Close.
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"

namespace zorvik::ui::dialogs {

// Lists the bookmarks under their groups and turns clicks into messages that name a bookmark by
// its index in the rows. The identity holds the selected index and each row's group, label and
// path. Moving the selection or removing a row therefore makes new content, and update stays
// empty. build works in two passes, first collecting the distinct groups and then adding the rows
// of each.
std::string shape(const app::dialog::Bookmarks& v) {
    std::string s = std::to_string(v.selected) + ":";
    for (const auto& r : v.rows) s += r.group + "|" + r.label + "|" + r.path + "\n";
    return s;
}

void build(const app::dialog::Bookmarks& v, ViewBuild& b) {
    SendInner send = b.send;
    auto msg = [send](app::BookmarksMsg m) { send(app::inner::Bookmarks{m}); };
    b.col->setSpacing(10);
    add_title(b, i18n::tr("bookmarks-title"));
    if (v.rows.empty()) {
        b.col->addWidget(text(qs(i18n::tr("bookmarks-empty")), 12, true));
    } else {
        // A selection past the end falls back to the last row: index 5 with 3 rows gives 2. The
        // subtraction needs the empty list to be ruled out first, as size() - 1 would wrap round
        // to a huge number.
        const std::size_t selected = std::min(v.selected, v.rows.size() - 1);
        // Groups stand in the order of their first appearance and are not sorted. A group whose
        // rows are scattered is still listed once.
        std::vector<std::string> groups;
        for (const auto& r : v.rows)
            if (std::find(groups.begin(), groups.end(), r.group) == groups.end()) groups.push_back(r.group);
        auto* inner = new QWidget;
        auto* il = new QVBoxLayout(inner);
        il->setContentsMargins(0, 0, 0, 0);
        il->setSpacing(2);
        QWidget* selected_row = nullptr;
        for (const auto& g : groups) {
            // Rows without a group get no header, but they keep the place where the empty group
            // first appeared.
            if (!g.empty()) {
                auto* head = text(lossy(g), 11, false, false);
                head->setObjectName(QStringLiteral("bookmark-group"));
                head->setStyleSheet(QStringLiteral("color: rgb(140,179,242);"));
                il->addWidget(head);
            }
            // Each group scans all rows, so that i remains the index in v.rows and not the place
            // on screen. Rows of groups A, B, A show as 0, 2, 1, and the second line still sends
            // Open{2}.
            for (std::size_t i = 0; i < v.rows.size(); ++i) {
                const auto& r = v.rows[i];
                if (r.group != g) continue;
                auto* row = new QWidget;
                auto* rl = new QHBoxLayout(row);
                rl->setContentsMargins(0, 0, 0, 0);
                rl->setSpacing(4);
                auto* open = new QPushButton;
                open->setObjectName(QStringLiteral("bookmark:%1").arg(i));
                open->setFocusPolicy(Qt::NoFocus);
                // Only the selected row is drawn with a raised button.
                open->setFlat(i != selected);
                open->setStyleSheet(QStringLiteral("QPushButton{padding:2px 4px; text-align:left;}"));
                set_button_kind(open, ButtonKind::Standard);
                // The button has no text of its own; two labels laid out inside it give a label
                // and a path column, shared 2 to 3.
                auto* ol = new QHBoxLayout(open);
                ol->setContentsMargins(4, 2, 4, 2);
                ol->setSpacing(12);
                auto* label = text(lossy(r.label), 12, false, false);
                // The labels cover the button and would otherwise be the target of the mouse; with
                // this attribute the press goes through to the button below.
                label->setAttribute(Qt::WA_TransparentForMouseEvents);
                auto* path = text(lossy(r.path), 12, true, false);
                path->setAttribute(Qt::WA_TransparentForMouseEvents);
                ol->addWidget(label, 2);
                ol->addWidget(path, 3);
                // A push button sizes itself by its own text and icon, not by a layout inside it,
                // so the height is taken from the label: a hint of 16 gives at least 24.
                open->setMinimumHeight(label->sizeHint().height() + 8);
                // The index is captured by value, since the loop variable is gone by the time of a
                // click.
                QObject::connect(open, &QPushButton::clicked, open, [msg, i] { msg(app::bookmarks::Open{i}); });
                rl->addWidget(open, 1);
                auto* del = new QPushButton(QStringLiteral("✕"));
                del->setObjectName(QStringLiteral("bookmark-remove:%1").arg(i));
                QFont f = del->font();
                f.setPixelSize(11);
                del->setFont(f);
                del->setFocusPolicy(Qt::NoFocus);
                del->setStyleSheet(QStringLiteral("QPushButton{padding:2px 8px;}"));
                set_button_kind(del, ButtonKind::Destructive);
                QObject::connect(del, &QPushButton::clicked, del, [msg, i] { msg(app::bookmarks::Remove{i}); });
                rl->addWidget(del);
                il->addWidget(row);
                if (i == selected) selected_row = row;
            }
        }
        // Takes up the spare height, so a short list stays at the top with its rows unstretched.
        il->addStretch(1);
        auto* area = scroller(inner, 260);
        area->setObjectName(QStringLiteral("bookmark-list"));
        b.col->addWidget(area);
        // In a long list the selected row may lie outside the visible part of the area.
        if (selected_row) area->ensureWidgetVisible(selected_row);
    }
    b.col->addWidget(close_row(qs(i18n::tr("button-close")), b.send, app::inner::Bookmarks{app::bookmarks::Close{}}));
}

// Everything the rows show is part of the shape, so no change is left to apply in place.
void update(const app::dialog::Bookmarks&, ViewParts&) {}

}  // namespace zorvik::ui::dialogs
