// The transfer queue: the conflicts of new requests, the waiting jobs, the
// running job and its chain, and the answers the window gives.
#include "ops/transfer_queue.hpp"

#include <algorithm>

#include "zorvik/base/path.hpp"

namespace zorvik::ops {

// One conflict holds back the whole request. With three items and `there` = {false, true}, items 0
// and 2 are accepted, since a missing flag means no conflict, and item 1 waits; nothing is queued
// until it is answered. The jobs returned are those the caller has to start now.
std::vector<StartedJob> TransferQueue::queue_local_transfer(bool is_move, std::vector<CopyItem> items,
                                                            const std::vector<bool>& there, Refresh refresh) {
    PendingConflicts<CopyItem> set;
    set.is_move = is_move;
    set.refresh = refresh;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i < there.size() && there[i])
            set.conflicts.push_back(std::move(items[i]));
        else
            set.accepted.push_back(std::move(items[i]));
    }
    if (set.conflicts.empty()) {
        if (set.accepted.empty()) return {};
        if (is_move) return enqueue_transfer_jobs(MoveJob{std::move(set.accepted)}, refresh);
        return enqueue_transfer_jobs(CopyJob{std::move(set.accepted)}, refresh);
    }
    // Fixed before the first answer, because the conflict list shrinks and the dialog derives its
    // position from the difference.
    set.total = set.conflicts.size();
    open_conflicts(pending_local_, std::move(set));
    return {};
}

std::vector<StartedJob> TransferQueue::enqueue_transfer_batch(std::vector<CheckedTransferItem> items,
                                                              Refresh refresh) {
    PendingConflicts<VfsTransferItem> set;
    set.refresh = refresh;
    for (auto& c : items) {
        // An item that already carries the overwrite flag is settled and raises no question.
        if (c.exists && !c.item.overwrite)
            set.conflicts.push_back(std::move(c.item));
        else
            set.accepted.push_back(std::move(c.item));
    }
    if (!set.conflicts.empty()) {
        set.total = set.conflicts.size();
        open_conflicts(pending_vfs_, std::move(set));
        return {};
    }
    if (set.accepted.empty()) return {};
    return enqueue_transfer_jobs(VfsTransferJob{std::move(set.accepted)}, refresh);
}

template <class Item>
void TransferQueue::open_conflicts(std::optional<PendingConflicts<Item>>& slot, PendingConflicts<Item> set) {
    slot = std::move(set);
    show_dialog();
}

void TransferQueue::show_dialog() {
    auto fill = [&](const auto& set, auto target_of) {
        ConflictDialog d;
        d.path = base::display_lossy(target_of(set.conflicts.front()));
        d.total = set.total;
        // Zero-based position: of 3 conflicts with 2 left, one is answered and the index is 1.
        d.index = set.total - set.conflicts.size();
        dialog_ = std::move(d);
    };
    // Local conflicts are asked about first; those of the other set get the dialog once the local
    // set is gone.
    if (pending_local_ && !pending_local_->conflicts.empty())
        fill(*pending_local_, [](const CopyItem& i) { return i.target; });
    else if (pending_vfs_ && !pending_vfs_->conflicts.empty())
        fill(*pending_vfs_, [](const VfsTransferItem& i) { return i.destination; });
    else
        dialog_.reset();
}

std::vector<StartedJob> TransferQueue::answer_conflict(std::uint8_t choice) {
    // Cancel drops both pending sets, including items that had been accepted without a conflict.
    // It is tested ahead of the range check below, so it works whatever its value.
    if (choice == kConflictCancel) {
        pending_local_.reset();
        pending_vfs_.reset();
        dialog_.reset();
        return {};
    }
    // Applies one answer to the front conflict, or to all that are left for the two "All" choices.
    // It relies on its callers for a list that is not empty.
    auto step = [&](auto& set) {
        switch (static_cast<ConflictChoice>(choice)) {
            case ConflictChoice::Skip:
                set.conflicts.pop_front();
                break;
            case ConflictChoice::SkipAll:
                set.conflicts.clear();
                break;
            // An overwritten item joins the end of the accepted list: from A, B, C with a conflict
            // on B, the job gets A, C, B.
            case ConflictChoice::Overwrite:
                set.conflicts.front().overwrite = true;
                set.accepted.push_back(std::move(set.conflicts.front()));
                set.conflicts.pop_front();
                break;
            case ConflictChoice::OverwriteAll:
                for (auto& c : set.conflicts) {
                    c.overwrite = true;
                    set.accepted.push_back(std::move(c));
                }
                set.conflicts.clear();
                break;
        }
    };
    // An unknown choice changes nothing and leaves the dialog open; it also keeps the cast above
    // within the known choices.
    if (choice > static_cast<std::uint8_t>(ConflictChoice::OverwriteAll)) return {};
    if (pending_local_) {
        if (!pending_local_->conflicts.empty()) step(*pending_local_);
        if (!pending_local_->conflicts.empty()) {
            show_dialog();
            return {};
        }
        // The slot is emptied before show_dialog so that the dialog moves on to the other pending
        // set, or closes when there is none.
        auto set = std::move(*pending_local_);
        pending_local_.reset();
        show_dialog();
        // Every item was a conflict and was skipped, so there is no job to make.
        if (set.accepted.empty()) return {};
        if (set.is_move) return enqueue_transfer_jobs(MoveJob{std::move(set.accepted)}, set.refresh);
        return enqueue_transfer_jobs(CopyJob{std::move(set.accepted)}, set.refresh);
    }
    if (pending_vfs_) {
        if (!pending_vfs_->conflicts.empty()) step(*pending_vfs_);
        if (!pending_vfs_->conflicts.empty()) {
            show_dialog();
            return {};
        }
        auto set = std::move(*pending_vfs_);
        pending_vfs_.reset();
        show_dialog();
        if (set.accepted.empty()) return {};
        return enqueue_transfer_jobs(VfsTransferJob{std::move(set.accepted)}, set.refresh);
    }
    dialog_.reset();
    return {};
}

