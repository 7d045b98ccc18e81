/*
 * Draws the job queue as a scrolling list of reused row widgets. sync() stores the App, hides or
 * shows the drawer, sets its height and calls layout_rows(), which treats the running, failed and
 * waiting jobs as one list and fills a pool of rows for the part in view. Scrolling and resizing
 * run layout_rows() again on the stored App. Buttons change no job here: they send a message with
 * the job's id.
 */
#include "ui/drawer.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QCoreApplication>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "app/listing.hpp"
#include "i18n/i18n.hpp"
#include "ui/display_text.hpp"
#include "ui/padded_button.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::ui {

namespace {

// Job names and error texts get their control characters escaped, so a line feed in a file name
// cannot make a label two lines high.
QString qs(const std::string& s) { return display_text(s); }

QFont sized(int px) {
    QFont f;
    f.setPixelSize(px);
    return f;
}

// A press on the strip starts a resize; the moves and the release reach the
// App through the window's pointer events.
class Handle : public QWidget {
public:
    explicit Handle(std::function<void()> pressed) : pressed_(std::move(pressed)) {
        setFixedHeight(6);
        setCursor(Qt::SizeVerCursor);
        setAutoFillBackground(true);
        setBackgroundRole(QPalette::Mid);
    }

protected:
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) pressed_();
    }

private:
    std::function<void()> pressed_;
};

QPushButton* small_button(const std::string& text, int px, int vertical, int horizontal) {
    auto* b = new PaddedButton(QString::fromStdString(text), vertical, horizontal);
    b->setFont(sized(px));
    // A click on a drawer button leaves the keyboard focus where it was.
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

}  // namespace

std::string job_label_text(const ops::JobLabel& label) {
    // Without a key the name is already the whole label and is not translated.
    if (label.key.empty()) return label.name;
    return i18n::tr_args(label.key, {{"name", label.name}});
}

// The floor of 48 applies before rounding: 30 gives 48, and 120.6 gives 121.
int drawer_height(float h) { return static_cast<int>(std::lround(std::max(h, 48.0f))); }

// The outcome is checked first, so a finished job reports its result whatever its phase says.
// Preparing comes next and shows the files and bytes found so far. Only a job past both gets a
// progress bar.
JobStatus job_status(const ops::RunningJob& job, bool binary_units, std::uint8_t decimals) {
    JobStatus s;
    if (job.outcome) {
        switch (job.outcome->kind) {
            case ops::JobOutcome::Kind::Done: s.text = i18n::tr("drawer-done"); break;
            case ops::JobOutcome::Kind::Failed:
                s.text = i18n::tr_args("drawer-error", {{"error", job.outcome->message}});
                s.error = true;
                break;
            case ops::JobOutcome::Kind::Cancelled: s.text = i18n::tr("drawer-cancelled"); break;
        }
        return s;
    }
    if (job.phase == ops::JobPhase::Preparing) {
        s.text = i18n::tr_args("drawer-preparing", {{"files", std::to_string(job.preparing_files)},
                                              {"bytes", app::format_size(job.preparing_bytes, binary_units, decimals)}});
        return s;
    }
    s.progress = true;
    // Bytes are the finer measure and win when their total is known; else files count, so 3 of 4
    // files give 0.75. With both totals at zero the fraction stays 0 and nothing is divided by
    // zero.
    if (job.bytes_total > 0)
        s.fraction = static_cast<float>(job.bytes_done) / static_cast<float>(job.bytes_total);
    else if (job.files_total > 0)
        s.fraction = static_cast<float>(job.files_done) / static_cast<float>(job.files_total);
    if (job.bytes_total > 0) {
        s.text = fmt::format("{} / {}", app::format_size(job.bytes_done, binary_units, decimals),
                             app::format_size(job.bytes_total, binary_units, decimals));
    } else if (job.files_total > 1) {
        // Without a byte total the text is a percentage, 75% for 0.75, capped at 100. A single
        // file gets no text, only the bar.
        s.text = fmt::format("{}%", static_cast<int>(std::lround(std::min(s.fraction * 100.0f, 100.0f))));
    }
    return s;
}

