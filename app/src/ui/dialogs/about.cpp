// The about dialog: name, version, the site, the maker, the licences.
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"

namespace zorvik::ui::dialogs {

std::string shape(const app::dialog::About&) { return {}; }

void build(const app::dialog::About&, ViewBuild& b) {
    auto* head = new QWidget;
    auto* hl = new QVBoxLayout(head);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->setSpacing(6);
    hl->addWidget(text(QStringLiteral("Zorvik " ZORVIK_VERSION_TEXT), 16));
    hl->addWidget(text(qs(i18n::tr("about-thanks")), 12));
    hl->addWidget(text(QStringLiteral(ZORVIK_WEB_SITE), 12));
    hl->addWidget(text(qs(i18n::tr("about-copyright")), 11));
    auto* disclaimer = text(qs(i18n::tr("about-disclaimer")), 10, true);
    hl->addWidget(disclaimer);
    b.col->addWidget(head);
    b.col->addWidget(text(qs(i18n::tr("about-licenses-heading")), 13));
    auto* notices = new QPlainTextEdit;
    notices->setReadOnly(true);
    notices->setPlainText(QStringLiteral(
        "Zorvik uses Qt (LGPL-3.0), Cap'n Proto (MIT), toml++ (MIT), nlohmann-json (MIT), spdlog and "
        "fmt (MIT), libcurl (curl licence), OpenSSL (Apache-2.0), libmagic (BSD-2-Clause), PCRE2 "
        "(BSD-3-Clause), ICU (Unicode licence), mimalloc (MIT), libzip (BSD-3-Clause), zlib (zlib), "
        "bzip2 (bzip2 licence), xz (0BSD), zstd (BSD-3-Clause), libarchive (BSD-2-Clause), "
        "JetBrains Mono (OFL-1.1) and Font Awesome (OFL-1.1). The full notices are in the "
        "copyright files of these packages under /usr/share/doc."));
    QFont f = notices->font();
    f.setPixelSize(11);
    notices->setFont(f);
    notices->setFixedHeight(360);
    notices->verticalScrollBar()->setFixedWidth(10);
    notices->setFocusPolicy(Qt::NoFocus);
    b.col->addWidget(notices);
    b.col->addWidget(close_row(qs(i18n::tr("about-close")), b.send, app::inner::DialogCancel{}));
}

void update(const app::dialog::About&, ViewParts&) {}

}  // namespace zorvik::ui::dialogs