// Splits a request into jobs and returns at most one to start. A request without jobs uses up an
// id but changes nothing else.
std::vector<StartedJob> TransferQueue::enqueue_transfer_jobs(TransferRequest request, Refresh refresh) {
    std::vector<StartedJob> started;
    const std::uint64_t request_id = ++next_request_id_;
    auto jobs = std::make_shared<const RequestJobs>(std::move(request), refresh, request_id);
    if (jobs->size() == 0) return started;
    // A finished job keeps the running slot until it is dismissed or replaced, so a slot with an
    // outcome counts as free.
    const bool start_now = !running_ || running_->outcome;
    std::uint32_t first = 0;
    if (start_now) {
        started.push_back(start_transfer_job(jobs->job(0), *jobs));
        first = 1;
    }
    // Has to come before attach_chain, which collects the rest of the request from the waiting
    // runs.
    queue_jobs(jobs, first);
    // A request that queues behind nothing hands its rest to its first
    // job's worker; behind other jobs its first job runs alone and the rest
    // is handed over when it reaches the front.
    if (start_now) attach_chain(started.back(), request_id);
    return started;
}

void TransferQueue::queue_jobs(std::shared_ptr<const RequestJobs> jobs, std::uint32_t first) {
    if (first >= jobs->size()) return;
    const auto count = static_cast<std::uint32_t>(jobs->size() - first);
    // Rows get consecutive queue ids: with the last id at 4 and three jobs, the run covers 5 to 7
    // and the counter ends at 7.
    WaitingJobs::Run run{std::move(jobs), JobSpan{first, count, next_queue_id_ + 1}, nullptr};
    next_queue_id_ += count;
    waiting_.push(std::move(run));
}

// Replaces whatever the running slot holds. The returned job has no chain yet; attach_chain fills
// it in afterwards.
StartedJob TransferQueue::start_transfer_job(TransferJob job, const RequestJobs& jobs) {
    // A failure shown in the slot stays in the drawer until it is dismissed.
    if (running_ && running_->outcome && running_->outcome->is_failed())
        failed_.push_back({running_->label, running_->outcome->message, running_->id});
    RunningJob r;
    r.id = ++next_job_id_;
    // The label has to be read before `job` is moved into the result.
    r.label = job_label(job);
    r.refresh = jobs.refresh();
    r.written_folders = jobs.written_folders();
    running_ = std::move(r);
    return StartedJob{running_->id, std::move(job), running_->flags, nullptr, running_->label};
}

// Gathers the front runs of this request into one chain, shared by the started job, the running
// slot and those runs. With none waiting, the chain is still made, with no spans and no jobs.
void TransferQueue::attach_chain(StartedJob& started, std::uint64_t request) {
    std::shared_ptr<const RequestJobs> jobs;
    std::deque<JobSpan> spans;
    // The runs of the request at the front (a Remove may have split it).
    std::size_t runs = 0;
    for (const auto& run : waiting_.runs()) {
        // Stops at the first run of another request or one already on a chain, so a chain covers
        // only adjacent runs of its own request.
        if (run.jobs->id() != request || run.chain) break;
        jobs = run.jobs;
        spans.push_back(run.span);
        ++runs;
    }
    const std::uint64_t first_job_id = next_job_id_ + 1;
    // Reserves an id for each position from the first waiting job to the last, removed ones
    // included. Spans of two jobs from 1 and one job from 4 take 4 + 1 - 1 = 4 ids; with the last
    // id at 10 these are 11 to 14.
    if (!spans.empty()) next_job_id_ += spans.back().first + spans.back().count - spans.front().first;
    auto chain = std::make_shared<JobChain>(std::move(jobs), std::move(spans), first_job_id, started.flags);
    for (std::size_t i = 0; i < runs; ++i) waiting_.set_chain(i, chain);
    started.chain = chain;
    running_->chain = chain;
}

