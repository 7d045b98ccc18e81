// The path from a transfer request to running work: the check for targets
// that already exist, the conflict sequence that settles them before
// anything is queued, the split into one job per item, the first-in
// first-out queue of waiting jobs and the running-job slot. It is plain
// state for the window: every call returns what the window must start.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ops/job.hpp"
#include "ops/target_check.hpp"
#include "zorvik/base/index_iterator.hpp"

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

class JobChain;

// The jobs of one request, kept once and shared by its waiting jobs and by
// the worker that runs them: a waiting job is only an index into them, and
// becomes a full job (its own item) when it starts or is shown.
class RequestJobs {
public:
    RequestJobs(TransferRequest request, Refresh refresh, std::uint64_t id);
    std::size_t size() const { return size_; }
    // Job i on its own: the request's kind with item i alone.
    TransferJob job(std::size_t i) const;
    Refresh refresh() const { return refresh_; }
    std::uint64_t id() const { return id_; }
    // The folders a copy writes its items into, when they are few; nothing
    // for every other kind of request (which may change any folder shown).
    const std::shared_ptr<const std::vector<std::string>>& written_folders() const { return written_folders_; }

private:
    TransferRequest request_;
    std::size_t size_ = 0;
    Refresh refresh_{kNoSide, kNoSide};
    std::uint64_t id_ = 0;
    std::shared_ptr<const std::vector<std::string>> written_folders_;
};

// A waiting job as the window shows it, built on demand.
struct QueuedJob {
    JobLabel label;
    TransferJob job;
    std::uint64_t id = 0;  // queue id
    Refresh refresh{kNoSide, kNoSide};
    std::uint64_t request = 0;        // the request it came from
    std::shared_ptr<JobChain> chain;  // the worker that holds its job, if any
};

// Consecutive waiting jobs of one request: job indices first.. and queue
// ids first_id.. one by one. A Remove in the middle splits a span in two.
struct JobSpan {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint64_t first_id = 0;
    // Drops the first n jobs (n <= count).
    void drop_front(std::uint32_t n) {
        first += n;
        first_id += n;
        count -= n;
    }
};

// Takes queue id `id` out of sorted spans; false when none holds it.
bool remove_from_spans(std::deque<JobSpan>& spans, std::uint64_t id);

// The waiting jobs, first in first out, as spans of their requests: the
// queue costs a few bytes per request and per Remove, not per job. Jobs are
// read by position (the drawer reads the rows in view one after the other,
// which costs the same whatever the length of the queue).
class WaitingJobs {
public:
    struct Run {
        std::shared_ptr<const RequestJobs> jobs;
        JobSpan span;
        std::shared_ptr<JobChain> chain;
    };

    using iterator = base::IndexIterator<WaitingJobs, QueuedJob>;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    QueuedJob operator[](std::size_t i) const;
    QueuedJob front() const { return (*this)[0]; }
    QueuedJob back() const { return (*this)[size_ - 1]; }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size_}; }

    const std::deque<Run>& runs() const { return runs_; }
    void push(Run run);
    // Takes the front job off.
    void pop_front();
    // Drops the front jobs of `chain` up to queue id `id`.
    void drop_taken(const std::shared_ptr<JobChain>& chain, std::uint64_t id);
    // Removes a job by queue id; `may_remove` is asked first (false: it stays).
    template <class Check>
    void remove(std::uint64_t id, Check may_remove);
    void clear();
    const Run& front_run() const { return runs_.front(); }
    // Hands run i to the worker of `chain`.
    void set_chain(std::size_t run, std::shared_ptr<JobChain> chain) { runs_[run].chain = std::move(chain); }

private:
    // The run that holds position i and the position of its first job.
    std::pair<std::size_t, std::size_t> locate(std::size_t i) const;

    std::deque<Run> runs_;  // sorted by queue id
    std::size_t size_ = 0;
    // The last run located, so that reading rows one after the other does
    // not walk the runs from the front each time.
    mutable std::size_t cached_run_ = 0, cached_start_ = 0;
};

