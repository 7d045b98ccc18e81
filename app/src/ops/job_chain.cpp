// The jobs of one request and their chain: the request cut into one job per
// item, the queue's waiting spans, and the run of a chain on one thread.
#include <algorithm>
#include <iterator>

#include "ops/engine.hpp"
#include "ops/throttle.hpp"
#include "ops/transfer_queue.hpp"
#include "trash/freedesktop_trash.hpp"
#include "trash/records_ahead.hpp"
#include "zorvik/base/overloaded.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::ops {

using base::Overloaded;

RequestJobs::RequestJobs(TransferRequest request, Refresh refresh, std::uint64_t id)
    : request_(std::move(request)), refresh_(refresh), id_(id) {
    // Reads `request_`, since the parameter has been moved from by now. The size is the number of
    // jobs the request splits into; a pack is one job however many sources it has.
    size_ = std::visit(Overloaded{
                           [](const CopyJob& r) { return r.items.size(); },
                           [](const MoveJob& r) { return r.items.size(); },
                           [](const VfsTransferJob& r) { return r.items.size(); },
                           [](const DeleteJob& r) { return r.paths.size(); },
                           [](const VfsDeleteJob& r) { return r.paths.size(); },
                           [](const PackJob&) { return std::size_t{1}; },
                       },
                       request_);
    // A copy of many files mostly writes into one folder. Past a few
    // folders the list says nothing useful and is not kept.
    if (const auto* copy = std::get_if<CopyJob>(&request_)) {
        constexpr std::size_t kMostFolders = 16;
        std::vector<std::string> folders;
        for (const auto& item : copy->items) {
            const std::string_view parent = base::path_parent_view(item.target);
            if (std::find(folders.begin(), folders.end(), parent) != folders.end()) continue;
            // The 17th distinct folder leaves the constructor before `written_folders_` is
            // assigned, so a cut-off list is not mistaken for a full one. The cap also keeps the
            // linear search above short.
            if (folders.size() == kMostFolders) return;
            folders.emplace_back(parent);
        }
        written_folders_ = std::make_shared<const std::vector<std::string>>(std::move(folders));
    }
}

// Builds the job of item `i` as a copy and leaves the request as it was. `i` must be below the
// size counted in the constructor, as nothing checks it here; a pack ignores it. A trash job comes
// out with `ahead` null, which run_chain fills in.
TransferJob RequestJobs::job(std::size_t i) const {
    return std::visit(Overloaded{
                          [&](const CopyJob& r) -> TransferJob { return CopyJob{{r.items[i]}}; },
                          [&](const MoveJob& r) -> TransferJob { return MoveJob{{r.items[i]}}; },
                          [&](const VfsTransferJob& r) -> TransferJob { return VfsTransferJob{{r.items[i]}}; },
                          [&](const DeleteJob& r) -> TransferJob {
                              return DeleteJob{{r.paths[i]}, r.permanent};
                          },
                          [&](const VfsDeleteJob& r) -> TransferJob {
                              return VfsDeleteJob{{r.paths[i]}, r.vfs};
                          },
                          [&](const PackJob& r) -> TransferJob { return r; },
                      },
                      request_);
}

// Takes one queue id out of the spans, which must be sorted by `first_id` and must not overlap.
// Answers false, with nothing changed, when no span holds the id.
bool remove_from_spans(std::deque<JobSpan>& spans, std::uint64_t id) {
    // Finds the first span that starts after `id`; the one before it is the only span that can
    // hold it. The id may still lie in a gap behind that span's end.
    auto it = std::upper_bound(spans.begin(), spans.end(), id,
                               [](std::uint64_t v, const JobSpan& s) { return v < s.first_id; });
    if (it == spans.begin()) return false;
    --it;
    if (id >= it->first_id + it->count) return false;
    const std::uint32_t k = static_cast<std::uint32_t>(id - it->first_id);
    if (it->count == 1) {
        spans.erase(it);
    } else if (k == 0) {
        it->drop_front(1);
    } else if (k + 1 == it->count) {
        --it->count;
    } else {
        // An id in the middle splits the span. With first 4, first_id 10, count 5 and id 12, k is
        // 2: the left part keeps ids 10 and 11, the rest starts at index 7, id 13, with count 2.
        // `rest` is built first because it needs the old count.
        JobSpan rest{it->first + k + 1, it->count - k - 1, id + 1};
        it->count = k;
        spans.insert(it + 1, rest);
    }
    return true;
}

