// The transfers drawer under the panels: a resize handle, the running job
// with its progress or outcome, the failed jobs kept until dismissed, the
// waiting jobs with their Remove buttons and a Cancel all bar. Shown while a
// job runs, waits or is kept. The job list is virtual: only the rows in view
// exist as widgets, so a queue of any length costs the same per view pass.
#pragma once

#include <QFrame>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/app.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollBar;

namespace zorvik::ui {

// The running row's status: the text, whether a progress bar is shown and
// its fraction, and whether the text is an error (drawn in red).
struct JobStatus {
    std::string text;
    bool progress = false;
    float fraction = 0;
    bool error = false;
};
JobStatus job_status(const ops::RunningJob& job, bool binary_units, std::uint8_t decimals);

// The drawer's height for the configured one.
int drawer_height(float queue_panel_height);

// The translated label of a job.
std::string job_label_text(const ops::JobLabel& label);

// One row widget of the job list, reused for whichever job scrolls into it.
class JobRow : public QWidget {
public:
    enum class Kind : std::uint8_t { Running, Failed, Waiting };
    explicit JobRow(std::function<void(Kind, std::uint64_t)> pressed);

    // Fills the row; parts that did not change are left alone.
    void set_running(const ops::RunningJob& job, const JobStatus& status);
    void set_failed(const ops::FailedJob& job);
    void set_waiting(const ops::QueuedJob& job);

    Kind kind() const { return kind_; }
    std::uint64_t id() const { return id_; }
    QLabel* label() const { return label_; }
    QLabel* status_text() const { return status_text_; }
    QProgressBar* progress() const { return progress_; }
    // Cancel on the running row, Close on a failed one, Remove on a waiting one.
    QPushButton* button() const { return button_; }

private:
    void set_common(Kind kind, std::uint64_t id, const char* mark, const std::string& label,
                    const std::string& button_key);

    std::function<void(Kind, std::uint64_t)> pressed_;
    Kind kind_ = Kind::Waiting;
    std::uint64_t id_ = ~std::uint64_t{0};
    std::string mark_text_, label_text_, button_key_;
    QLabel* mark_ = nullptr;
    QLabel* label_ = nullptr;
    QWidget* status_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_text_ = nullptr;
    QPushButton* button_ = nullptr;
};

class TransfersDrawer : public QFrame {
public:
    explicit TransfersDrawer(std::function<void(app::Message)> send, QWidget* parent = nullptr);

    // Shows, fills and sizes the drawer; hides it when no job runs, waits or
    // is kept. Costs the rows in view, not the length of the queue.
    void sync(const app::App& app);

    QWidget* handle() const { return handle_; }
    QPushButton* cancel_all_button() const { return cancel_all_; }
    QScrollBar* scroll_bar() const { return bar_; }
    // The rows shown now, top to bottom: the running one first, then the
    // kept failures, then the waiting jobs in queue order.
    std::vector<JobRow*> rows() const;
    // Row widgets created so far (they are reused, never rebuilt).
    std::size_t row_widgets() const { return pool_.size(); }
    // Total rows of the list, shown or not.
    std::size_t row_total() const { return total_; }

    static constexpr int kRowPitch = 24;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layout_rows();

    std::function<void(app::Message)> send_;
    const app::App* app_ = nullptr;
    QWidget* handle_ = nullptr;
    QWidget* viewport_ = nullptr;
    QScrollBar* bar_ = nullptr;
    QPushButton* cancel_all_ = nullptr;
    std::vector<JobRow*> pool_;
    std::size_t total_ = 0;
    std::size_t shown_ = 0;
};

}  // namespace zorvik::ui
