// The permission editor: the selection, the grid of read, write and execute
// boxes for owner, group and others, the special bits, the octal input with
// its error line, Cancel and Apply.
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <utility>

#include <fmt/format.h>

#include "i18n/i18n.hpp"
#include "ui/dialogs/dialog_views.hpp"

namespace zorvik::ui::dialogs {

namespace {

// Edits one set of permission bits through two views, the check boxes and the octal input. Neither
// view changes the other directly: a click or a keystroke goes out as an AttributesMsg, and update
// writes the resulting bits, octal text and error state back into the widgets. build and update
// meet through object names, so a box named in build must have its bit in this table to be kept
// current. build leaves the octal text, the error line and the confirm button to update, which
// therefore has to run after it.
constexpr std::uint32_t kBits[] = {0400, 0200, 0100, 0040, 0020, 0010, 0004, 0002, 0001, 04000, 02000, 01000};

// The bit is written in base 8 without leading zeros: 0400 gives "attr-bit-400" and 0001 gives
// "attr-bit-1". build and update both take the name from here, so they cannot drift apart.
QString bit_id(std::uint32_t bit) { return QStringLiteral("attr-bit-%1").arg(bit, 0, 8); }

}  // namespace

// Only the paths make up the identity. Bits, octal text and error are left out on purpose: they
// change with each edit, and a rebuild would replace the input while the user is typing in it.
std::string shape(const app::dialog::Attributes& v) {
    std::string s;
    for (const auto& p : v.paths) s += p + "\n";
    return s;
}

void build(const app::dialog::Attributes& v, ViewBuild& b) {
    SendInner send = b.send;
    // Wraps an editor message in the dialog's envelope. The lambdas hold copies of the sender, so
    // the widgets can keep them after build returns.
    auto msg = [send](app::AttributesMsg m) { send(app::inner::Attributes{std::move(m)}); };
    auto toggle = [msg](std::uint32_t bit) { msg(app::attributes::BitsToggled{bit}); };

    add_title(b, i18n::tr("attr-title"));
    if (v.paths.empty()) {
        b.col->addWidget(text(qs(i18n::tr("attr-no-files")), 12));
    } else if (v.paths.size() == 1) {
        b.col->addWidget(text(lossy(name_of(v.paths[0])), 12));
    } else {
        b.col->addWidget(text(qs(i18n::tr_args("attr-n-files", {{"count", std::to_string(v.paths.size())}})), 12));
        auto* list = new QWidget;
        auto* ll = new QVBoxLayout(list);
        ll->setContentsMargins(0, 0, 0, 0);
        ll->setSpacing(2);
        // At most eight names are listed, which keeps the dialog's height bounded for a large
        // selection. With 11 paths the loop shows 8 and the line below counts the other 3; with
        // exactly 8 that line is absent.
        for (std::size_t i = 0; i < v.paths.size() && i < 8; ++i)
            ll->addWidget(text(QStringLiteral("  ") + lossy(name_of(v.paths[i])), 11));
        if (v.paths.size() > 8)
            ll->addWidget(text(
                QStringLiteral("  ") + qs(i18n::tr_args("attr-more", {{"count", std::to_string(v.paths.size() - 8)}})),
                11));
        b.col->addWidget(list);
    }

    auto* grid = new QWidget;
    auto* gl = new QVBoxLayout(grid);
    gl->setContentsMargins(0, 0, 0, 0);
    gl->setSpacing(4);
    auto* head = new QWidget;
    auto* hl = new QHBoxLayout(head);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->setSpacing(4);
    // The column heads are padded with spaces to stand over the boxes; the first, blank one covers
    // the column of row names.
    for (const char* t : {"       ", "  Read  ", "  Write  ", "  Exec  "})
        hl->addWidget(text(QString::fromLatin1(t), 12, false, false));
    hl->addStretch(1);
    gl->addWidget(head);
    auto add_row = [&](const char* head_text, std::uint32_t r, std::uint32_t w, std::uint32_t x) {
        QWidget* row = permission_row(QString::fromLatin1(head_text), v.bits, r, w, x, toggle);
        // The boxes are named by position, so permission_row has to create them in the order read,
        // write, execute. In another order a box would carry the name of a different bit and
        // update would set it wrongly.
        auto boxes = row->findChildren<QCheckBox*>();
        const std::uint32_t bits[] = {r, w, x};
        for (qsizetype i = 0; i < boxes.size() && i < 3; ++i) boxes[i]->setObjectName(bit_id(bits[i]));
        gl->addWidget(row);
    };
    add_row("Owner ", 0400, 0200, 0100);
    add_row("Group ", 0040, 0020, 0010);
    add_row("Other ", 0004, 0002, 0001);
    auto* special = new QWidget;
    auto* sl = new QHBoxLayout(special);
    sl->setContentsMargins(0, 0, 0, 0);
    sl->setSpacing(12);
    auto* sh = text(QStringLiteral("Special "), 12, false, false);
    sh->setFixedWidth(54);
    sl->addWidget(sh);
    // The special bits have captions of their own and so are built one by one, but they get names
    // from the same bit_id and are updated by the same loop as the grid.
    for (auto [label, bit] : {std::pair{"SUID", 04000u}, std::pair{"SGID", 02000u}, std::pair{"Sticky", 01000u}}) {
        QCheckBox* box = permission_checkbox(v.bits, bit, toggle);
        box->setText(QString::fromLatin1(label));
        box->setObjectName(bit_id(bit));
        box->setFocusPolicy(Qt::NoFocus);
        sl->addWidget(box);
    }
    sl->addStretch(1);
    gl->addWidget(special);
    b.col->addWidget(grid);

    auto* octal_row = new QWidget;
    auto* ol = new QHBoxLayout(octal_row);
    ol->setContentsMargins(0, 0, 0, 0);
    ol->setSpacing(8);
    ol->addWidget(text(qs(i18n::tr("attr-octal")), 12, false, false));
    auto* input = new QLineEdit;
    input->setObjectName(dialog_input_name());
    input->setPlaceholderText(QStringLiteral("0000"));
    input->setFixedWidth(80);
    input->setStyleSheet(QStringLiteral("QLineEdit{padding:4px;}"));
    // textEdited fires for the user's typing only, not for setText, so text written by the program
    // does not come back as an OctalEdited message.
    QObject::connect(input, &QLineEdit::textEdited, input,
                     [msg](const QString& t) { msg(app::attributes::OctalEdited{t.toStdString()}); });
    QObject::connect(input, &QLineEdit::returnPressed, input, [msg] { msg(app::attributes::Apply{}); });
    ol->addWidget(input);
    ol->addStretch(1);
    b.col->addWidget(octal_row);
    b.parts.input = input;

    auto* error = text(qs(i18n::tr("attr-octal-invalid")), 11);
    // update finds the line by this name to show or hide it; build itself does not hide it.
    error->setObjectName(QStringLiteral("attr-octal-invalid"));
    error->setStyleSheet(QStringLiteral("color: rgb(230,77,77);"));
    b.col->addWidget(error);

    QWidget* buttons = dialog_buttons(qs(i18n::tr("button-apply")), b.send);
    b.col->addWidget(buttons);
}

// Writes the state into the widgets that build made. The input is handled first through the parts;
// the rest is looked up by name below the content and skipped where it is not found.
void update(const app::dialog::Attributes& v, ViewParts& p) {
    set_input(p, v.octal);
    if (!p.content) return;
    // Only boxes that differ from the state are touched. With bits 0644, 0400 is set and the
    // owner's read box is checked, while 0100 is clear and the owner's execute box is not.
    for (std::uint32_t bit : kBits)
        if (auto* box = p.content->findChild<QCheckBox*>(bit_id(bit));
            box && box->isChecked() != ((v.bits & bit) != 0)) {
            // Without the blocker setChecked would emit toggled, and a box that merely follows the
            // state could report a click nobody made.
            const QSignalBlocker block(box);
            box->setChecked((v.bits & bit) != 0);
        }
    if (auto* e = p.content->findChild<QWidget*>(QStringLiteral("attr-octal-invalid"))) e->setVisible(v.error);
    if (auto* c = p.content->findChild<QPushButton*>(QStringLiteral("dialog-confirm"))) {
        // While the octal text is invalid the confirm button is disabled and also loses its
        // highlight, so that it does not look like the next step.
        c->setEnabled(!v.error);
        set_button_kind(c, v.error ? ButtonKind::Standard : ButtonKind::Suggested);
    }
}

}  // namespace zorvik::ui::dialogs
