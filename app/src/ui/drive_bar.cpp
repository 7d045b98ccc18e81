/*
 * Shows a row of drive buttons and turns clicks on them into messages for the App. sync compares
 * the App's drives and running drive action with the snapshot kept from the last build, calls
 * rebuild when they differ, and then sets the checked state of the mounted drives from the active
 * tab of this bar's panel. The click handlers only call send_, so their effect becomes visible
 * here at a later sync.
 */
#include "ui/drive_bar.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>

#include "i18n/i18n.hpp"
#include "ui/display_text.hpp"
#include "ui/fonts.hpp"
#include "ui/padded_button.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::ui {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QPushButton* label_button(const std::string& label) {
    auto* b = new PaddedButton(qs(base::display_lossy(label)), 2, 6);
    QFont f(text_family());
    f.setPixelSize(11);
    b->setFont(f);
    b->setCheckable(true);
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

QPushButton* glyph_button(char32_t code_point, const char* tooltip_key) {
    auto* b = new PaddedButton(icon_text(code_point), 2, 4);
    QFont f(icon_family());
    f.setPixelSize(11);
    b->setFont(f);
    b->setFocusPolicy(Qt::NoFocus);
    b->setToolTip(qs(i18n::tr(tooltip_key)));
    return b;
}

// The path lies inside `prefix`, compared by components.
bool inside(std::string_view path, std::string_view prefix) {
    while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
    // Root needs its own case: "/" keeps its one character in the loop above, and the boundary
    // check below would look at path[1], which is 'h' in "/home".
    if (prefix == "/") return !path.empty() && path.front() == '/';
    if (path.substr(0, prefix.size()) != prefix) return false;
    // The prefix must end at a component boundary: "/mnt/a" holds "/mnt/a/b", but not "/mnt/ab",
    // where path[6] is 'b'.
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace

DriveBar::DriveBar(app::PanelSide side, std::function<void(app::Message)> send, QWidget* parent)
    : QWidget(parent), side_(side), send_(std::move(send)) {
    setObjectName(QStringLiteral("drive-bar"));
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(2);
}

void DriveBar::rebuild(const app::App& a) {
    // deleteLater keeps the old buttons alive until control returns to the event loop, so a
    // rebuild reached from a button's own clicked signal does not destroy the sender. Both lists
    // hold raw pointers to them and must be emptied together.
    for (QPushButton* b : buttons_) b->deleteLater();
    buttons_.clear();
    mounted_.clear();
    for (const auto& d : a.drives) {
        // Two empty optionals compare equal, so without the first test a drive with no device
        // would count as busy while no action runs.
        const bool busy = d.device && a.drive_action == d.device;
        if (d.mount_point) {
            auto* b = label_button(d.label);
            // The handler owns a copy of the mount point, because the drive list it came from can
            // be replaced while the button lives.
            QObject::connect(b, &QPushButton::clicked, this, [this, point = *d.mount_point] {
                send_(app::msg::Panel{app::panel::GoToLocal{point}, side_});
            });
            buttons_.push_back(b);
            mounted_.emplace_back(b, *d.mount_point);
            if (d.removable && d.device) {
                auto* eject = glyph_button(glyph::Eject, "drive-eject-tooltip");
                eject->setEnabled(!busy);
                QObject::connect(eject, &QPushButton::clicked, this,
                                 [this, device = *d.device] { send_(app::msg::EjectDrive{device}); });
                buttons_.push_back(eject);
            }
        } else if (d.device) {
            auto* b = label_button(d.label);
            auto* mount = glyph_button(glyph::Mount, "drive-mount-tooltip");
            for (QPushButton* x : {b, mount}) {
                x->setEnabled(!busy);
                QObject::connect(x, &QPushButton::clicked, this, [this, device = *d.device] {
                    send_(app::msg::MountDrive{device, side_});
                });
                buttons_.push_back(x);
            }
            // A checkable button toggles itself on a click, and sync sets only the buttons in
            // mounted_, so this one would stay checked.
            b->setCheckable(false);
        }
    }
    for (QPushButton* b : buttons_) row_->addWidget(b);
}

void DriveBar::sync(const app::App& a) {
    Shown now{a.drives, a.drive_action};
    if (!shown_ || !(*shown_ == now)) {
        rebuild(a);
        shown_ = std::move(now);
    }
    const app::Tab& tab = a.panels[side_].active_tab();
    // A tab without a vfs counts as local. With any scheme but "file" no drive is highlighted,
    // even if the location text happens to match.
    const bool local = !tab.vfs || tab.vfs->scheme() == "file";
    for (auto& [button, point] : mounted_) {
        const QSignalBlocker block(button);
        // Several drives can match: "/mnt/usb/x" checks both "/" and "/mnt/usb". Setting the state
        // on every sync also overrides the toggle that a click made.
        button->setChecked(local && inside(tab.location, point));
    }
}

}  // namespace zorvik::ui
