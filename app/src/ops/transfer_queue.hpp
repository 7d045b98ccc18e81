// The path from a transfer request to running work: the check for targets
// that already exist, the conflict sequence that settles them before
// anything is queued, the split into one job per item, the first-in
// first-out queue of waiting jobs and the running-job slot. It is plain
// state for the window: every call returns what the window must start.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ops/job.hpp"
#include "ops/target_check.hpp"

namespace zorvik::ops {

// Panel sides to reload when a job ends: 0 left, 1 right, 2 none.
using Refresh = std::array<std::uint8_t, 2>;
inline constexpr std::uint8_t kNoSide = 2;

enum class ConflictChoice : std::uint8_t { Skip = 0, SkipAll = 1, Overwrite = 2, OverwriteAll = 3 };
inline constexpr std::uint8_t kConflictCancel = 255;

// A message key ("op-copy", ...) and its `name` argument.
struct JobLabel {
    std::string key;
    std::string name;
    friend bool operator==(const JobLabel&, const JobLabel&) = default;
};

struct QueuedJob {
    JobLabel label;
    TransferJob job;
    std::uint64_t id = 0;  // queue id
    Refresh refresh{kNoSide, kNoSide};
};

// A running job first prepares (counts what it will do), then runs.
enum class JobPhase : std::uint8_t { Running, Preparing };

struct RunningJob {
    JobPhase phase = JobPhase::Running;
    std::uint64_t preparing_files = 0;
    std::uint64_t preparing_bytes = 0;
    JobLabel label;
    std::string current_item;
    std::optional<JobOutcome> outcome;
    CancelFlags flags;
    std::uint64_t id = 0;
    std::uint64_t bytes_done = 0, bytes_total = 0, files_done = 0, files_total = 0;
    Refresh refresh{kNoSide, kNoSide};
};

// A job that failed, kept in the drawer until the user dismisses it, so a
// failure never closes by itself.
struct FailedJob {
    JobLabel label;
    std::string message;
    std::uint64_t id = 0;  // the job id it ran under
};

// What the window must start for a job that became the running one: one
// stream over the engine (see launch_job).
struct StartedJob {
    std::uint64_t id = 0;
    TransferJob job;
    CancelFlags flags;
};

// The conflict dialog's state.
struct ConflictDialog {
    std::string path;        // the first remaining conflict's target
    std::uint64_t index = 0; // conflicts already decided
    std::uint64_t total = 0;
    ConflictChoice focus = ConflictChoice::Overwrite;
};

template <class Item>
struct PendingConflicts {
    std::vector<Item> accepted;
    std::deque<Item> conflicts;
    std::uint64_t total = 0;
    bool is_move = false;  // local set only
    Refresh refresh{kNoSide, kNoSide};
};

// The targets of a request on another file system must be checked in the
// background (target_check_task); its answer goes to enqueue_transfer_batch.
struct TargetCheckNeeded {
    std::vector<VfsTransferItem> items;
    Refresh refresh{kNoSide, kNoSide};
};

// What a finished job leaves for the window to do.
struct JobEnd {
    std::vector<std::uint8_t> reload_sides;  // in order, without duplicates
    std::optional<StartedJob> next;          // the next waiting job, started
    bool dismiss_later = false;              // nothing waits: clear the slot in 5 s
    bool failed = false;                     // failed: kept until the user dismisses it
};

// True for the schemes served inside the program: "file", "search", "trash".
bool is_in_process_scheme(const std::string& scheme);
// A connection of its own for a transfer when the file system can fork one.
VfsPtr fork_or_share_vfs(const VfsPtr& vfs);
std::pair<VfsPtr, VfsPtr> pair_vfs_handles(const VfsPtr& source, const VfsPtr& target);
// Readable metadata (following links) means the path exists.
bool path_exists(const std::string& path);
JobLabel job_label(const TransferJob& job);
// Splits a request into its jobs, in item order.
std::vector<TransferJob> split_request(TransferRequest request);

// Starts the engine for a started job on the blocking pool and returns the
// receiving side of its event stream (bounded at 64); the stream ends after
// Finished.
EventReceiver launch_job(StartedJob job);

class TransferQueue {
public:
    using ExistsFn = std::function<bool(const std::string&)>;
    explicit TransferQueue(ExistsFn exists = path_exists) : exists_(std::move(exists)) {}

    // A local copy or move (source in the program, target on the local disk).
    std::vector<StartedJob> queue_local_transfer(bool is_move, std::vector<CopyItem> items, Refresh refresh);
    // Any other copy or move: a local target is checked at once, another one
    // needs the background check first.
    std::variant<std::vector<StartedJob>, TargetCheckNeeded> queue_vfs_transfer(std::vector<VfsTransferItem> items,
                                                                                  Refresh refresh);
    std::vector<StartedJob> enqueue_transfer_batch(std::vector<CheckedTransferItem> items, Refresh refresh);
    // Requests without a conflict check, and accepted items of a sequence.
    std::vector<StartedJob> enqueue_transfer_jobs(TransferRequest request, Refresh refresh);
    StartedJob start_transfer_job(TransferJob job, Refresh refresh);

    // The conflict dialog's answer (a ConflictChoice value, or 255 for cancel).
    std::vector<StartedJob> answer_conflict(std::uint8_t choice);

    // An event of the running job; true when it was Finished (the window
    // then calls job_finished). Events of other ids change nothing.
    bool apply_event(std::uint64_t id, const OpEvent& event);
    std::optional<JobEnd> job_finished(std::uint64_t id);
    // Clears the slot 5 s after the last job, unless another job took it;
    // also dismisses a kept failure of this job id.
    void dismiss(std::uint64_t id);
    // Every step below costs the same whatever the length of the queue.
    void remove_queued(std::uint64_t queue_id);
    void cancel_running();
    void cancel_all();
    // Quit confirmed while a job runs: remove_partial, then stop; queue emptied.
    void quit();

    const std::optional<RunningJob>& running() const { return running_; }
    const std::deque<QueuedJob>& waiting() const { return waiting_; }
    const std::deque<FailedJob>& failed() const { return failed_; }
    // Some job runs (the slot holds one without an outcome) or waits.
    bool busy() const { return (running_ && !running_->outcome) || !waiting_.empty(); }
    const std::optional<ConflictDialog>& conflict_dialog() const { return dialog_; }
    bool has_pending_conflicts() const { return pending_local_.has_value() || pending_vfs_.has_value(); }

private:
    template <class Item>
    void open_conflicts(std::optional<PendingConflicts<Item>>& slot, PendingConflicts<Item> set);
    void show_dialog();

    ExistsFn exists_;
    std::optional<PendingConflicts<CopyItem>> pending_local_;
    std::optional<PendingConflicts<VfsTransferItem>> pending_vfs_;
    std::optional<ConflictDialog> dialog_;
    // Queue ids only grow, so the queue is sorted by id.
    std::deque<QueuedJob> waiting_;
    std::deque<FailedJob> failed_;
    std::optional<RunningJob> running_;
    std::uint64_t next_job_id_ = 0;
    std::uint64_t next_queue_id_ = 0;
};

}  // namespace zorvik::ops
