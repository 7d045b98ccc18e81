// The in-window dialog layer: a dimmed overlay over the whole window with
// the open dialog in a container at most 560 px wide. It mirrors App's
// dialog slot: the content is rebuilt when another dialog opens and updated
// in place (input text, check box, focused button) while it stays open.
// Its widgets emit the dialogs' sub-messages.
#pragma once

#include <QWidget>

#include <string>
#include <vector>

#include "app/app.hpp"
#include "ui/dialog_fragments.hpp"
#include "ui/theme.hpp"

class QCheckBox;
class QFrame;
class QLineEdit;
class QVBoxLayout;

class QKeyEvent;

namespace zorvik::ui {

// The keys text of one command in the help dialog: every chord bound to it,
// in the order of their canonical texts, joined by "  ·  ".
std::string help_keys_text(const cmd::Keymap& keymap, cmd::CommandId command);
// One chord as the help dialog writes it ("Ctrl+Shift+Tab", "F5", "Del").
std::string help_chord_text(const cmd::KeyChord& chord);

// Identity of a dialog's content: equal while only its edited fields or its
// focus changed.
std::string dialog_shape(const app::Dialog& dialog);

class DialogOverlay : public QWidget {
public:
    DialogOverlay(SendInner send, QWidget* parent);

    void sync(const app::App& app, const WindowTheme& theme);
    // Gives the keyboard focus to the dialog's text input, if it has one.
    void focus_input();
    // The dialog's share of a key the window has not given to a text
    // field: Tab and Shift+Tab walk its controls (the first Tab enters the
    // dialog); Space and Enter press the focused button or toggle the
    // focused check box (Enter on a check box confirms through the first
    // field); left / right walk a group of choice buttons; up, down, PgUp,
    // PgDn, Home and End scroll a dialog that has no rows of its own. True
    // when the focused widget takes the key itself; the other keys go on
    // to the App's dialog keys.
    bool takes_key(const QKeyEvent& event);

    QFrame* container() const { return container_; }
    QLineEdit* input() const { return input_; }
    QCheckBox* check_box() const { return check_; }
    QWidget* content() const { return content_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;

private:
    void build(const app::Dialog& dialog, const app::App& app);
    void update_fields(const app::Dialog& dialog);
    void size_container(const app::Dialog& dialog);
    void restyle(const WindowTheme& theme);
    // The controls Tab walks, in the order they were built.
    std::vector<QWidget*> controls() const;
    void enable_keyboard();
    bool scroll_by_key(int key);
    void follow_focus();
    // Tells the App which button of its focus row the keyboard reached.
    void report_focus(QWidget* now);

    SendInner send_;
    QFrame* container_ = nullptr;
    QVBoxLayout* container_layout_ = nullptr;
    QWidget* content_ = nullptr;
    QLineEdit* input_ = nullptr;
    QCheckBox* check_ = nullptr;
    std::string shape_;
    bool open_ = false;
    bool focus_by_app_ = false;
    bool rows_by_app_ = false;
    bool follow_app_focus_ = false;
    std::size_t kind_ = 0;  // the Dialog alternative shown
    int kept_height_ = 0;
    bool capturing_ = false;
    // Held, so that a later theme cannot come at the address of this one.
    WindowTheme styled_for_;
};

}  // namespace zorvik::ui
