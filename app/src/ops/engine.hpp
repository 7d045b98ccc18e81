// The file-operation engine: carries one queued job from start to end,
// reports its events into the job's channel and always ends with exactly one
// Finished event carrying the job's outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ops/job.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::ops {

// Runs the job on the calling thread (blocking work goes to the shared
// pool) and returns once Finished has been sent, or dropped because the
// receiving side is gone.
void run_job(TransferJob job, CancelFlags flags, EventSender events);

// Waits until the channel takes the event; a gone receiver drops it.
void send_event(const EventSender& events, OpEvent event);

// The local copy driver: scan, totals, then the copy worker on the pool.
// Entries skipped on purpose are appended to `skipped` when given.
// A move passes a ledger that learns what was copied.
class CopyLedger;
JobOutcome run_local_copy(const std::vector<CopyItem>& items, const CancelFlags& flags, const EventSender& events,
                          std::vector<std::string>* skipped = nullptr, std::shared_ptr<CopyLedger> ledger = nullptr,
                          const CopySteps* steps = nullptr);

// The progress callback of a pack job and of an add-local batch: turns each
// report into a Progress event offered to the channel without waiting.
vfs::ProgressCallback forward_pack_progress(std::shared_ptr<std::mutex> lock, EventSender events);

// The entries a copy could not take and went on past, each as "path:
// reason"; the first few are kept for the job's final text.
inline constexpr std::size_t kListedEntryErrors = 10;
struct EntryErrors {
    std::vector<std::string> listed;
    std::uint64_t count = 0;
    void add(std::string text) {
        if (listed.size() < kListedEntryErrors) listed.push_back(std::move(text));
        ++count;
    }
    bool empty() const { return count == 0; }
};

using base::name_failure;

// The end of a copy that went on past entries it could not take: "Done with
// N errors: ..." (a move: its sources were kept). Reported as a failure, so
// that the job stays on view until the user has seen it.
JobOutcome outcome_with_errors(const EntryErrors& errors, bool move);

// Refuses a copy that needs more room than the file system holding `target`
// (or its nearest existing parent folder) has free: the refusal text, or
// nothing when it fits or the free space cannot be learnt.
std::optional<std::string> check_free_space(const std::string& target, std::uint64_t needed);

// A size as "1.5 MiB" (binary units, one decimal; bytes as a whole number).
std::string size_text(std::uint64_t bytes);

// "{op} file done" and "{op} batch done" at debug level, target zorvik::ops.
void log_file_done(const std::string& op, const std::string& file, std::uint64_t bytes,
                   std::chrono::nanoseconds elapsed);
void log_batch_done(const std::string& op, std::uint64_t files, std::chrono::nanoseconds elapsed,
                    const std::string& scheme);

// Milliseconds as whole seconds x 1000 plus nanoseconds / 1,000,000.
std::uint64_t elapsed_ms(std::chrono::nanoseconds elapsed);
// Bytes per second in MiB with one decimal; "0.0" for no elapsed time.
std::string mb_per_s(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

}  // namespace zorvik::ops
