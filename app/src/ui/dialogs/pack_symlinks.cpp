// The notice that the selection to pack holds symbolic links, which the
// archive will leave out: the first links found, how many more, Cancel and
// go on.
#include <QVBoxLayout>

#include <utility>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"

namespace zorvik::ui::dialogs {

std::string shape(const app::dialog::PackSymlinks& v) {
    std::string s = std::to_string(v.link_count);
    for (const auto& p : v.paths) s += "\n" + p;
    return s;
}

void build(const app::dialog::PackSymlinks& v, ViewBuild& b) {
    add_title(b, i18n::tr("pack-symlinks-title"));
    b.col->addWidget(text(qs(i18n::tr_args("pack-symlinks-found", {{"count", std::to_string(v.link_count)}})), 13));
    b.col->addWidget(text(qs(i18n::tr("pack-symlinks-skipped")), 13));
    for (const auto& p : v.paths) b.col->addWidget(text(QStringLiteral("  ") + lossy(p), 11));
    if (v.link_count > v.paths.size())
        b.col->addWidget(text(
            QStringLiteral("  ") +
                qs(i18n::tr_args("pack-symlinks-and-more", {{"count", std::to_string(v.link_count - v.paths.size())}})),
            11));
    add_choice_row(b, std::to_underlying(v.focus), i18n::tr("pack-symlinks-continue"));
}

void update(const app::dialog::PackSymlinks& v, ViewParts& p) { refresh_focus(p.content, std::to_underlying(v.focus)); }

}  // namespace zorvik::ui::dialogs