JobRow::JobRow(std::function<void(Kind, std::uint64_t)> pressed) : pressed_(std::move(pressed)) {
    auto* rl = new QHBoxLayout(this);
    rl->setContentsMargins(0, 0, 0, 0);
    rl->setSpacing(6);
    mark_ = new QLabel;
    mark_->setFont(sized(11));
    mark_->setFixedWidth(14);
    rl->addWidget(mark_, 0, Qt::AlignVCenter);
    label_ = new QLabel;
    label_->setFont(sized(12));
    // The layout ignores the label's own width, so a long name is cut off and does not push the
    // status and the button out of the row.
    label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    rl->addWidget(label_, 1, Qt::AlignVCenter);
    status_ = new QWidget;
    auto* sl = new QVBoxLayout(status_);
    sl->setContentsMargins(0, 0, 0, 0);
    sl->setSpacing(2);
    progress_ = new QProgressBar;
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(8);
    progress_->setMinimumWidth(160);
    sl->addWidget(progress_);
    status_text_ = new QLabel;
    status_text_->setFont(sized(11));
    sl->addWidget(status_text_);
    rl->addWidget(status_, 0, Qt::AlignVCenter);
    button_ = small_button(std::string(), 10, 1, 6);
    rl->addWidget(button_, 0, Qt::AlignVCenter);
    // Connected once, but kind and id are read at the moment of the click, so a reused row reports
    // the job it shows now.
    QObject::connect(button_, &QPushButton::clicked, this, [this] { pressed_(kind_, id_); });
}

// Runs for each visible row on each view pass and scroll step, so the last texts are remembered
// and a label is touched only when its text differs.
void JobRow::set_common(Kind kind, std::uint64_t id, const char* mark, const std::string& label,
                        const std::string& button_key) {
    if (mark_text_ != mark) {
        mark_text_ = mark;
        mark_->setText(QString::fromUtf8(mark));
    }
    // Set without a comparison, since two jobs can have the same label and still need their own id
    // on the button.
    kind_ = kind;
    id_ = id;
    if (label != label_text_) {
        label_text_ = label;
        label_->setText(qs(label));
    }
    if (button_key != button_key_) {
        button_key_ = button_key;
        if (!button_key.empty()) button_->setText(QString::fromStdString(i18n::tr(button_key)));
    }
    // An empty key hides the button. It is remembered as well, so the next key that is not empty
    // sets the text again.
    button_->setVisible(!button_key.empty());
}

void JobRow::set_running(const ops::RunningJob& job, const JobStatus& js) {
    // Cancel while it runs; a failure stays until closed, a success or a
    // cancel closes by itself.
    const char* button = !job.outcome ? "button-cancel" : job.outcome->is_failed() ? "button-close" : "";
    // A running job that has failed takes the kind Failed, so its Close button sends a dismissal
    // and not a cancel.
    set_common(job.outcome && job.outcome->is_failed() ? Kind::Failed : Kind::Running, job.id, "\u25b6",
               job_label_text(job.label), button);
    status_->show();
    progress_->setVisible(js.progress);
    // The clamp keeps the bar in its range when more was done than the total announced; 0.25 sets
    // 250 of 1000.
    if (js.progress)
        progress_->setValue(static_cast<int>(std::lround(std::clamp(js.fraction, 0.0f, 1.0f) * 1000)));
    status_text_->setFont(sized(js.progress ? 10 : 11));
    // The empty style matters: it clears the red that an earlier error left on this widget.
    status_text_->setStyleSheet(js.error ? QStringLiteral("color: rgb(230,77,77);") : QString());
    const QString text = qs(js.text);
    if (status_text_->text() != text) status_text_->setText(text);
}

