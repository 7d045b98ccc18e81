#include "ops/transfer_queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "ops/engine.hpp"
#include "ops/throttle.hpp"
#include "trash/freedesktop_trash.hpp"
#include "zorvik/base/dirents.hpp"
#include "zorvik/base/overloaded.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::ops {

namespace {

using base::Overloaded;

std::string file_name_text(const std::string& path) {
    auto name = base::path_file_name_view(path);
    if (!name) return "?";
    return base::display_lossy(*name);
}

template <class Items>
std::string first_name(const Items& items, auto get) {
    return items.empty() ? std::string{} : file_name_text(get(items.front()));
}

}  // namespace

bool is_in_process_scheme(const std::string& scheme) {
    return scheme == "file" || scheme == "search" || scheme == "trash";
}

VfsPtr fork_or_share_vfs(const VfsPtr& vfs) {
    if (!vfs) return vfs;
    if (auto forked = vfs->fork_connection()) return forked;
    return vfs;
}

std::pair<VfsPtr, VfsPtr> pair_vfs_handles(const VfsPtr& source, const VfsPtr& target) {
    if (source == target) {
        VfsPtr one = fork_or_share_vfs(source);
        return {one, one};
    }
    VfsPtr s = fork_or_share_vfs(source);
    VfsPtr t = fork_or_share_vfs(target);
    return {s, t};
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

// ASCII letters folded to lower case: what a folder that ignores case
// (vfat, a case-folding ext4 folder) takes for one name.
std::string fold_ascii(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::vector<bool> paths_existing(const std::vector<std::string_view>& paths,
                                 const std::function<bool(const std::string&)>& exists) {
    // Where many paths lie in one folder, that folder's names are read once
    // and only a path whose name is there (in ASCII case folding) is asked
    // about: twenty thousand names copied into a folder cost one listing
    // instead of as many lookups. A folder that cannot be read, and a few
    // paths, are asked about one by one.
    constexpr std::size_t kListFrom = 64;
    constexpr std::uint64_t kBytesPerTarget = 256;
    std::unordered_map<std::string_view, std::size_t> per_folder;
    for (std::string_view p : paths) ++per_folder[base::path_parent_view(p)];
    // A folder's names are kept as hashes: a name whose hash is there is
    // asked about, so a collision costs one more lookup, nothing else.
    std::unordered_map<std::string_view, std::optional<std::unordered_set<std::size_t>>> listed;
    std::vector<char> block(std::size_t{64} * 1024);
    std::vector<bool> out(paths.size());
    const std::hash<std::string> hash;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string_view folder = base::path_parent_view(paths[i]);
        const auto name = base::path_file_name_view(paths[i]);
        if (folder.empty() || !name || per_folder[folder] < kListFrom) {
            out[i] = exists(std::string(paths[i]));
            continue;
        }
        auto [it, fresh] = listed.try_emplace(folder);
        if (fresh) {
            base::UniqueFd fd(::open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            // A folder far larger than what lands in it (a few files copied
            // into one of a million) is cheaper to ask about name by name:
            // a folder's size grows with its entries on every file system.
            struct stat st;
            const bool worth = fd && ::fstat(fd.get(), &st) == 0 &&
                               static_cast<std::uint64_t>(st.st_size) <= kBytesPerTarget * per_folder[folder];
            std::unordered_set<std::size_t> names;
            if (worth && base::for_each_dirent(fd.get(), block, [&](const char* n, std::size_t len, unsigned char) {
                             names.insert(hash(fold_ascii(std::string_view(n, len))));
                             return true;
                         }) == base::DirentsEnd::Done)
                it->second = std::move(names);
        }
        out[i] = it->second && !it->second->contains(hash(fold_ascii(*name))) ? false : exists(std::string(paths[i]));
    }
    return out;
}

JobLabel job_label(const TransferJob& job) {
    return std::visit(
        Overloaded{
            [](const CopyJob& j) { return JobLabel{"op-copy", first_name(j.items, [](auto& i) { return i.source; })}; },
            [](const MoveJob& j) { return JobLabel{"op-move", first_name(j.items, [](auto& i) { return i.source; })}; },
            [](const VfsTransferJob& j) {
                bool move = !j.items.empty() && j.items.front().is_move;
                return JobLabel{move ? "op-move" : "op-copy", first_name(j.items, [](auto& i) { return i.source; })};
            },
            [](const DeleteJob& j) {
                return JobLabel{j.permanent ? "op-delete" : "op-trash", first_name(j.paths, [](auto& p) { return p; })};
            },
            [](const VfsDeleteJob& j) { return JobLabel{"op-delete", first_name(j.paths, [](auto& p) { return p; })}; },
            [](const PackJob& j) { return JobLabel{"op-pack", file_name_text(j.archive)}; },
        },
        job);
}

RequestJobs::RequestJobs(TransferRequest request, Refresh refresh, std::uint64_t id)
    : request_(std::move(request)), refresh_(refresh), id_(id) {
    size_ = std::visit(Overloaded{
                           [](const CopyJob& r) { return r.items.size(); },
                           [](const MoveJob& r) { return r.items.size(); },
                           [](const VfsTransferJob& r) { return r.items.size(); },
                           [](const DeleteJob& r) { return r.paths.size(); },
                           [](const VfsDeleteJob& r) { return r.paths.size(); },
                           [](const PackJob&) { return std::size_t{1}; },
                       },
                       request_);
}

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

bool remove_from_spans(std::deque<JobSpan>& spans, std::uint64_t id) {
    auto it = std::upper_bound(spans.begin(), spans.end(), id,
                               [](std::uint64_t v, const JobSpan& s) { return v < s.first_id; });
    if (it == spans.begin()) return false;
    --it;
    if (id >= it->first_id + it->count) return false;
    const std::uint32_t k = static_cast<std::uint32_t>(id - it->first_id);
    if (it->count == 1) {
        spans.erase(it);
    } else if (k == 0) {
        ++it->first;
        ++it->first_id;
        --it->count;
    } else if (k + 1 == it->count) {
        --it->count;
    } else {
        JobSpan rest{it->first + k + 1, it->count - k - 1, id + 1};
        it->count = k;
        spans.insert(it + 1, rest);
    }
    return true;
}

std::pair<std::size_t, std::size_t> WaitingJobs::locate(std::size_t i) const {
    std::size_t run = 0, start = 0;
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

std::uint64_t WaitingJobs::id_at(std::size_t i) const {
    const auto [run, start] = locate(i);
    return runs_[run].span.first_id + (i - start);
}

void WaitingJobs::push(Run run) {
    if (run.span.count == 0) return;
    size_ += run.span.count;
    runs_.push_back(std::move(run));
}

void WaitingJobs::pop_front() {
    if (runs_.empty()) return;
    JobSpan& s = runs_.front().span;
    ++s.first;
    ++s.first_id;
    if (--s.count == 0) runs_.pop_front();
    --size_;
    cached_run_ = cached_start_ = 0;
}

void WaitingJobs::drop_taken(const std::shared_ptr<JobChain>& chain, std::uint64_t id) {
    while (!runs_.empty() && runs_.front().chain == chain && runs_.front().span.first_id <= id) {
        JobSpan& s = runs_.front().span;
        const std::uint64_t n = std::min<std::uint64_t>(id - s.first_id + 1, s.count);
        s.first += static_cast<std::uint32_t>(n);
        s.first_id += n;
        s.count -= static_cast<std::uint32_t>(n);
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
    base_index_ = spans_.empty() ? 0 : spans_.front().first;
    for (const auto& s : spans_) waiting_ += s.count;
}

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
        ++s.first;
        ++s.first_id;
        if (--s.count == 0) spans_.pop_front();
        --waiting_;
        current_ = flags;
    }
    // The request's lists never change: the job is built outside the lock.
    TransferJob job = jobs_->job(index);
    JobLabel label = job_label(job);
    ChainLink link{std::move(job), std::move(label), queue_id, first_job_id_ + (index - base_index_)};
    return std::pair{std::move(link), std::move(flags)};
}

bool JobChain::take_back(std::uint64_t queue_id) {
    std::lock_guard lock(mutex_);
    if (!remove_from_spans(spans_, queue_id)) return false;
    --waiting_;
    return true;
}

void JobChain::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    spans_.clear();
    waiting_ = 0;
}

void JobChain::stop_current(bool remove_partial) {
    std::lock_guard lock(mutex_);
    if (remove_partial) current_.remove_partial->store(true);
    current_.stop->store(true);
}

std::size_t JobChain::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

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
        if (!st->outcome && st->throttle.due()) st->flush(sink);
        return !st->gone;
    });
    const EventSender events(handler);
    const std::shared_ptr<JobChain> chain = first.chain;
    ChainLink current{std::move(first.job), std::move(first.label), 0, first.id};
    CancelFlags flags = std::move(first.flags);
    for (;;) {
        {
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
        if (runner)
            runner(std::move(current.job), flags, events);
        else
            run_job(std::move(current.job), flags, events);
        std::lock_guard lock(st->mutex);
        if (st->gone) return;
        JobOutcome outcome = st->outcome.value_or(JobOutcome::failed("the job ended without an outcome"));
        auto next = chain ? chain->take_next() : std::nullopt;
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

std::vector<StartedJob> TransferQueue::queue_local_transfer(bool is_move, std::vector<CopyItem> items,
                                                            Refresh refresh) {
    PendingConflicts<CopyItem> set;
    set.is_move = is_move;
    set.refresh = refresh;
    std::vector<std::string_view> targets;
    targets.reserve(items.size());
    for (const auto& item : items) targets.push_back(item.target);
    const std::vector<bool> there = paths_existing(targets, exists_);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (there[i])
            set.conflicts.push_back(std::move(items[i]));
        else
            set.accepted.push_back(std::move(items[i]));
    }
    if (set.conflicts.empty()) {
        if (set.accepted.empty()) return {};
        if (is_move) return enqueue_transfer_jobs(MoveJob{std::move(set.accepted)}, refresh);
        return enqueue_transfer_jobs(CopyJob{std::move(set.accepted)}, refresh);
    }
    set.total = set.conflicts.size();
    open_conflicts(pending_local_, std::move(set));
    return {};
}

std::variant<std::vector<StartedJob>, TargetCheckNeeded> TransferQueue::queue_vfs_transfer(
    std::vector<VfsTransferItem> items, Refresh refresh) {
    if (items.empty()) return std::vector<StartedJob>{};
    if (items.front().destination_vfs && items.front().destination_vfs->scheme() == "file") {
        std::vector<CheckedTransferItem> checked;
        checked.reserve(items.size());
        std::vector<std::string_view> targets;
        targets.reserve(items.size());
        for (const auto& item : items) targets.push_back(item.destination);
        const std::vector<bool> there = paths_existing(targets, exists_);
        for (std::size_t i = 0; i < items.size(); ++i) checked.push_back({std::move(items[i]), there[i]});
        return enqueue_transfer_batch(std::move(checked), refresh);
    }
    return TargetCheckNeeded{std::move(items), refresh};
}

std::vector<StartedJob> TransferQueue::enqueue_transfer_batch(std::vector<CheckedTransferItem> items,
                                                              Refresh refresh) {
    PendingConflicts<VfsTransferItem> set;
    set.refresh = refresh;
    for (auto& c : items) {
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
        d.index = set.total - set.conflicts.size();
        dialog_ = std::move(d);
    };
    if (pending_local_ && !pending_local_->conflicts.empty())
        fill(*pending_local_, [](const CopyItem& i) { return i.target; });
    else if (pending_vfs_ && !pending_vfs_->conflicts.empty())
        fill(*pending_vfs_, [](const VfsTransferItem& i) { return i.destination; });
    else
        dialog_.reset();
}

std::vector<StartedJob> TransferQueue::answer_conflict(std::uint8_t choice) {
    if (choice == kConflictCancel) {
        pending_local_.reset();
        pending_vfs_.reset();
        dialog_.reset();
        return {};
    }
    auto step = [&](auto& set) {
        switch (static_cast<ConflictChoice>(choice)) {
            case ConflictChoice::Skip:
                set.conflicts.pop_front();
                break;
            case ConflictChoice::SkipAll:
                set.conflicts.clear();
                break;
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
    if (choice > static_cast<std::uint8_t>(ConflictChoice::OverwriteAll)) return {};
    if (pending_local_) {
        if (!pending_local_->conflicts.empty()) step(*pending_local_);
        if (!pending_local_->conflicts.empty()) {
            show_dialog();
            return {};
        }
        auto set = std::move(*pending_local_);
        pending_local_.reset();
        show_dialog();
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

std::vector<StartedJob> TransferQueue::enqueue_transfer_jobs(TransferRequest request, Refresh refresh) {
    std::vector<StartedJob> started;
    const std::uint64_t request_id = ++next_request_id_;
    auto jobs = std::make_shared<const RequestJobs>(std::move(request), refresh, request_id);
    if (jobs->size() == 0) return started;
    const bool start_now = !running_ || running_->outcome;
    std::uint32_t first = 0;
    if (start_now) {
        started.push_back(start_transfer_job(jobs->job(0), refresh));
        first = 1;
    }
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
    WaitingJobs::Run run{std::move(jobs), JobSpan{first, count, next_queue_id_ + 1}, nullptr};
    next_queue_id_ += count;
    waiting_.push(std::move(run));
}

StartedJob TransferQueue::start_transfer_job(TransferJob job, Refresh refresh) {
    // A failure shown in the slot stays in the drawer until it is dismissed.
    if (running_ && running_->outcome && running_->outcome->is_failed())
        failed_.push_back({running_->label, running_->outcome->message, running_->id});
    RunningJob r;
    r.id = ++next_job_id_;
    r.label = job_label(job);
    r.refresh = refresh;
    running_ = std::move(r);
    return StartedJob{running_->id, std::move(job), running_->flags, nullptr, running_->label};
}

void TransferQueue::attach_chain(StartedJob& started, std::uint64_t request) {
    std::shared_ptr<const RequestJobs> jobs;
    std::deque<JobSpan> spans;
    // The runs of the request at the front (a Remove may have split it).
    std::size_t runs = 0;
    for (const auto& run : waiting_.runs()) {
        if (run.jobs->id() != request || run.chain) break;
        jobs = run.jobs;
        spans.push_back(run.span);
        ++runs;
    }
    const std::uint64_t first_job_id = next_job_id_ + 1;
    if (!spans.empty()) next_job_id_ += spans.back().first + spans.back().count - spans.front().first;
    auto chain = std::make_shared<JobChain>(std::move(jobs), std::move(spans), first_job_id, started.flags);
    for (std::size_t i = 0; i < runs; ++i) waiting_.set_chain(i, chain);
    started.chain = chain;
    running_->chain = chain;
}

StartedJob TransferQueue::start_front() {
    const auto jobs = waiting_.front_run().jobs;
    TransferJob job = jobs->job(waiting_.front_run().span.first);
    waiting_.pop_front();
    StartedJob s = start_transfer_job(std::move(job), jobs->refresh());
    attach_chain(s, jobs->id());
    return s;
}

std::optional<JobEnd> TransferQueue::job_finished(std::uint64_t id) {
    if (!running_ || running_->id != id) return std::nullopt;
    JobEnd end;
    const Refresh refresh = running_->refresh;
    end.failed = running_->outcome && running_->outcome->is_failed();
    if (refresh[0] != kNoSide) end.reload_sides.push_back(refresh[0]);
    if (refresh[1] != kNoSide && refresh[1] != refresh[0]) end.reload_sides.push_back(refresh[1]);
    if (!waiting_.empty()) {
        end.next = start_front();
    } else if (!end.failed) {
        end.dismiss_later = true;
    }
    return end;
}

bool TransferQueue::apply_chain_report(ChainReport report) {
    if (!running_ || !running_->chain || running_->chain != report.chain) return false;
    for (auto& f : report.failures) failed_.push_back({std::move(f.label), std::move(f.message), f.job_id});
    if (report.job_id != running_->id) {
        // The rows of the jobs the worker has taken leave the queue.
        waiting_.drop_taken(report.chain, report.queue_id);
        RunningJob next;
        next.id = report.job_id;
        next.label = std::move(report.label);
        next.refresh = running_->refresh;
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
    if (running_ && running_->id == id && running_->outcome) running_.reset();
    // Job ids only grow, so the kept failures are sorted by id.
    auto it = std::lower_bound(failed_.begin(), failed_.end(), id,
                               [](const FailedJob& f, std::uint64_t v) { return f.id < v; });
    if (it != failed_.end() && it->id == id) failed_.erase(it);
}

void TransferQueue::remove_queued(std::uint64_t queue_id) {
    // A job its worker has taken already stays until the worker reports it.
    waiting_.remove(queue_id,
                    [queue_id](const WaitingJobs::Run& run) { return !run.chain || run.chain->take_back(queue_id); });
}

void TransferQueue::cancel_running() {
    if (!running_) return;
    running_->flags.stop->store(true);
    if (running_->chain && !running_->outcome) running_->chain->stop_current(false);
}

void TransferQueue::cancel_all() {
    cancel_running();
    if (running_ && running_->chain) running_->chain->close();
    waiting_.clear();
}

void TransferQueue::quit() {
    if (running_) {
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
