// The viewer's window: persistent Qt widgets brought in line with the
// ViewerState after every drained update. Widget signals become messages;
// programmatic updates do not echo back.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QWidget>

#include <memory>

#include "image_view.hpp"
#include "keys.hpp"
#include "zorvik/runtime_qt/qt_runtime.hpp"
#include "viewer.hpp"
#include "zorvik/widget_ext/virtual_hex.hpp"
#include "zorvik/widget_ext/virtual_text.hpp"

namespace zorvik::viewer {

// The toolkit's key event as the help table's key press.
KeyPress key_press_from_qt(int key, Qt::KeyboardModifiers mods, const QString& text);

class ViewerWindow : public QWidget {
public:
    ViewerWindow(ViewerState state, bool dark, const QString& font_family);
    ~ViewerWindow() override;

    void send(ViewerMessage message);
    void submit(ViewerTask task);
    const ViewerState& state() const { return state_; }

    // Widgets, for tests.
    widget_ext::VirtualText* text_view() const { return text_; }
    widget_ext::VirtualHex* hex_view() const { return hex_; }
    QLineEdit* find_input() const { return find_; }
    QLabel* counter() const { return counter_; }
    QLabel* body_message() const { return message_; }
    QLabel* title_label() const { return title_; }
    ImageView* image_view() const { return image_; }
    QLabel* render_error() const { return render_error_; }
    // The animation timer's period while it runs.
    std::optional<int> animation_interval() const;
    QPushButton* mode_button(ViewMode mode) const;
    bool help_shown() const;

    void render();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void window_op(const runtime::WindowOp& op);

    ViewerState state_;
    QLabel* title_ = nullptr;
    QLabel* label_ = nullptr;
    QLabel* banner_ = nullptr;
    QLabel* render_error_ = nullptr;
    ImageView* image_ = nullptr;
    QTimer animation_;
    QPushButton* image_button_ = nullptr;
    QPushButton* text_button_ = nullptr;
    QPushButton* hex_button_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QWidget* help_page_ = nullptr;
    QLabel* message_ = nullptr;
    widget_ext::VirtualText* text_ = nullptr;
    widget_ext::VirtualHex* hex_ = nullptr;
    QWidget* find_row_ = nullptr;
    QLineEdit* find_ = nullptr;
    QLabel* counter_ = nullptr;
    QWidget* goto_row_ = nullptr;
    QLineEdit* goto_ = nullptr;
    QTimer truncation_poll_;
    bool closing_ = false;
    std::unique_ptr<runtime::QtRuntime<ViewerMessage>> runtime_;
};

}  // namespace zorvik::viewer
