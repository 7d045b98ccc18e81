// What a command-line command printed.
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"
#include "ui/fonts.hpp"

namespace zorvik::ui::dialogs {

// Both texts are part of the key because update() below does nothing: a new command or new output
// shows only when the page is built again.
std::string shape(const app::dialog::ShellOutput& v) { return v.command + "\n" + v.output; }

void build(const app::dialog::ShellOutput& v, ViewBuild& b) {
    auto* title = text(QStringLiteral("$ ") + lossy(v.command), 13);
    title->setObjectName(QStringLiteral("shell-command"));
    b.col->addWidget(title);
    auto* out = new QPlainTextEdit;
    out->setReadOnly(true);
    out->setPlainText(lossy(v.output));
    QFont f(text_family());
    f.setPixelSize(11);
    out->setFont(f);
    out->setObjectName(QStringLiteral("shell-output"));
    out->setFixedHeight(320);
    // Without focus the text box takes no key presses away from the rest of the dialog; the mouse
    // wheel still scrolls output taller than the 320 pixels.
    out->setFocusPolicy(Qt::NoFocus);
    b.col->addWidget(out);
    b.col->addWidget(close_row(qs(i18n::tr("button-close")), b.send, app::inner::DialogCancel{}));
}

void update(const app::dialog::ShellOutput&, ViewParts&) {}

}  // namespace zorvik::ui::dialogs
