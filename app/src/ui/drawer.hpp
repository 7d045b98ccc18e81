// The transfers drawer under the panels: a resize handle, the running job
// with its progress or outcome, the waiting jobs with their Remove buttons
// and a Cancel all bar. Shown while a job runs or waits.
#pragma once

#include <QFrame>

#include <functional>
#include <string>
#include <vector>

#include "app/app.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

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

class TransfersDrawer : public QFrame {
public:
    explicit TransfersDrawer(std::function<void(app::Message)> send, QWidget* parent = nullptr);

    // Shows, fills and sizes the drawer; hides it when no job runs or waits.
    void sync(const app::App& app);

    QWidget* handle() const { return handle_; }
    QPushButton* cancel_all_button() const { return cancel_all_; }
    // The rows shown now: the running one first, then the waiting ones.
    const std::vector<QWidget*>& rows() const { return rows_; }

private:
    void rebuild(const app::App& app);

    std::function<void(app::Message)> send_;
    QWidget* handle_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* list_layout_ = nullptr;
    QPushButton* cancel_all_ = nullptr;
    std::vector<QWidget*> rows_;
    std::string shape_;
    // Parts of the running row updated in place.
    QLabel* status_text_ = nullptr;
    QProgressBar* progress_ = nullptr;
};

}  // namespace zorvik::ui
