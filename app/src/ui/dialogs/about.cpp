// The about dialog: name, version, the site, the maker, the licences.
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"
#include "ui/display_text.hpp"

namespace zorvik::ui::dialogs {

std::string shape(const app::dialog::About&) { return {}; }

void build(const app::dialog::About&, ViewBuild& b) {
    auto* head = new QWidget;
    auto* hl = new QVBoxLayout(head);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->setSpacing(6);
    hl->addWidget(text(QStringLiteral("Zorvik " ZORVIK_VERSION_TEXT), 16));
    hl->addWidget(text(qs(i18n::tr("about-thanks")), 12));
    auto* site = new QPushButton(button_text(qs(std::string(app::kProductWebSite))));
    site->setObjectName(QStringLiteral("about-site"));
    site->setFlat(true);
    site->setCursor(Qt::PointingHandCursor);
    site->setFocusPolicy(Qt::NoFocus);
    site->setStyleSheet(QStringLiteral("QPushButton{border:none; padding:0px; text-align:left; color:palette(link);}"));
    QFont sf = site->font();
    sf.setPixelSize(12);
    site->setFont(sf);
    SendInner send = b.send;
    QObject::connect(site, &QPushButton::clicked, site, [send] { send(app::inner::About{0}); });
    hl->addWidget(site, 0, Qt::AlignLeft);
    hl->addWidget(text(qs(i18n::tr("about-copyright")), 11));
    auto* disclaimer = text(qs(i18n::tr("about-disclaimer")), 10, true);
    hl->addWidget(disclaimer);
    b.col->addWidget(head);
    b.col->addWidget(text(qs(i18n::tr("about-licenses-heading")), 13));
    auto* notices = new QPlainTextEdit;
    notices->setReadOnly(true);
    notices->setPlainText(QStringLiteral(
        "The main program links Qt 6 Core, Gui, Widgets and D-Bus (LGPL-3.0), Cap'n Proto and KJ (MIT), "
        "toml++ (MIT), nlohmann-json (MIT), {fmt} (MIT), ICU (Unicode licence), libmagic (BSD-2-Clause) and "
        "mimalloc (MIT). The search program links PCRE2 (BSD-3-Clause), ICU, {fmt}, nlohmann-json and "
        "mimalloc. The zip plugin links libzip (BSD-3-Clause) with OpenSSL's libcrypto (Apache-2.0) and "
        "libarchive (BSD-2-Clause); the zip and tar plugins link zlib (zlib licence), bzip2 (bzip2 licence), "
        "liblzma of XZ Utils (public domain), Zstandard (BSD-3-Clause), Cap'n Proto and {fmt}. The window "
        "embeds the JetBrains Mono fonts (OFL-1.1) and the Font Awesome 4 icon font (OFL-1.1). The full "
        "notices are in the copyright files of these Debian packages under /usr/share/doc."));
    QFont f = notices->font();
    f.setPixelSize(11);
    notices->setFont(f);
    notices->setFixedHeight(360);
    notices->verticalScrollBar()->setFixedWidth(10);
    notices->setFocusPolicy(Qt::NoFocus);
    b.col->addWidget(notices);
    b.col->addWidget(close_row(qs(i18n::tr("about-close")), b.send, app::inner::About{1}));
}

void update(const app::dialog::About&, ViewParts&) {}

}  // namespace zorvik::ui::dialogs
