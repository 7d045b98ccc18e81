// What the views of the dialogs share: the context a view builds into, the
// widgets the overlay updates in place while the dialog stays open, and the
// small builders of texts, scroll areas and button rows they all use.
#pragma once

#include <QLabel>
#include <QString>

#include <cstdint>
#include <string>

#include "app/app.hpp"
#include "ui/dialog_fragments.hpp"

class QCheckBox;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace zorvik::widget_ext {
class VirtualRowList;
struct ScrollRequest;
}  // namespace zorvik::widget_ext

namespace zorvik::ui::dialogs {

// The widgets of the open dialog that follow its fields.
struct ViewParts {
    QWidget* content = nullptr;
    QLineEdit* input = nullptr;
    QCheckBox* check = nullptr;
};

// What a view builds into: the dialog's column, the sender of its
// sub-messages and the state it reads besides the dialog itself.
struct ViewBuild {
    QVBoxLayout* col = nullptr;
    SendInner send;
    const app::App& app;
    ViewParts& parts;
};

QString qs(const std::string& s);
// The object name of the open dialog's input, which the window gives the focus.
QString dialog_input_name();
QString lossy(const std::string& s);
// A plain-text label of `px` pixels, grey (0.6) when asked.
QLabel* text(const QString& t, int px, bool grey = false, bool wrap = true);
// The file name of a path, or the whole path when it has none.
std::string name_of(const std::string& path);
QScrollArea* scroller(QWidget* inner, int height);
// Fill space and one standard button (size 12, padding 4/12) sending `press`.
QWidget* close_row(const QString& label, const SendInner& send, const app::InnerMessage& press);

void add_title(ViewBuild& b, const std::string& text, int px = 18);
// The dialog input: fixed id, placeholder, 6 px padding; edits send
// DialogInput, Enter sends DialogConfirm.
QLineEdit* add_input(ViewBuild& b, const std::string& placeholder);
// Fill space, the Cancel button (index 0) and the confirm button (index 1).
void add_choice_row(ViewBuild& b, std::uint8_t focus, const std::string& confirm, bool bold_confirm = false,
                    const std::string& cancel_key = "button-cancel");
// A named button that takes no focus: `px` pixel text, `pad_v`/`pad_h` padding.
QPushButton* named_button(const QString& label, const QString& name, ButtonKind kind, int px = 12, int pad_v = 4,
                          int pad_h = 12);
// A row of buttons at the foot of the column, 8 px apart and pushed to the
// right: the caller adds the buttons to the layout it returns.
QHBoxLayout* add_button_row(ViewBuild& b);
// The virtual row list of a dialog's rows (striped, 4 px inset), taking the
// column's spare height. Its rows are built by the caller's row builder.
widget_ext::VirtualRowList* add_row_list(ViewBuild& b, const QString& name, float row_height, float text_size);
// Brings the list up to the dialog's rows: their count, the cursor on the
// selection (clamped), the scroll request, and a repaint of the rows in view.
void follow_rows(widget_ext::VirtualRowList* list, std::uint64_t rows, std::uint64_t selection,
                 const widget_ext::ScrollRequest& request, std::uint64_t request_id);
// Writes `value` into the dialog input without echoing an edit.
void set_input(ViewParts& parts, const std::string& value);

}  // namespace zorvik::ui::dialogs