template <class Check>
void WaitingJobs::remove(std::uint64_t id, Check may_remove) {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), id,
                               [](std::uint64_t v, const Run& r) { return v < r.span.first_id; });
    if (it == runs_.begin()) return;
    --it;
    if (id >= it->span.first_id + it->span.count) return;
    if (!may_remove(*it)) return;
    std::deque<JobSpan> one{it->span};
    remove_from_spans(one, id);
    if (one.empty()) {
        runs_.erase(it);
    } else {
        it->span = one.front();
        if (one.size() == 2) {
            Run rest = *it;
            rest.span = one.back();
            runs_.insert(it + 1, std::move(rest));
        }
    }
    --size_;
    cached_run_ = cached_start_ = 0;
}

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
    // See RequestJobs::written_folders: a side showing none of them need not
    // be listed again until the request is over.
    std::shared_ptr<const std::vector<std::string>> written_folders;
    std::shared_ptr<JobChain> chain;  // the worker running the jobs of its request
};

// A job that failed, kept in the drawer until the user dismisses it, so a
// failure never closes by itself.
struct FailedJob {
    JobLabel label;
    std::string message;
    std::uint64_t id = 0;  // the job id it ran under
};

// What the window must start for a job that became the running one: its
// worker runs it and then the rest of its request (see run_chain).
struct StartedJob {
    std::uint64_t id = 0;
    TransferJob job;
    CancelFlags flags;
    // The rest of the job's request, run by the same worker one job after
    // the other (empty when the job's request has nothing else waiting).
    std::shared_ptr<JobChain> chain;
    JobLabel label;
};

// One job of a request handed to its worker, with the ids it was given.
struct ChainLink {
    TransferJob job;
    JobLabel label;
    std::uint64_t queue_id = 0;
    std::uint64_t job_id = 0;
};

// The waiting jobs of one request, shared by the window and the worker that
// runs the request's first job. When a job ends the worker takes the next
// one at once on its own thread instead of going back to the window; the
// window may still take a job back (Remove) or drop the rest (Cancel all,
// quit) until the worker has taken it. Every call costs the same whatever
// the number of jobs, except take_back (a search by queue id).
class JobChain {
public:
    // The jobs of `jobs` in `spans` (sorted by queue id); job index i runs
    // under job id first_job_id + i - spans.front().first.
    JobChain(std::shared_ptr<const RequestJobs> jobs, std::deque<JobSpan> spans, std::uint64_t first_job_id,
             CancelFlags first);

    // Worker: the next job and its fresh flags, which become the current
    // ones; nothing when none is left or the rest was dropped.
    std::optional<std::pair<ChainLink, CancelFlags>> take_next();
    // Worker: at most n of the jobs waiting after queue id `after`, in order.
    std::vector<std::pair<std::uint64_t, TransferJob>> waiting_after(std::uint64_t after, std::size_t n) const;
    // Window: takes a waiting job back; false when the worker has it.
    bool take_back(std::uint64_t queue_id);
    // Window: no further job of the chain starts.
    void close();
    // Window: stops the job the worker runs now (and lets it remove its
    // partial target).
    void stop_current(bool remove_partial);
    std::size_t waiting() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const RequestJobs> jobs_;
    std::deque<JobSpan> spans_;  // sorted by queue id
    std::size_t waiting_ = 0;
    std::uint32_t base_index_ = 0;
    std::uint64_t first_job_id_ = 0;
    CancelFlags current_;
    bool closed_ = false;
};

// A job of a chain that failed while the window was not told each job's end.
struct ChainFailure {
    std::uint64_t job_id = 0;
    JobLabel label;
    std::string message;
};

// What the worker of a chain tells the window, at most once per progress
// interval and once at its end: the job it runs now with its progress, the
// failures since the last report, and with `outcome` the end of the last job.
struct ChainReport {
    std::shared_ptr<JobChain> chain;
    std::uint64_t job_id = 0;
    JobLabel label;
    CancelFlags flags;
    std::uint64_t queue_id = 0;  // 0: the request's first job
    JobPhase phase = JobPhase::Running;
    std::uint64_t preparing_files = 0, preparing_bytes = 0;
    std::uint64_t bytes_done = 0, bytes_total = 0, files_done = 0, files_total = 0;
    std::string current_item;
    std::uint64_t jobs_done = 0;  // jobs of the chain ended so far
    std::vector<ChainFailure> failures;
    std::optional<JobOutcome> outcome;
};

