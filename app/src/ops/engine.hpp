// The file-operation engine: carries one queued job from start to end,
// reports its events into the job's channel and always ends with exactly one
// Finished event carrying the job's outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ops/job.hpp"

namespace zorvik::ops {

// Runs the job on the calling thread (blocking work goes to the shared
// pool) and returns once Finished has been sent, or dropped because the
// receiving side is gone.
void run_job(TransferJob job, CancelFlags flags, EventSender events);

// Waits until the channel takes the event; a gone receiver drops it.
void send_event(const EventSender& events, OpEvent event);

// The local copy driver: scan, totals, then the copy worker on the pool.
// Entries skipped on purpose are appended to `skipped` when given.
JobOutcome run_local_copy(const std::vector<CopyItem>& items, const CancelFlags& flags, const EventSender& events,
                          std::vector<std::string>* skipped = nullptr);

// The progress callback of a pack job and of an add-local batch: turns each
// report into a Progress event offered to the channel without waiting.
plugin_host::ProgressCallback forward_pack_progress(std::shared_ptr<std::mutex> lock, EventSender events);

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
