// Content tests of a search on a worker per core: the walk hands in its
// candidate files in order, workers test them side by side, each with its
// own matcher, and the outcomes come back on the walking thread in the order
// the files were handed in, so the events read as if one thread had tested
// them one after another. Files reach the workers in runs: the walk gathers
// up to kGather of them before it hands them over (or earlier, when the
// first of them has waited kGatherWait), a worker takes a share of what
// waits (up to kMaxTake), and a worker that finds nothing looks again for a
// little while before it sleeps, so that small files do not cost a
// hand-over and a wake-up each.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "content.hpp"
#include "folder_reader.hpp"
#include "panic.hpp"

namespace zorvik::search {

// One candidate file: what the walk knew of it, and whether a checkpoint
// naming it goes out before its outcome.
struct ScanJob {
    std::string path;
    bool follow = true;
    FileEnd end;
    bool checkpoint = false;
    // The open folder that holds the file, when there is one, and where
    // the file's name starts in `path`.
    std::shared_ptr<const FolderHandle> folder;
    std::uint32_t name_at = 0;
};

struct ScanDone {
    ScanOutcome outcome = ScanOutcome::NoHit;
    bool panicked = false;  // the test unwound; `snapshot` is what the panic hook took
    std::optional<PanicSnapshot> snapshot;
};

struct ScanResult {
    ScanJob job;
    ScanDone done;
};

// How many workers a search uses: one per processor it may run on, at most
// `kMaxScanWorkers`.
inline constexpr unsigned kMaxScanWorkers = 16;
unsigned scan_worker_count();

class ScanPool {
public:
    using Scan = std::function<ScanOutcome(ContentMatcher&, const ScanJob&)>;
    // Gets the outcomes that became due together, in order.
    using Release = std::function<void(std::span<const ScanResult>)>;

    static constexpr std::size_t kGather = 32;
    static constexpr std::chrono::microseconds kGatherWait{2000};
    static constexpr std::size_t kMaxTake = 16;

    // One worker per matcher. At most `max_waiting` files are handed in and
    // not yet released; `submit` waits beyond that.
    ScanPool(std::vector<ContentMatcher> matchers, Scan scan, Release release, std::size_t max_waiting);
    ScanPool(const ScanPool&) = delete;
    ScanPool& operator=(const ScanPool&) = delete;
    ~ScanPool();

    // Hands in one file. When the gathered files go to the workers, the
    // finished files at the front are released too.
    void submit(ScanJob job);
    // Hands the gathered files to the workers when the first of them has
    // waited long enough, and releases the finished files at the front: the
    // walk calls it before work of its own that may take a while (reading a
    // folder).
    void flush_if_waited();
    // Waits for every file handed in and releases them all.
    void finish();

private:
    struct Slot {
        ScanResult result;
        bool ready = false;
    };

    void work(ContentMatcher& matcher);
    // Releases the finished files at the front, waiting for more while
    // `keep` files or more are left.
    void release_front(std::size_t keep);
    void flush();

    std::vector<ContentMatcher> matchers_;
    Scan scan_;
    Release release_;
    std::size_t max_waiting_;

    std::mutex mutex_;
    std::condition_variable work_cv_;  // a file to take, or stop
    std::condition_variable done_cv_;  // the front file became ready
    // Handed in and not yet released, in order; a deque keeps the slots in
    // place while files are added at the back and released at the front.
    std::deque<Slot> slots_;
    std::size_t taken_ = 0;  // slots at the front of `slots_` a worker has taken
    unsigned idle_ = 0;      // workers asleep, waiting for a file
    std::atomic<std::size_t> untaken_{0};  // slots_.size() - taken_, for workers looking without the lock
    bool stop_ = false;
    // The walker's: files gathered and not yet handed over, and outcomes
    // taken out to be released outside the lock.
    std::vector<ScanJob> gathered_;
    std::chrono::steady_clock::time_point first_gathered_;
    std::vector<ScanResult> due_;
    std::vector<std::thread> threads_;
};

}  // namespace zorvik::search