void JobRow::set_failed(const ops::FailedJob& job) {
    set_common(Kind::Failed, job.id, "\u2716", job_label_text(job.label), "button-close");
    status_->show();
    // The widget may have shown the running job before, so its bar has to be hidden explicitly.
    progress_->hide();
    status_text_->setFont(sized(11));
    status_text_->setStyleSheet(QStringLiteral("color: rgb(230,77,77);"));
    const QString text = qs(i18n::tr_args("drawer-error", {{"error", job.message}}));
    if (status_text_->text() != text) status_text_->setText(text);
}

void JobRow::set_waiting(const ops::QueuedJob& job) {
    set_common(Kind::Waiting, job.id, "\u25f7", job_label_text(job.label), "drawer-remove");
    status_->hide();
}

TransfersDrawer::TransfersDrawer(std::function<void(app::Message)> send, QWidget* parent)
    : QFrame(parent), send_(std::move(send)) {
    setObjectName(QStringLiteral("transfers-drawer"));
    setFrameShape(QFrame::Box);
    setLineWidth(1);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    handle_ = new Handle([this] { send_(app::msg::DrawerResizeStart{}); });
    col->addWidget(handle_);

    auto* holder = new QWidget;
    auto* hl = new QHBoxLayout(holder);
    hl->setContentsMargins(8, 8, 0, 8);
    hl->setSpacing(0);
    viewport_ = new QWidget;
    // The viewport is a plain widget, so its resize and wheel events are caught in eventFilter().
    viewport_->installEventFilter(this);
    hl->addWidget(viewport_, 1);
    bar_ = new QScrollBar(Qt::Vertical);
    bar_->setFixedWidth(10);
    bar_->setSingleStep(kRowPitch);
    hl->addWidget(bar_);
    QObject::connect(bar_, &QScrollBar::valueChanged, this, [this](int) { layout_rows(); });
    col->addWidget(holder, 1);

    auto* bar = new QWidget;
    auto* bl = new QHBoxLayout(bar);
    bl->setContentsMargins(4, 2, 4, 2);
    bl->setSpacing(4);
    bl->addStretch(1);
    cancel_all_ = small_button(i18n::tr("drawer-cancel-all"), 11, 2, 8);
    bl->addWidget(cancel_all_);
    QObject::connect(cancel_all_, &QPushButton::clicked, this, [this] { send_(app::msg::CancelAll{}); });
    col->addWidget(bar);
    // Stays hidden until sync() finds a job to show.
    hide();
}

