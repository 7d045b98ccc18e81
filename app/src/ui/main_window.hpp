// The main window: the toolbar, the two panels in a split, the transfers
// drawer, the command line and the function-key bar, with the dialog layer
// over them. It owns the App and the runtime; after the runtime's queue
// drains it brings its persistent widgets in line with the state, and every
// widget signal and window event becomes a Message.
#pragma once

#include <QElapsedTimer>
#include <QPointF>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "zorvik/runtime_qt/qt_runtime.hpp"
#include "ui/theme.hpp"

class QEventLoop;
class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QTimer;
class QHBoxLayout;

namespace zorvik::ui {

class DialogOverlay;
class PanelView;
class Toolbar;
class TransfersDrawer;

// The nine function-key buttons: key text, command, catalogue key.
struct FunctionKeyEntry {
    const char* key_text;
    cmd::CommandId command;
    const char* label_key;
};
const std::array<FunctionKeyEntry, 9>& function_key_entries();

// Brings a window to the front: out of the minimized state, raised, and
// given the input focus when `focus` is set.
void raise_window(QWidget& window, bool focus);

// Whether a focused line edit handles this key press itself.
bool line_edit_consumes(int qt_key, Qt::KeyboardModifiers mods, const QString& text);

class MainWindow : public QWidget {
public:
    // Over a started App and the task of its first listings.
    explicit MainWindow(std::pair<std::unique_ptr<app::App>, app::AppTask> started, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Shows the window once the panels' first listings have their names
    // (at most `wait` from now): the first frame paints the rows instead of
    // empty panels that are painted again a moment later.
    static constexpr std::chrono::milliseconds kFirstListingWait{30};
    void show_first_frame(std::chrono::milliseconds wait = kFirstListingWait);

    // Runs `task` once the window has shown its first frame with both
    // panels' first listings (or their first rows or errors), or at the
    // latest kFirstFrameWait after it was shown when a listing is slow (or
    // nothing is painted): work that frame does not need stays out of its way.
    void after_first_paint(app::AppTask task);
    static constexpr std::chrono::milliseconds kFirstFrameWait{1000};

    app::App& app() { return *app_; }
    const app::App& app() const { return *app_; }
    void send(app::Message message);

    // What the window does for the Exit request; by default it closes and
    // ends the event loop.
    std::function<void()> on_exit;

    PanelView* panel(app::PanelSide side) const { return panels_[side]; }
    Toolbar* toolbar() const { return toolbar_; }
    TransfersDrawer* drawer() const { return drawer_; }
    DialogOverlay* dialog_overlay() const { return overlay_; }
    QLineEdit* command_line() const { return command_line_; }
    QSplitter* splitter() const { return split_; }
    QPushButton* function_button(std::size_t i) const { return fn_buttons_[i]; }
    const WindowTheme& theme() const { return theme_; }
    // Number of view passes so far (for tests and benchmarks).
    std::uint64_t view_passes() const { return view_passes_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Views follow the state after the queue drains: at once after input,
    // at most once per kViewInterval for the running job's reports.
    void view_due();
    void sync_view();
    void clear_modifiers();
    void window_op(const app::WindowOp& op);
    void sync_theme();
    void sync_button_bar();
    void sync_drag_indicator();
    // The label that follows a drag of rows, made at the first drag.
    QLabel* drag_indicator();
    void painted(QObject* widget);
    bool first_listing_pending() const;
    void run_after_first_paint();

    std::unique_ptr<app::App> app_;
    std::unique_ptr<runtime::QtRuntime<app::Message>> runtime_;
    WindowTheme theme_;
    std::optional<ThemeKeys> theme_keys_;

    Toolbar* toolbar_ = nullptr;
    QWidget* button_bar_ = nullptr;
    QHBoxLayout* button_bar_layout_ = nullptr;
    std::vector<config::ButtonDef> button_defs_;
    bool button_bar_built_ = false;
    QSplitter* split_ = nullptr;
    std::array<PanelView*, 2> panels_{};
    TransfersDrawer* drawer_ = nullptr;
    QLineEdit* command_line_ = nullptr;
    std::array<QPushButton*, 9> fn_buttons_{};
    DialogOverlay* overlay_ = nullptr;
    QLabel* drag_label_ = nullptr;
    QTimer* resize_timer_ = nullptr;
    QTimer* view_timer_ = nullptr;
    QElapsedTimer view_clock_;
    bool view_urgent_ = false;
    // Ten progress repaints a second: enough for a moving count, and a long
    // run of small jobs does not spend the window's time repainting while
    // the next job waits for its start.
    static constexpr qint64 kViewInterval = 100;

    std::optional<std::string> pending_focus_;
    cmd::Modifiers sent_mods_;
    // A mouse event an inner widget leaves alone is delivered again to its
    // parents as the same object: only its first delivery counts.
    struct PointerStamp {
        const QEvent* event;
        int type;
        quint64 timestamp;
        QPointF global;
        bool operator==(const PointerStamp&) const = default;
    };
    std::optional<PointerStamp> last_pointer_;
    bool exiting_ = false;
    // What waits for the first frame; whether that frame has been shown.
    std::optional<app::AppTask> after_first_paint_;
    bool first_frame_shown_ = false;
    bool first_frame_wait_started_ = false;
    QEventLoop* listing_wait_ = nullptr;
    std::uint64_t view_passes_ = 0;
};

}  // namespace zorvik::ui
