/*
 * Builds the widgets that the dialog views stack in their column, and brings some of them up to
 * date later. The builders create widgets without a parent; adding them to the column's layout
 * hands them over to Qt's ownership. User actions leave as inner messages through a copy of the
 * sender held by the signal handlers. Two pairs work together: add_input records its field in
 * ViewParts, where set_input looks for it, and add_row_list makes a list that stays without rows
 * until follow_rows gives it a count.
 */
#include "ui/dialogs/dialog_parts.hpp"
#include "ui/display_text.hpp"
#include "ui/fonts.hpp"

#include <QCheckBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

#include "i18n/i18n.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/widget_ext/virtual_row_list.hpp"

namespace zorvik::ui::dialogs {

QString qs(const std::string& s) { return QString::fromStdString(s); }
// The length is passed along with the pointer, so the id needs no terminating null.
QString dialog_input_name() {
    return QString::fromLatin1(app::kDialogInputId.data(), static_cast<qsizetype>(app::kDialogInputId.size()));
}

QString lossy(const std::string& s) { return QString::fromStdString(base::display_lossy(s)); }

QLabel* text(const QString& t, int px, bool grey, bool wrap) {
    auto* l = new QLabel(t);
    QFont f = l->font();
    f.setPixelSize(px);
    l->setFont(f);
    l->setWordWrap(wrap);
    // Qt would otherwise guess the format, and a file named "<b>x</b>" would show as a bold x.
    l->setTextFormat(Qt::PlainText);
    if (grey) l->setStyleSheet(QStringLiteral("color: rgb(153,153,153);"));
    return l;
}

std::string name_of(const std::string& path) {
    auto n = base::path_file_name(path);
    return n ? *n : path;
}

QScrollArea* scroller(QWidget* inner, int height) {
    auto* area = new QScrollArea;
    area->setWidget(inner);
    // The inner widget takes the width of the viewport, so long labels wrap; with the horizontal
    // bar off there is no other way to reach them.
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setFixedHeight(height);
    area->verticalScrollBar()->setFixedWidth(10);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return area;
}

QWidget* close_row(const QString& label, const SendInner& send, const app::InnerMessage& press) {
    auto* row = new QWidget;
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->addStretch(1);
    auto* b = new QPushButton(button_text(label));
    QFont f = b->font();
    f.setPixelSize(12);
    b->setFont(f);
    // A click then leaves the keyboard focus where it was.
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QPushButton{padding:4px 12px;}"));
    set_button_kind(b, ButtonKind::Standard);
    // The handler runs long after this call, so it holds copies of the sender and the message.
    QObject::connect(b, &QPushButton::clicked, row, [send, press] { send(press); });
    l->addWidget(b);
    return row;
}

void add_title(ViewBuild& b, const std::string& t, int px) { b.col->addWidget(text(qs(t), px)); }

QLineEdit* add_input(ViewBuild& b, const std::string& placeholder) {
    auto* input = new QLineEdit;
    input->setObjectName(dialog_input_name());
    input->setPlaceholderText(qs(placeholder));
    input->setStyleSheet(QStringLiteral("QLineEdit{padding:6px;}"));
    // The handlers outlive the build, so they capture this copy and not the context `b`.
    SendInner send = b.send;
    // textEdited fires for the user's typing but not for setText, so a value written by set_input
    // is not sent back.
    QObject::connect(input, &QLineEdit::textEdited, input,
                     [send](const QString& t) { send(app::inner::DialogInput{t.toStdString()}); });
    QObject::connect(input, &QLineEdit::returnPressed, input, [send] { send(app::inner::DialogConfirm{}); });
    b.col->addWidget(input);
    b.parts.input = input;
    return input;
}

void add_choice_row(ViewBuild& b, std::uint8_t focus, const std::string& confirm, bool bold_confirm,
                    const std::string& cancel_key) {
    auto* row = new QWidget;
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    l->addStretch(1);
    l->addWidget(focus_button(focus, qs(i18n::tr(cancel_key)), 0, app::inner::DialogCancel{}, b.send));
    auto* c = focus_button(focus, qs(confirm), 1, app::inner::DialogConfirm{}, b.send);
    if (bold_confirm) c->setFont(bold_font(c->font()));
    l->addWidget(c);
    b.col->addWidget(row);
}

QPushButton* named_button(const QString& label, const QString& name, ButtonKind kind, int px, int pad_v, int pad_h) {
    auto* b = new QPushButton(button_text(label));
    b->setObjectName(name);
    QFont f = b->font();
    f.setPixelSize(px);
    b->setFont(f);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QPushButton{padding:%1px %2px;}").arg(pad_v).arg(pad_h));
    set_button_kind(b, kind);
    return b;
}

QHBoxLayout* add_button_row(ViewBuild& b) {
    auto* row = new QWidget;
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    l->addStretch(1);
    b.col->addWidget(row);
    return l;
}

widget_ext::VirtualRowList* add_row_list(ViewBuild& b, const QString& name, float row_height, float text_size) {
    auto* list = new widget_ext::VirtualRowList;
    list->setObjectName(name);
    list->set_row_height(row_height);
    list->set_text_size(text_size);
    list->set_inset(4);
    list->set_striped(true);
    b.col->addWidget(list, 1);
    return list;
}

void follow_rows(widget_ext::VirtualRowList* list, std::uint64_t rows, std::uint64_t selection,
                 const widget_ext::ScrollRequest& request, std::uint64_t request_id) {
    list->set_row_count(rows);
    // An empty list has no cursor, and the test also keeps `rows - 1` from wrapping round at zero.
    // With 5 rows a selection of 9 puts the cursor on row 4.
    list->set_cursor(rows ? std::optional<std::uint64_t>(std::min<std::uint64_t>(selection, rows - 1)) : std::nullopt);
    list->set_scroll_request(request, request_id);
    // The rows may have new contents while count and cursor stay the same, so the repaint is asked
    // for in any case.
    list->update();
}

void set_input(ViewParts& parts, const std::string& value) {
    if (!parts.input) return;
    const QString t = QString::fromStdString(value);
    // setText moves the text cursor to the end, so it is skipped when the text already matches;
    // otherwise typing in the middle of a word would lose its place.
    if (parts.input->text() != t) {
        const QSignalBlocker block(parts.input);
        parts.input->setText(t);
    }
}

}  // namespace zorvik::ui::dialogs
