/*
 * Walks a folder tree on the blocking pool and adds up file sizes while polling a shared stop
 * flag. dir_size_task hands the path and the flag to sum_directory, then returns the total with
 * the job's name, generation and side unchanged.
 */
#include "ops/dir_size.hpp"

#include <sys/stat.h>

#include "ops/blocking.hpp"
#include "zorvik/base/dir_walk.hpp"

namespace zorvik::ops {

std::optional<std::uint64_t> sum_directory(const std::string& path, const std::atomic<bool>& stop) {
    std::uint64_t total = 0;
    bool stopped = false;
    base::WalkOptions opts;
    opts.follow_root = true;
    opts.follow_links = false;
    opts.max_open = 10;
    opts.with_stat = true;
    base::walk_dir(
        path, opts,
        [&](const base::WalkEntry& e) {
            if (stop.load(std::memory_order_acquire)) {
                stopped = true;
                return base::WalkControl::Stop;
            }
            if (!e.is_symlink && e.st && S_ISREG(e.st->st_mode)) total += static_cast<std::uint64_t>(e.st->st_size);
            return base::WalkControl::Continue;
        },
        [&](const base::WalkError&) {
            if (stop.load(std::memory_order_acquire)) stopped = true;
        });
    // The flag is read once more, so a stop set after the last entry also discards the sum.
    if (stopped || stop.load(std::memory_order_acquire)) return std::nullopt;
    return total;
}

DirSizeDone dir_size_task(DirSizeJob job) {
    auto stop = job.flags.stop;
    // The closure owns a copy of the path and shares the flag, so neither depends on `job`.
    auto r = run_blocking([path = job.path, stop] { return sum_directory(path, *stop); });
    DirSizeDone done;
    if (r) done.total = *r;
    done.name = std::move(job.name);
    done.generation = job.generation;
    done.side = job.side;
    return done;
}

}  // namespace zorvik::ops
