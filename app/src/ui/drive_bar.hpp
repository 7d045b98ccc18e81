// The drives of one panel's drive bar: a label button per mounted or
// plugged-in drive, with an eject button after a removable mounted one and a
// mount button after an unmounted one. Rebuilt only when the drive list or
// the running drive action changes; the highlights follow every sync.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"

class QHBoxLayout;
class QPushButton;

namespace zorvik::ui {

class DriveBar : public QWidget {
public:
    DriveBar(app::PanelSide side, std::function<void(app::Message)> send, QWidget* parent = nullptr);

    void sync(const app::App& app);

    // For tests: the buttons in bar order.
    const std::vector<QPushButton*>& buttons() const { return buttons_; }

private:
    struct Shown {
        std::vector<drives::Drive> drives;
        std::optional<std::string> action;
        bool operator==(const Shown&) const = default;
    };
    void rebuild(const app::App& app);

    app::PanelSide side_;
    std::function<void(app::Message)> send_;
    QHBoxLayout* row_ = nullptr;
    std::optional<Shown> shown_;
    std::vector<QPushButton*> buttons_;
    // The label buttons of mounted drives with their mount points.
    std::vector<std::pair<QPushButton*, std::string>> mounted_;
};

}  // namespace zorvik::ui