using ChainSink = std::function<bool(ChainReport)>;
using JobRunner = std::function<void(TransferJob, CancelFlags, EventSender)>;

// Runs a started job and then, on the same thread, every job its chain
// hands over, reporting into `sink` (false: nobody listens, stop). The
// runner runs one job to its end (run_job by default).
void run_chain(StartedJob first, const ChainSink& sink, const JobRunner& runner = {});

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
// Which of `paths` exist as `exists` says, asking it only about paths whose
// name a listing of their folder shows where many share one folder.
std::vector<bool> paths_existing(const std::vector<std::string_view>& paths,
                                 const std::function<bool(const std::string&)>& exists);
// Which targets of a local copy or move exist (blocking), by paths_existing.
std::vector<bool> targets_existing(const std::vector<CopyItem>& items,
                                   const std::function<bool(const std::string&)>& exists);
// The targets of a copy or move through file systems onto the local disk,
// checked as `exists` says by paths_existing (blocking).
TargetsChecked local_targets_checked(std::vector<VfsTransferItem> items, Refresh refresh,
                                     const std::function<bool(const std::string&)>& exists);
JobLabel job_label(const TransferJob& job);

class TransferQueue {
public:

    // The jobs of one request are handed to the worker of its first job
    // (StartedJob::chain), which reports with ChainReport.

    // A local copy or move (source in the program, target on the local
    // disk); `there[i]` tells whether item i's target exists (read before,
    // off the window's thread: see targets_existing).
    std::vector<StartedJob> queue_local_transfer(bool is_move, std::vector<CopyItem> items,
                                                 const std::vector<bool>& there, Refresh refresh);
    // A copy or move through file systems, its targets checked before (off
    // the window's thread: local_targets_checked, target_check_task).
    std::vector<StartedJob> enqueue_transfer_batch(std::vector<CheckedTransferItem> items, Refresh refresh);
    // Requests without a conflict check, and accepted items of a sequence.
    std::vector<StartedJob> enqueue_transfer_jobs(TransferRequest request, Refresh refresh);

    // The conflict dialog's answer (a ConflictChoice value, or 255 for cancel).
    std::vector<StartedJob> answer_conflict(std::uint8_t choice);

    // A report of the running job's chain; true when the chain has ended
    // (the window then calls job_finished with the running id). Reports of
    // another chain change nothing.
    bool apply_chain_report(ChainReport report);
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
    const WaitingJobs& waiting() const { return waiting_; }
    const std::deque<FailedJob>& failed() const { return failed_; }
    // Some job runs (the slot holds one without an outcome) or waits.
    bool busy() const { return (running_ && !running_->outcome) || !waiting_.empty(); }
    const std::optional<ConflictDialog>& conflict_dialog() const { return dialog_; }
    bool has_pending_conflicts() const { return pending_local_.has_value() || pending_vfs_.has_value(); }

private:
    template <class Item>
    void open_conflicts(std::optional<PendingConflicts<Item>>& slot, PendingConflicts<Item> set);
    void show_dialog();
    StartedJob start_transfer_job(TransferJob job, const RequestJobs& jobs);
    // Starts the front waiting job, with the rest of its request chained.
    StartedJob start_front();
    // Hands the request's jobs waiting at the front to the started job.
    void attach_chain(StartedJob& started, std::uint64_t request);
    void queue_jobs(std::shared_ptr<const RequestJobs> jobs, std::uint32_t first);

    std::optional<PendingConflicts<CopyItem>> pending_local_;
    std::optional<PendingConflicts<VfsTransferItem>> pending_vfs_;
    std::optional<ConflictDialog> dialog_;
    // Queue ids only grow, so the queue is sorted by id.
    WaitingJobs waiting_;
    std::deque<FailedJob> failed_;
    std::optional<RunningJob> running_;
    std::uint64_t next_job_id_ = 0;
    std::uint64_t next_queue_id_ = 0;
    std::uint64_t next_request_id_ = 0;
};

}  // namespace zorvik::ops