// Gives the run that holds position `i` and the position of that run's first job. For runs of 3
// and 5 jobs, i = 4 gives run 1 and start 3. `i` must be below `size_`, since the loop has no end
// check of its own.
std::pair<std::size_t, std::size_t> WaitingJobs::locate(std::size_t i) const {
    std::size_t run = 0, start = 0;
    // Reading forward resumes at the run found last; a position before it starts over from run 0.
    // The cache is written even by const reads, so two threads must not index at the same time.
    if (cached_run_ < runs_.size() && cached_start_ <= i) {
        run = cached_run_;
        start = cached_start_;
    }
    while (i >= start + runs_[run].span.count) {
        start += runs_[run].span.count;
        ++run;
    }
    cached_run_ = run;
    cached_start_ = start;
    return {run, start};
}

QueuedJob WaitingJobs::operator[](std::size_t i) const {
    const auto [run, start] = locate(i);
    const Run& r = runs_[run];
    // Item indexes and queue ids advance together within a span, so the same offset serves both.
    const std::size_t index = r.span.first + (i - start);
    QueuedJob q;
    q.job = r.jobs->job(index);
    q.label = job_label(q.job);
    q.id = r.span.first_id + (i - start);
    q.refresh = r.jobs->refresh();
    q.request = r.jobs->id();
    q.chain = r.chain;
    return q;
}

// Empty runs are kept out. Appending moves no earlier start, so the cached position stays valid
// here, unlike in the removals below.
void WaitingJobs::push(Run run) {
    if (run.span.count == 0) return;
    size_ += run.span.count;
    runs_.push_back(std::move(run));
}

void WaitingJobs::pop_front() {
    if (runs_.empty()) return;
    JobSpan& s = runs_.front().span;
    s.drop_front(1);
    if (s.count == 0) runs_.pop_front();
    --size_;
    cached_run_ = cached_start_ = 0;
}

// Catches up with a chain that has taken jobs by itself: drops the leading jobs of that chain up
// to and including `id`, across several runs if needed. It stops at the first run of another chain
// or with a later id.
void WaitingJobs::drop_taken(const std::shared_ptr<JobChain>& chain, std::uint64_t id) {
    while (!runs_.empty() && runs_.front().chain == chain && runs_.front().span.first_id <= id) {
        JobSpan& s = runs_.front().span;
        // The loop condition keeps the subtraction from wrapping. For a span of ids 10 to 14, id
        // 12 drops 3 jobs, and id 20 drops all 5 and goes on to the next run.
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(id - s.first_id + 1, s.count));
        s.drop_front(n);
        size_ -= n;
        if (s.count == 0) runs_.pop_front();
    }
    cached_run_ = cached_start_ = 0;
}

void WaitingJobs::clear() {
    runs_.clear();
    size_ = 0;
    cached_run_ = cached_start_ = 0;
}

JobChain::JobChain(std::shared_ptr<const RequestJobs> jobs, std::deque<JobSpan> spans, std::uint64_t first_job_id,
                   CancelFlags first)
    : jobs_(std::move(jobs)), spans_(std::move(spans)), first_job_id_(first_job_id), current_(std::move(first)) {
    // Kept apart because `spans_` shrinks as jobs are taken, while job ids are counted from the
    // first index. With base index 1 and first job id 20, item 4 gets id 23, even if items between
    // were taken back.
    base_index_ = spans_.empty() ? 0 : spans_.front().first;
    for (const auto& s : spans_) waiting_ += s.count;
}