bool TransfersDrawer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == viewport_) {
        if (event->type() == QEvent::Resize) layout_rows();
        if (event->type() == QEvent::Wheel) {
            // The wheel is handed to the scroll bar, whose changed value then calls layout_rows().
            // Returning true ends the handling, so the event does not travel on to the widgets
            // around the list.
            QCoreApplication::sendEvent(bar_, event);
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

std::vector<JobRow*> TransfersDrawer::rows() const {
    // layout_rows() fills the pool from the front, so its first shown_ entries are the visible
    // rows in order.
    return std::vector<JobRow*>(pool_.begin(), pool_.begin() + static_cast<std::ptrdiff_t>(shown_));
}

// Places and fills the row widgets for the rows in view: the list's column
// has padding 2 above and 4 at the sides, one row every kRowPitch pixels.
void TransfersDrawer::layout_rows() {
    // Resize events can arrive before the first sync(), when there is no App to read yet.
    if (!app_) return;
    const auto& running = app_->transfers.running();
    const auto& failed = app_->transfers.failed();
    const auto& waiting = app_->transfers.waiting();
    const std::size_t r = running ? 1 : 0;
    total_ = r + failed.size() + waiting.size();
    const int view_h = std::max(viewport_->height(), 1);
    // Computed in 64 bits and capped at INT_MAX below, so a huge queue cannot overflow the bar's
    // range. Ten rows need 10 * 24 + 4 = 244 pixels; in a view of 100 the largest offset is 144.
    const long long content = static_cast<long long>(total_) * kRowPitch + 4;
    const int max_offset = static_cast<int>(std::min<long long>(std::max<long long>(content - view_h, 0), INT_MAX));
    {
        // A shorter range can move the bar's value, and the signal for that would call this method
        // again from within itself.
        const QSignalBlocker block(bar_);
        bar_->setRange(0, max_offset);
        bar_->setPageStep(view_h);
    }
    // Read after the range is set, so the offset already fits the current number of rows.
    const int offset = bar_->value();
    const std::size_t first = static_cast<std::size_t>(std::max(offset - 2, 0) / kRowPitch);
    // The two extra rows cover the ones cut off at the top and bottom edges. At offset 50 in a
    // view of 100, first is 48 / 24 = 2 and fit is 4 + 2 = 6, so rows 2 to 7 are filled.
    const std::size_t fit = static_cast<std::size_t>(view_h / kRowPitch) + 2;
    const std::size_t last = std::min(total_, first + fit);
    shown_ = last > first ? last - first : 0;
    // The pool only grows, up to the most rows ever in view at once. The viewport owns the widgets
    // as their parent; the pool holds plain pointers.
    while (pool_.size() < shown_) {
        auto* row = new JobRow([this](JobRow::Kind kind, std::uint64_t id) {
            switch (kind) {
                case JobRow::Kind::Running: send_(app::msg::CancelJob{id}); break;
                case JobRow::Kind::Failed: send_(app::msg::JobDismiss{id}); break;
                case JobRow::Kind::Waiting: send_(app::msg::RemoveQueuedJob{id}); break;
            }
        });
        row->setParent(viewport_);
        pool_.push_back(row);
    }
    const int width = viewport_->width() - 8;
    for (std::size_t i = 0; i < pool_.size(); ++i) {
        JobRow* row = pool_[i];
        // Rows left over from a taller view or a longer list are kept for later but must not stay
        // visible.
        if (i >= shown_) {
            row->hide();
            continue;
        }
        // The position in the whole list picks the source: with a running job and two failures,
        // position 0 is the running one, 1 and 2 are the failures, and 4 is waiting[1].
        const std::size_t at = first + i;
        if (at < r)
            row->set_running(*running, job_status(*running, app_->config.size_binary_units, app_->config.size_decimals));
        else if (at < r + failed.size())
            row->set_failed(failed[at - r]);
        else
            row->set_waiting(waiting[at - r - failed.size()]);
        // Row 2 at offset 50 lands at 2 + 48 - 50 = 0. The height is two less than the pitch,
        // which leaves a gap between rows.
        row->setGeometry(4, 2 + static_cast<int>(at) * kRowPitch - offset, width, kRowPitch - 2);
        row->show();
    }
}

void TransfersDrawer::sync(const app::App& a) {
    // Only the address is kept, and scrolling reads through it between calls, so the App has to
    // outlive the drawer.
    app_ = &a;
    const auto& t = a.transfers;
    if (!t.running() && t.waiting().empty() && t.failed().empty()) {
        shown_ = 0;
        for (JobRow* row : pool_) row->hide();
        hide();
        return;
    }
    const QString cancel_all = QString::fromStdString(i18n::tr("drawer-cancel-all"));
    if (cancel_all_->text() != cancel_all) cancel_all_->setText(cancel_all);
    const int h = drawer_height(a.config.queue_panel_height);
    // The height can match by chance before it was ever fixed, so the minimum is compared too.
    if (height() != h || minimumHeight() != h) setFixedHeight(h);
    if (!isVisible()) show();
    // Comes after the sizing; if the viewport changes its height later, the event filter lays the
    // rows out again.
    layout_rows();
}

}  // namespace zorvik::ui
