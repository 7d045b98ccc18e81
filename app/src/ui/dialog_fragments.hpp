// Small builders of the pieces that recur in the dialogs: the Cancel and
// confirm row, the focus-highlighted buttons, the conflict answers, the
// multi-rename case buttons and fields, the update dialog's footer and the
// permission rows of the attributes dialog. Each builds fresh widgets;
// buttons whose look follows a focus index carry that index, so that
// refresh_focus() can restyle them when the index changes.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <string>

#include "app/app.hpp"

class QCheckBox;
class QPushButton;
class QWidget;

namespace zorvik::ui {

using SendInner = std::function<void(app::InnerMessage)>;
using SendByte = std::function<void(std::uint8_t)>;

enum class ButtonKind : std::uint8_t { Standard, Suggested, Destructive };
void set_button_kind(QPushButton* button, ButtonKind kind);
ButtonKind button_kind(const QPushButton* button);

// Fill space, Cancel (standard) and the confirm button (suggested), 8 apart.
QWidget* dialog_buttons(const QString& confirm_label, const SendInner& send);

// A button of a focus row: suggested while `focused` equals `index`.
QPushButton* focus_button(std::uint8_t focused, const QString& label, std::uint8_t index,
                          const app::InnerMessage& press, const SendInner& send);
// An answer of the overwrite-conflict dialog (label size 12, padding 4/10).
QPushButton* conflict_choice_button(std::uint8_t focused, const QString& label, std::uint8_t index, std::uint8_t answer,
                                    const SendByte& send);
// A case button of the multi-rename dialog (label size 11, padding 2/8).
QPushButton* case_choice_button(std::uint8_t current, const QString& label, std::uint8_t case_index,
                                const SendByte& send);
// The update dialog's actions.
constexpr std::uint8_t kUpdateDownload = 0;
constexpr std::uint8_t kUpdateRestart = 1;
constexpr std::uint8_t kUpdateDismiss = 2;
// Fill space, the secondary ("update-dismiss", sending kUpdateDismiss) and
// the primary button ("update-confirm", sending `primary_action`).
QWidget* update_buttons(const QString& secondary, const QString& primary, std::uint8_t primary_action,
                        const SendByte& send);
// A size-10 label over an input whose placeholder is the label.
QWidget* labelled_field(const QString& label, const QString& value, std::uint8_t field,
                        const std::function<void(std::string, std::uint8_t)>& send);
// A 54-px label and three permission boxes, 12 apart.
QWidget* permission_row(const QString& label, std::uint32_t mode, std::uint32_t read, std::uint32_t write,
                        std::uint32_t execute, const std::function<void(std::uint32_t)>& toggle);
QCheckBox* permission_checkbox(std::uint32_t mode, std::uint32_t bit, const std::function<void(std::uint32_t)>& toggle);

// Restyles every focus-indexed button under `root` for the focus index;
// `destructive_index` (when set) is drawn destructive instead of suggested.
void refresh_focus(QWidget* root, std::uint8_t focused, int destructive_index = -1);

}  // namespace zorvik::ui