// Moves the next waiting job out of the chain, or gives nothing once the chain is closed or used
// up. Each job gets fresh flags, so stopping one leaves its followers untouched.
std::optional<std::pair<ChainLink, CancelFlags>> JobChain::take_next() {
    std::uint32_t index = 0;
    std::uint64_t queue_id = 0;
    CancelFlags flags;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || spans_.empty()) return std::nullopt;
        JobSpan& s = spans_.front();
        index = s.first;
        queue_id = s.first_id;
        s.drop_front(1);
        if (s.count == 0) spans_.pop_front();
        --waiting_;
        // The copy shares its atomics with the flags returned below, so stop_current reaches the
        // job just taken. Swapping under the same lock as the take leaves no moment in which a
        // stop could hit neither job.
        current_ = flags;
    }
    // The request's lists never change: the job is built outside the lock.
    TransferJob job = jobs_->job(index);
    JobLabel label = job_label(job);
    ChainLink link{std::move(job), std::move(label), queue_id, first_job_id_ + (index - base_index_)};
    return std::pair{std::move(link), std::move(flags)};
}

// Peeks at up to `n` waiting jobs with ids above `after`, without taking them. For ids 10 to 12
// and 15 to 16, after 11 with n = 2 gives 12 and 15. The result is a snapshot: a job in it may be
// taken back before the caller uses it.
std::vector<std::pair<std::uint64_t, TransferJob>> JobChain::waiting_after(std::uint64_t after, std::size_t n) const {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> picked;
    {
        std::lock_guard lock(mutex_);
        for (const JobSpan& s : spans_) {
            for (std::uint32_t k = 0; k < s.count && picked.size() < n; ++k)
                if (s.first_id + k > after) picked.emplace_back(s.first_id + k, s.first + k);
            if (picked.size() == n) break;
        }
    }
    std::vector<std::pair<std::uint64_t, TransferJob>> out;
    out.reserve(picked.size());
    for (const auto& [id, index] : picked) out.emplace_back(id, jobs_->job(index));
    return out;
}

// False means the job no longer waits: it was already taken by take_next, removed earlier, or the
// chain was closed.
bool JobChain::take_back(std::uint64_t queue_id) {
    std::lock_guard lock(mutex_);
    if (!remove_from_spans(spans_, queue_id)) return false;
    --waiting_;
    return true;
}

// Ends the chain for good as far as waiting jobs go; the running job carries on unless
// stop_current is called too.
void JobChain::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    spans_.clear();
    waiting_ = 0;
}

void JobChain::stop_current(bool remove_partial) {
    std::lock_guard lock(mutex_);
    // Set before `stop`, so a job that sees the stop also sees whether to remove its partial
    // files.
    if (remove_partial) current_.remove_partial->store(true);
    current_.stop->store(true);
}

std::size_t JobChain::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

