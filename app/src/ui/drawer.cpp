#include "ui/drawer.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/listing.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::ui {


namespace {

QString qs(const std::string& s) { return QString::fromStdString(base::display_lossy(s)); }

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

QPushButton* small_button(const std::string& text, int px, const char* padding) {
    auto* b = new QPushButton(QString::fromStdString(text));
    b->setFont(sized(px));
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QPushButton{padding:%1;}").arg(QLatin1String(padding)));
    return b;
}

}  // namespace

std::string job_label_text(const ops::JobLabel& label) {
    if (label.key.empty()) return label.name;
    return i18n::tr_args(label.key, {{"name", label.name}});
}

int drawer_height(float h) { return static_cast<int>(std::lround(std::max(h, 48.0f))); }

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
    if (job.bytes_total > 0)
        s.fraction = static_cast<float>(job.bytes_done) / static_cast<float>(job.bytes_total);
    else if (job.files_total > 0)
        s.fraction = static_cast<float>(job.files_done) / static_cast<float>(job.files_total);
    if (job.bytes_total > 0) {
        s.text = fmt::format("{} / {}", app::format_size(job.bytes_done, binary_units, decimals),
                             app::format_size(job.bytes_total, binary_units, decimals));
    } else if (job.files_total > 1) {
        s.text = fmt::format("{}%", static_cast<int>(std::lround(std::min(s.fraction * 100.0f, 100.0f))));
    }
    return s;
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

    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->verticalScrollBar()->setFixedWidth(10);
    scroll_->setContentsMargins(8, 8, 0, 8);
    list_ = new QWidget;
    list_layout_ = new QVBoxLayout(list_);
    list_layout_->setContentsMargins(4, 2, 4, 2);
    list_layout_->setSpacing(2);
    list_layout_->addStretch(1);
    scroll_->setWidget(list_);
    auto* holder = new QWidget;
    auto* hl = new QVBoxLayout(holder);
    hl->setContentsMargins(8, 8, 0, 8);
    hl->addWidget(scroll_);
    col->addWidget(holder, 1);

    auto* bar = new QWidget;
    auto* bl = new QHBoxLayout(bar);
    bl->setContentsMargins(4, 2, 4, 2);
    bl->setSpacing(4);
    bl->addStretch(1);
    cancel_all_ = small_button(i18n::tr("drawer-cancel-all"), 11, "2px 8px");
    bl->addWidget(cancel_all_);
    QObject::connect(cancel_all_, &QPushButton::clicked, this, [this] { send_(app::msg::CancelAll{}); });
    col->addWidget(bar);
    hide();
}

void TransfersDrawer::rebuild(const app::App& a) {
    for (QWidget* w : rows_) delete w;
    rows_.clear();
    status_text_ = nullptr;
    progress_ = nullptr;
    int at = 0;
    auto add_row = [&](const char* mark, const std::string& label) {
        auto* row = new QWidget;
        auto* rl = new QHBoxLayout(row);
        rl->setContentsMargins(0, 0, 0, 0);
        rl->setSpacing(6);
        auto* m = new QLabel(QString::fromUtf8(mark));
        m->setFont(sized(11));
        m->setFixedWidth(14);
        rl->addWidget(m, 0, Qt::AlignVCenter);
        auto* l = new QLabel(qs(label));
        l->setFont(sized(12));
        rl->addWidget(l, 1, Qt::AlignVCenter);
        list_layout_->insertWidget(at++, row);
        rows_.push_back(row);
        return rl;
    };
    if (const auto& r = a.transfers.running()) {
        auto* rl = add_row("\u25b6", job_label_text(r->label));
        auto* status = new QWidget;
        auto* sl = new QVBoxLayout(status);
        sl->setContentsMargins(0, 0, 0, 0);
        sl->setSpacing(2);
        const JobStatus js = job_status(*r, a.config.size_binary_units, a.config.size_decimals);
        if (js.progress) {
            progress_ = new QProgressBar;
            progress_->setRange(0, 1000);
            progress_->setTextVisible(false);
            progress_->setFixedHeight(8);
            progress_->setMinimumWidth(160);
            sl->addWidget(progress_);
        }
        status_text_ = new QLabel;
        status_text_->setFont(sized(js.progress ? 10 : 11));
        if (js.error) status_text_->setStyleSheet(QStringLiteral("color: rgb(230,77,77);"));
        sl->addWidget(status_text_);
        rl->addWidget(status, 0, Qt::AlignVCenter);
        if (!r->outcome) {
            auto* cancel = small_button(i18n::tr("button-cancel"), 10, "1px 6px");
            QObject::connect(cancel, &QPushButton::clicked, this,
                             [this, id = r->id] { send_(app::msg::CancelJob{id}); });
            rl->addWidget(cancel, 0, Qt::AlignVCenter);
        }
    }
    for (const auto& q : a.transfers.waiting()) {
        auto* rl = add_row("\u25f7", job_label_text(q.label));
        auto* remove = small_button(i18n::tr("drawer-remove"), 10, "1px 6px");
        QObject::connect(remove, &QPushButton::clicked, this,
                         [this, id = q.id] { send_(app::msg::RemoveQueuedJob{id}); });
        rl->addWidget(remove, 0, Qt::AlignVCenter);
    }
}

void TransfersDrawer::sync(const app::App& a) {
    const auto& running = a.transfers.running();
    const auto& waiting = a.transfers.waiting();
    if (!running && waiting.empty()) {
        if (!rows_.empty()) rebuild(a);
        shape_.clear();
        hide();
        return;
    }
    // The rows are rebuilt only when the set of rows or the running row's
    // kind of status changes; progress is updated in place.
    std::string shape;
    if (running) {
        const JobStatus js = job_status(*running, a.config.size_binary_units, a.config.size_decimals);
        shape = fmt::format("r{}:{}:{}:{}:{}|", running->id, running->outcome ? 1 : 0, js.progress ? 1 : 0,
                            js.error ? 1 : 0, job_label_text(running->label));
    }
    for (const auto& q : waiting) shape += fmt::format("w{}:{}|", q.id, job_label_text(q.label));
    if (shape != shape_) {
        shape_ = shape;
        rebuild(a);
    }
    if (running) {
        const JobStatus js = job_status(*running, a.config.size_binary_units, a.config.size_decimals);
        if (status_text_) status_text_->setText(qs(js.text));
        if (progress_) progress_->setValue(static_cast<int>(std::lround(std::clamp(js.fraction, 0.0f, 1.0f) * 1000)));
    }
    cancel_all_->setText(QString::fromStdString(i18n::tr("drawer-cancel-all")));
    setFixedHeight(drawer_height(a.config.queue_panel_height));
    show();
}

}  // namespace zorvik::ui
