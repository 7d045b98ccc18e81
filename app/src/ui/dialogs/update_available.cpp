// The update dialog: the offered version and its notes, then by stage the
// Later and Download buttons, the download's progress, the restart offer, or
// the failure with Close and Retry.
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::ui::dialogs {

namespace {

using Kind = app::dialog::UpdateStage::Kind;

// The footer of a state: Later / Close dismisses, the primary button sends
// its action.
QWidget* update_button_row(const std::string& dismiss, const std::string& confirm, std::uint8_t action,
                           const SendInner& send) {
    // The byte from the pressed button picks the message. Whatever is not Download or Restart
    // counts as Later, so an unknown value dismisses the dialog and starts nothing.
    return update_buttons(qs(i18n::tr(dismiss)), qs(i18n::tr(confirm)), action, [send](std::uint8_t a) {
        switch (a) {
            case kUpdateDownload: send(app::inner::Update{app::update_dialog::Download{}}); break;
            case kUpdateRestart: send(app::inner::Update{app::update_dialog::Restart{}}); break;
            default: send(app::inner::Update{app::update_dialog::Later{}}); break;
        }
    });
}

}  // namespace

// The stage (and whether a fraction is known) decides the widgets; the
// fraction itself is updated in place.
std::string shape(const app::dialog::UpdateAvailable& v) {
    // The key holds the version and the stage but not the notes, so a change in the notes alone
    // does not rebuild the page.
    std::string s = v.version + '\n' + std::to_string(static_cast<int>(v.stage.kind));
    // A known fraction gets a bar and an unknown one an ellipsis. These are different widgets, so
    // the step from "-" to "f" has to change the key, while a step from 0.2 to 0.3 does not.
    if (v.stage.kind == Kind::Downloading) s += v.stage.fraction ? "f" : "-";
    if (v.stage.kind == Kind::Failed) s += '\n' + v.stage.error;
    return s;
}

void build(const app::dialog::UpdateAvailable& v, ViewBuild& b) {
    auto* head = new QWidget;
    auto* hl = new QVBoxLayout(head);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->setSpacing(8);
    hl->addWidget(text(qs(i18n::tr("update-available-title")), 16));
    hl->addWidget(text(qs(i18n::tr_args("update-available-body", {{"version", v.version}})), 13));
    b.col->addWidget(head);

    // Notes made up of white space alone count as none, and then the heading is left out as well.
    if (!base::trim_space(v.notes).empty()) {
        b.col->addWidget(text(qs(i18n::tr("update-notes-heading")), 12));
        QLabel* notes = text(lossy(v.notes), 12);
        // A label centres its text vertically by default; short notes would otherwise float in the
        // middle of the scroll area.
        notes->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        b.col->addWidget(scroller(notes, 160));
    }

    switch (v.stage.kind) {
        case Kind::Available:
            b.col->addWidget(
                update_button_row("update-later", "update-download", kUpdateDownload, b.send));
            break;
        case Kind::Downloading: {
            auto* box = new QWidget;
            auto* l = new QVBoxLayout(box);
            l->setContentsMargins(0, 0, 0, 0);
            l->setSpacing(6);
            l->addWidget(text(qs(i18n::tr("update-downloading")), 12));
            if (v.stage.fraction) {
                auto* bar = new QProgressBar;
                // update() finds the bar by this name and sets its value, which is not done here.
                // The range of 1000 gives steps of a tenth of a percent.
                bar->setObjectName(QStringLiteral("update-progress"));
                bar->setRange(0, 1000);
                bar->setTextVisible(false);
                l->addWidget(bar);
            } else {
                l->addWidget(text(QStringLiteral("…"), 12));
            }
            b.col->addWidget(box);
            break;
        }
        case Kind::Ready:
            b.col->addWidget(text(qs(i18n::tr("update-ready")), 12));
            b.col->addWidget(
                update_button_row("update-later", "update-restart", kUpdateRestart, b.send));
            break;
        case Kind::Failed:
            b.col->addWidget(text(qs(i18n::tr_args("update-failed", {{"error", v.stage.error}})), 12));
            // Retry sends the same Download action as the first attempt, and Close goes out as
            // Later.
            b.col->addWidget(update_button_row("update-close", "update-retry", kUpdateDownload, b.send));
            break;
    }
}

void update(const app::dialog::UpdateAvailable& v, ViewParts& p) {
    // Only a download with a known fraction has a bar to move; the other stages are drawn
    // completely by build().
    if (!p.content || v.stage.kind != Kind::Downloading || !v.stage.fraction) return;
    // The cast drops the rest: a fraction of 0.4567 sets the bar to 456 of 1000.
    if (auto* bar = p.content->findChild<QProgressBar*>(QStringLiteral("update-progress")))
        bar->setValue(static_cast<int>(*v.stage.fraction * 1000.0f));
}

}  // namespace zorvik::ui::dialogs