// Runs the first job and then those of its chain, one after another on the calling thread. Events
// only update a shared report, which goes to `sink` when the throttle allows and once more at the
// end. A failed or cancelled job does not end the chain; a sink that answers false does.
void run_chain(StartedJob first, const ChainSink& sink, const JobRunner& runner) {
    // The jobs of a request may keep their folders open from one to the
    // next; nothing stays open once the request is over.
    struct Forget {
        ~Forget() { trash::forget_open_folders(); }
    } forget;
    // The running job's state as the window will see it, filled by the
    // engine's events on whichever thread sends them.
    struct State {
        std::mutex mutex;
        ChainReport report;
        std::optional<JobOutcome> outcome;
        ProgressThrottle throttle;
        bool gone = false;
        // Called with `mutex` held. Failures are cleared after the copy so that each is reported
        // once, while the other fields stay for the next report.
        void flush(const ChainSink& sink) {
            ChainReport copy = report;
            report.failures.clear();
            if (!sink(std::move(copy))) gone = true;
        }
    };
    auto st = std::make_shared<State>();
    auto handler = std::make_shared<const EventSender::Handler>([st, &sink](OpEvent event) {
        std::lock_guard lock(st->mutex);
        if (st->gone) return false;
        ChainReport& r = st->report;
        std::visit(Overloaded{
                       [&](Preparing& p) {
                           r.phase = JobPhase::Preparing;
                           r.preparing_files = p.files_found;
                           r.preparing_bytes = p.bytes_found;
                       },
                       [&](Totals& t) {
                           r.phase = JobPhase::Running;
                           r.bytes_total = t.total_bytes;
                           r.files_total = t.total_files;
                       },
                       [&](Progress& p) {
                           r.phase = JobPhase::Running;
                           r.bytes_done = p.bytes_done;
                           r.files_done = p.files_done;
                           r.current_item = std::move(p.current);
                       },
                       [&](Finished& f) { st->outcome = std::move(f.outcome); },
                   },
                   event);
        // Once the outcome is in, the handler stops reporting: the loop below either sends it as
        // the final report or goes on to the next job.
        if (!st->outcome && st->throttle.due()) st->flush(sink);
        return !st->gone;
    });
    const EventSender events(handler);
    const std::shared_ptr<JobChain> chain = first.chain;
    ChainLink current{std::move(first.job), std::move(first.label), 0, first.id};
    CancelFlags flags = std::move(first.flags);
    // A chain of trashings has the records of its next jobs written while
    // each job moves its entry.
    std::shared_ptr<trash::RecordsAhead> ahead;
    std::uint64_t told = 0;  // the last queue id whose paths `ahead` was given
    auto write_ahead = [&](DeleteJob& job) {
        if (job.permanent || !chain) return;
        if (!ahead) ahead = std::make_shared<trash::RecordsAhead>(trash::TrashContext::from_environment());
        // Skips the jobs already taken, including the current one, so records are asked for
        // waiting jobs only.
        told = std::max(told, current.queue_id);
        if (ahead->pending() < trash::RecordsAhead::kAhead) {
            std::vector<std::string> paths;
            for (auto& [id, next] : chain->waiting_after(told, trash::RecordsAhead::kAhead)) {
                if (auto* d = std::get_if<DeleteJob>(&next)) std::move(d->paths.begin(), d->paths.end(), std::back_inserter(paths));
                told = id;
            }
            ahead->add(std::move(paths));
        }
        job.ahead = ahead;
    };
    for (;;) {
        {
            // Resets what belongs to one job; `jobs_done` and unsent failures carry over. A
            // leftover outcome would silence the progress of the new job and could pass for its
            // result.
            std::lock_guard lock(st->mutex);
            ChainReport& r = st->report;
            r.chain = chain;
            r.job_id = current.job_id;
            r.label = current.label;
            r.flags = flags;
            r.queue_id = current.queue_id;
            r.phase = JobPhase::Running;
            r.preparing_files = r.preparing_bytes = 0;
            r.bytes_done = r.bytes_total = r.files_done = r.files_total = 0;
            r.current_item.clear();
            st->outcome.reset();
        }
        if (auto* d = std::get_if<DeleteJob>(&current.job)) write_ahead(*d);
        if (runner)
            runner(std::move(current.job), flags, events);
        else
            run_job(std::move(current.job), flags, events);
        // Held while take_next locks the chain, so the order is state first, then chain; code that
        // holds the chain's mutex must not wait for this one.
        std::lock_guard lock(st->mutex);
        if (st->gone) return;
        JobOutcome outcome = st->outcome.value_or(JobOutcome::failed("the job ended without an outcome"));
        auto next = chain ? chain->take_next() : std::nullopt;
        // The last job is neither added to `failures` nor counted in `jobs_done`; its result
        // travels in `outcome`, in a report the throttle cannot hold back.
        if (!next) {
            st->report.outcome = std::move(outcome);
            st->flush(sink);
            return;
        }
        ChainReport& r = st->report;
        if (outcome.is_failed()) r.failures.push_back({current.job_id, std::move(current.label), outcome.message});
        ++r.jobs_done;
        current = std::move(next->first);
        flags = std::move(next->second);
    }
}

}  // namespace zorvik::ops
