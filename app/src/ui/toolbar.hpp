// The header bar's toolbar: ten command buttons in a flat text style (the
// first two only on the local file system) and the About button at the end.
#pragma once

#include <QWidget>

#include <array>
#include <functional>
#include <string_view>

#include "app/app.hpp"

class QPushButton;

namespace zorvik::ui {

// A flat text button labelled with the translation of `key`, sending the
// command when pressed.
QPushButton* toolbar_button(std::string_view key, const cmd::Command& command, std::function<void(app::Message)> send);
// The same, enabled only while `*enabled` holds when the button is pressed
// and shown disabled otherwise (sync it with set_toolbar_button_enabled).
QPushButton* toolbar_button_if(const bool& enabled, std::string_view key, const cmd::Command& command,
                               std::function<void(app::Message)> send);

struct ToolbarEntry {
    const char* key;
    cmd::CommandId command;
    bool local_only;
};
// The ten toolbar entries in order.
const std::array<ToolbarEntry, 10>& toolbar_entries();

// The active side's active tab shows the local file system.
bool active_tab_is_local(const app::App& app);

class Toolbar : public QWidget {
public:
    explicit Toolbar(const std::function<void(app::Message)>& send, QWidget* parent = nullptr);
    void sync(const app::App& app);
    QPushButton* button(std::size_t index) const { return buttons_[index]; }
    QPushButton* about_button() const { return about_; }
    // "Update Available", shown only while an update is offered.
    QPushButton* update_button() const { return update_; }

private:
    QPushButton* update_ = nullptr;
    bool local_ = true;
    std::array<QPushButton*, 10> buttons_{};
    QPushButton* about_ = nullptr;
};

}  // namespace zorvik::ui