// The waiting list must not be empty. The shared pointer is copied first because popping may drop
// the run that holds it, and the chain is attached after the pop so that the job started here is
// not handed out again.
StartedJob TransferQueue::start_front() {
    const auto jobs = waiting_.front_run().jobs;
    TransferJob job = jobs->job(waiting_.front_run().span.first);
    waiting_.pop_front();
    StartedJob s = start_transfer_job(std::move(job), *jobs);
    attach_chain(s, jobs->id());
    return s;
}

// An id that is not the running one, such as that of a job replaced since, gets no answer and
// starts nothing.
std::optional<JobEnd> TransferQueue::job_finished(std::uint64_t id) {
    if (!running_ || running_->id != id) return std::nullopt;
    JobEnd end;
    // Copied before start_front puts another job into the running slot.
    const Refresh refresh = running_->refresh;
    end.failed = running_->outcome && running_->outcome->is_failed();
    if (refresh[0] != kNoSide) end.reload_sides.push_back(refresh[0]);
    // When both entries name the same side it is reloaded once.
    if (refresh[1] != kNoSide && refresh[1] != refresh[0]) end.reload_sides.push_back(refresh[1]);
    if (!waiting_.empty()) {
        end.next = start_front();
    } else if (!end.failed) {
        // Only a success with nothing behind it may go away by itself; a failure stays in the
        // slot.
        end.dismiss_later = true;
    }
    return end;
}

// A report from a chain other than the running one is ignored as a whole, its failures included.
// True is returned only when the report carries an outcome.
bool TransferQueue::apply_chain_report(ChainReport report) {
    if (!running_ || !running_->chain || running_->chain != report.chain) return false;
    for (auto& f : report.failures) failed_.push_back({std::move(f.label), std::move(f.message), f.job_id});
    // The worker has gone on to another job of the same request, so the slot gets a fresh entry
    // without an outcome, while the sides, written folders and chain carry over.
    if (report.job_id != running_->id) {
        // The rows of the jobs the worker has taken leave the queue.
        waiting_.drop_taken(report.chain, report.queue_id);
        RunningJob next;
        next.id = report.job_id;
        next.label = std::move(report.label);
        next.refresh = running_->refresh;
        next.written_folders = running_->written_folders;
        next.chain = running_->chain;
        next.flags = report.flags;
        running_ = std::move(next);
    }
    RunningJob& r = *running_;
    r.phase = report.phase;
    r.preparing_files = report.preparing_files;
    r.preparing_bytes = report.preparing_bytes;
    r.bytes_done = report.bytes_done;
    r.bytes_total = report.bytes_total;
    r.files_done = report.files_done;
    r.files_total = report.files_total;
    r.current_item = std::move(report.current_item);
    if (!report.outcome) return false;
    r.outcome = std::move(report.outcome);
    return true;
}

void TransferQueue::dismiss(std::uint64_t id) {
    // A job without an outcome is still at work and cannot be dismissed.
    if (running_ && running_->id == id && running_->outcome) running_.reset();
    // Job ids only grow, so the kept failures are sorted by id.
    auto it = std::lower_bound(failed_.begin(), failed_.end(), id,
                               [](const FailedJob& f, std::uint64_t v) { return f.id < v; });
    // lower_bound gives the first id not below the one asked for: with 3, 7, 9 kept, asking for 5
    // lands on 7, which must not be erased.
    if (it != failed_.end() && it->id == id) failed_.erase(it);
}

// A run without a chain has no worker that could take its jobs, so the row goes at once; with a
// chain, take_back must agree first.
void TransferQueue::remove_queued(std::uint64_t queue_id) {
    // A job its worker has taken already stays until the worker reports it.
    waiting_.remove(queue_id,
                    [queue_id](const WaitingJobs::Run& run) { return !run.chain || run.chain->take_back(queue_id); });
}

// Stops the current job only; the waiting jobs stay queued.
void TransferQueue::cancel_running() {
    if (!running_) return;
    running_->flags.stop->store(true);
    if (running_->chain && !running_->outcome) running_->chain->stop_current(false);
}

void TransferQueue::cancel_all() {
    cancel_running();
    // The chain holds its own spans, so clearing the waiting list alone would not withdraw those
    // jobs from the worker.
    if (running_ && running_->chain) running_->chain->close();
    waiting_.clear();
}

void TransferQueue::quit() {
    if (running_) {
        // Set before the stop flag, so a worker that sees the stop also finds the order to remove
        // its partial target.
        running_->flags.remove_partial->store(true);
        running_->flags.stop->store(true);
        if (running_->chain) {
            running_->chain->close();
            running_->chain->stop_current(true);
        }
    }
    waiting_.clear();
}

}  // namespace zorvik::ops
