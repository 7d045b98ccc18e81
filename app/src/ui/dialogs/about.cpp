// The about dialog: name, version, the site, the maker, the licences.
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"
#include "ui/display_text.hpp"

namespace zorvik::ui::dialogs {

namespace {

// What the programs and plugins link, each library with its licence.
constexpr const char* kNotices =
    "Zorvik as distributed is under the GNU General Public License, version 3 or later "
    "(GPL-3.0-or-later): the SMB plugin links libsmbclient of Samba, which is under GPL-3.0-or-later, so "
    "the program with that plugin, linked together, may only be shared on the GPL-3.0-or-later terms. "
    "Every other library below allows this.\n\n"
    "The main program links:\n"
    "- Qt 6 Core, Gui, Widgets and D-Bus: LGPL-3.0 (also offered under GPL-2.0 and GPL-3.0)\n"
    "- Cap'n Proto and KJ: MIT\n"
    "- toml++: MIT\n"
    "- nlohmann-json: MIT\n"
    "- spdlog and {fmt}: MIT\n"
    "- libcurl: curl licence\n"
    "- OpenSSL (libssl, libcrypto): Apache-2.0\n"
    "- libsecret: LGPL-2.1-or-later\n"
    "- libmagic (file): BSD-2-Clause\n"
    "- RE2: BSD-3-Clause\n"
    "- ICU: ICU licence (MIT-style)\n"
    "- mimalloc: MIT\n"
    "- XZ Utils liblzma: public domain\n"
    "- bzip2: bzip2-1.0.6 licence\n"
    "- zlib: Zlib\n"
    "- Zstandard: BSD-3-Clause\n"
    "- libssh2: BSD-3-Clause\n\n"
    "The search program links PCRE2 (BSD-3-Clause), RE2, ICU, {fmt} and mimalloc.\n"
    "The viewer links Qt 6, Cap'n Proto, {fmt} and mimalloc.\n\n"
    "The plugins link:\n"
    "- zip: libzip (BSD-3-Clause), libarchive (BSD-2-Clause), OpenSSL libcrypto, zlib, bzip2, liblzma, "
    "Zstandard\n"
    "- tar and ISO: zlib, bzip2, liblzma, Zstandard\n"
    "- 7z and RAR: libarchive, OpenSSL libcrypto, zlib, bzip2, liblzma, Zstandard\n"
    "- SFTP: libssh2, OpenSSL libcrypto, zlib\n"
    "- SMB: libsmbclient of Samba: GPL-3.0-or-later\n"
    "- images and icons: libpng (libpng-2.0), libjpeg-turbo (IJG, BSD-3-Clause and Zlib), giflib (MIT), "
    "libwebp (BSD-3-Clause), libtiff (libtiff licence), OpenEXR and Imath (BSD-3-Clause), "
    "OpenJPEG (BSD-2-Clause), qoi (MIT)\n"
    "- SVG: librsvg (LGPL-2.0-or-later), cairo (LGPL-2.1 or MPL-1.1)\n"
    "- programs: LLVM (Apache-2.0 WITH LLVM-exception)\n"
    "Every plugin links Cap'n Proto and {fmt}, and all but the zip and 7z plugins mimalloc.\n\n"
    "The window embeds the JetBrains Mono fonts (OFL-1.1) and the Font Awesome 4 icon font (OFL-1.1).\n\n"
    "These libraries in turn use others of the system (GLib, GnuTLS, Kerberos, Pango, HarfBuzz, FreeType "
    "and more), each under its own free licence.";

}  // namespace

// The identity is empty because nothing in this dialog depends on its state: any two About values
// give the same string, so the content counts as unchanged for as long as the dialog stays open.
std::string shape(const app::dialog::About&) { return {}; }

// Stacks a head block, the licences heading, the scrolling notices and the close row in the
// dialog's column. Both ways out of it send the same message type and differ only in its number:
// the site button sends About{0}, the close row carries About{1}. The two numbers must stay apart,
// or a click on the link could not be told from closing.
void build(const app::dialog::About&, ViewBuild& b) {
    auto* head = new QWidget;
    auto* hl = new QVBoxLayout(head);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->setSpacing(6);
    // ZORVIK_VERSION_TEXT has to expand to a string literal, since it is joined to the name at
    // compile time inside QStringLiteral.
    hl->addWidget(text(QStringLiteral("Zorvik " ZORVIK_VERSION_TEXT), 16));
    hl->addWidget(text(qs(i18n::tr("about-thanks")), 12));
    auto* site = new QPushButton(button_text(qs(std::string(app::kProductWebSite))));
    site->setObjectName(QStringLiteral("about-site"));
    site->setFlat(true);
    site->setCursor(Qt::PointingHandCursor);
    site->setFocusPolicy(Qt::NoFocus);
    // The flat, borderless button reads as a line of text. Its colour comes from the palette's
    // link role instead of a fixed value, so it follows the palette in force.
    site->setStyleSheet(QStringLiteral("QPushButton{border:none; padding:0px; text-align:left; color:palette(link);}"));
    QFont sf = site->font();
    sf.setPixelSize(12);
    site->setFont(sf);
    // The handler runs long after build has returned, so it captures its own copy of the sender
    // and not the reference b. With the button as context object, the connection ends when the
    // button is destroyed.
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
    notices->setObjectName(QStringLiteral("about-notices"));
    // Set as plain text, so that nothing in the notices, such as the braces of {fmt}, is taken for
    // markup.
    notices->setPlainText(QString::fromUtf8(kNotices));
    QFont f = notices->font();
    f.setPixelSize(11);
    notices->setFont(f);
    // The notices are far longer than a dialog should be; at a fixed 360 px they scroll inside
    // their own box and the close row below stays in reach.
    notices->setFixedHeight(360);
    notices->verticalScrollBar()->setFixedWidth(10);
    notices->setFocusPolicy(Qt::NoFocus);
    b.col->addWidget(notices);
    b.col->addWidget(close_row(qs(i18n::tr("about-close")), b.send, app::inner::About{1}));
}

// Nothing to bring up to date: build reads no field of the dialog.
void update(const app::dialog::About&, ViewParts&) {}

}  // namespace zorvik::ui::dialogs
