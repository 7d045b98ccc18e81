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
class QLineEdit;
class QScrollArea;
class QVBoxLayout;
class QWidget;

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
// Writes `value` into the dialog input without echoing an edit.
void set_input(ViewParts& parts, const std::string& value);

}  // namespace zorvik::ui::dialogs
