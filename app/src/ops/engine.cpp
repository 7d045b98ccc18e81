/*
 * Takes one job of any kind from dispatch to its last event. run_job picks a runner by the job's
 * type; the runner sends totals and progress into the event channel, polls the cancel flags where
 * it is given them, and returns a JobOutcome that run_job sends as Finished. A move tries renames
 * first and passes what is left through run_local_copy and then delete_sources, so those sources
 * go only after the copy has succeeded. run_worker and run_inline turn exceptions from the work
 * they wrap into failure texts.
 */
#include "ops/engine.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/statvfs.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <type_traits>
#include <utility>

#include "i18n/i18n.hpp"
#include "ops/local_copy.hpp"
#include "trash/delete_batch.hpp"
#include "ops/vfs_copy.hpp"
#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/overloaded.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::ops {

namespace {

constexpr std::string_view kTarget = "zorvik::ops";
using Clock = std::chrono::steady_clock;

using base::Overloaded;

// Runs a worker's blocking work on the calling thread (the engine already
// runs on a pool thread of its own), reporting straight into the window
// channel: no thread hand-off and no second channel per job. An exception
// escaping the work ends it as a failure.
template <class Work>
std::expected<void, std::string> run_worker(const EventSender& events, Work work) {
    // bad_alloc derives from std::exception, so its handler has to stand first to be reached.
    try {
        return work(events);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("task failed: out of memory"));
    } catch (const std::exception& e) {
        return std::unexpected(std::string("task failed: ") + e.what());
    } catch (...) {
        return std::unexpected(std::string("task failed: unknown error"));
    }
}

// The same for a step whose result is not a worker's: the value, or the
// failure text of an exception that escaped it.
template <class F>
auto run_inline(F work) -> std::expected<std::invoke_result_t<F&>, std::string> {
    // The work may itself return an expected, which gives two layers: the outer error is an
    // escaped exception, the inner one the step's own failure. Callers have to test both before
    // using the value.
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("task failed: out of memory"));
    } catch (const std::exception& e) {
        return std::unexpected(std::string("task failed: ") + e.what());
    } catch (...) {
        return std::unexpected(std::string("task failed: unknown error"));
    }
}

// An error wins over a stop. Work that ends without an error counts as cancelled once the stop
// flag is set, even if it had just finished everything.
JobOutcome map_worker_result(const std::expected<void, std::string>& r, const CancelFlags& flags) {
    if (!r) return JobOutcome::failed(r.error());
    return flags.stopped() ? JobOutcome::cancelled() : JobOutcome::done();
}

JobOutcome run_move(const std::vector<CopyItem>& items, const CancelFlags& flags, const EventSender& events,
                    const CopySteps* steps) {
    // Nothing moves when any item would land on or inside itself.
    for (const auto& item : items) {
        if (auto ok = check_copy_target(item.source, item.target); !ok) return JobOutcome::failed(ok.error());
    }
    std::uint64_t moved = 0;
    std::vector<CopyItem> fallback;
    for (const auto& item : items) {
        // Nothing is rolled back on a stop: items renamed so far stay at their targets, and those
        // gathered for the copy have not been touched yet.
        if (flags.stopped()) return JobOutcome::cancelled();
        const auto start = Clock::now();
        auto r = run_inline([&item, steps] { return rename_item(item.source, item.target, item.overwrite, steps); });
        // Why a rename did not succeed is not kept, not even for an exception: the item goes to
        // the copy, which reports its own failure if it has one.
        if (r && *r) {
            moved += 1;
            trash::remove_trash_info(item.source);
            log_file_done("move", item_label(item.source), 0, Clock::now() - start);
        } else {
            fallback.push_back(item);
        }
    }
    // Totals are sent here only when renames did it all. Otherwise run_local_copy sends them for
    // the leftovers alone: with 5 items and 3 renamed, they cover the other 2.
    if (fallback.empty()) {
        send_event(events, Totals{0, moved});
        return JobOutcome::done();
    }
    std::vector<std::string> skipped;
    auto ledger = std::make_shared<CopyLedger>();
    JobOutcome copied = run_local_copy(fallback, flags, events, &skipped, ledger, steps);
    // A failed or cancelled copy returns before any delete, so the sources of all fallback items
    // are still there.
    if (!copied.is_done()) return copied;
    // One skipped entry keeps every fallback source, including those that were copied in full.
    if (!skipped.empty())
        return JobOutcome::failed(fmt::format("move incomplete: {} could not be copied; the sources were kept",
                                              base::display_lossy(skipped.front())));
    // Only what was copied goes: a file that appeared in a source folder (or
    // changed) while the copy ran stays where it is.
    ledger->seal();
    auto kept = std::make_shared<std::string>();
    auto removed =
        run_inline([&fallback, &flags, &ledger, &kept] { return delete_sources(fallback, flags, ledger.get(), kept.get()); });
    if (!removed) return JobOutcome::failed(removed.error());
    if (!*removed) return JobOutcome::failed("post-move delete: " + removed->error());
    if (!kept->empty()) {
        struct stat st;
        // lstat looks at the kept path itself, so a link to a folder gets the text for a changed
        // entry, as does a path that can no longer be examined.
        const bool folder = ::lstat(kept->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        const std::string name = base::display_lossy(*kept);
        if (folder)
            return JobOutcome::failed(
                fmt::format("move incomplete: {} kept: it holds entries that appeared during the move", name));
        return JobOutcome::failed(fmt::format("move incomplete: {} kept: it changed during the move", name));
    }
    // A stop during the delete ends as cancelled although the copies are complete; some sources
    // may be gone by then.
    return flags.stopped() ? JobOutcome::cancelled() : JobOutcome::done();
}

JobOutcome run_local_delete(const DeleteJob& job, const CancelFlags& flags, const EventSender& events) {
    send_event(events, Totals{0, job.paths.size()});
    const auto start = Clock::now();
    auto r = run_worker(events, [&job, &flags](const EventSender& tx) {
        auto progress = [&tx](const std::string& path, std::uint64_t done) {
            tx.send(Progress{item_label(path), 0, done});
        };
        return trash::trash_or_delete_batch(job.paths, *flags.stop, progress, job.permanent, job.ahead.get());
    });
    // Logged before the result is mapped, so a failed or stopped batch appears too. The count is
    // that of the paths asked for, not of those removed.
    log_batch_done(job.permanent ? "delete" : "trash", job.paths.size(), Clock::now() - start, "file");
    return map_worker_result(r, flags);
}

JobOutcome run_vfs_delete(const VfsDeleteJob& job, const CancelFlags& flags, const EventSender& events) {
    send_event(events, Totals{0, job.paths.size()});
    const auto start = Clock::now();
    const std::string scheme = job.vfs ? job.vfs->scheme() : std::string{};
    // Shared by the three ways out of this function, so each of them logs the batch once.
    auto batch = [&] { log_batch_done("delete", job.paths.size(), Clock::now() - start, scheme); };
    for (std::size_t i = 0; i < job.paths.size(); ++i) {
        // The flag is checked between paths only; a removal that has begun runs to its end.
        if (flags.stopped()) {
            batch();
            return JobOutcome::cancelled();
        }
        // Sent before the removal, with the number of paths already done: three paths report 0, 1
        // and 2, and the Finished event stands for the last.
        send_event(events, Progress{item_label(job.paths[i]), 0, i});
        auto r = job.vfs->remove(job.paths[i], true);
        // The first failure ends the batch: earlier paths stay removed and later ones are not
        // tried.
        if (!r) {
            batch();
            return JobOutcome::failed(name_failure(job.paths[i], r.error().text()));
        }
    }
    batch();
    return JobOutcome::done();
}

// Where a pack writes: straight to its archive, or, where it replaces an
// archive file already there, to a hidden name beside it that ends in the
// archive's own name (the format goes by it). Empty: straight. The old
// archive stays whole until the new one replaces it in one rename.
std::expected<std::string, std::string> pack_destination(const std::string& archive, bool overwrite) {
    if (!overwrite) return std::string();
    struct stat st {};
    if (::lstat(archive.c_str(), &st) != 0) return std::string();  // gone meanwhile: nothing to replace
    // Refused before packing starts, since the final rename could not put a file over a folder and
    // the work would be lost. lstat does not follow links, so a link to a folder passes, and the
    // rename replaces the link itself.
    if (S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is a folder and cannot be replaced", archive));
    return base::temp_path_beside(archive);
}

JobOutcome run_pack(const PackJob& job, const EventSender& events) {
    send_event(events, Totals{0, job.sources.size()});
    send_event(events, Progress{item_label(job.archive), 0, 0});
    // The sweep runs before this job's own hidden file exists, so it cannot take that one away.
    base::remove_stale_temps_beside(base::path_parent(job.archive));
    auto staged = pack_destination(job.archive, job.overwrite);
    if (!staged) return JobOutcome::failed(staged.error());
    const std::string& temp = *staged;
    auto progress = forward_pack_progress(std::make_shared<std::mutex>(), events);
    const auto start = Clock::now();
    auto r = job.vfs->pack(temp.empty() ? job.archive : temp, job.sources, static_cast<std::int32_t>(job.level),
                           job.password, job.volume_size, job.encrypt_names, progress);
    if (!r) {
        // The user knows the archive by its own name, not by its temporary's.
        std::string text = r.error().text();
        // The empty check has to come first: find("") matches at 0 every time, and the loop would
        // never end. With a real temporary each round shortens the text, because the hidden path
        // is longer than the archive's own.
        for (std::size_t at; !temp.empty() && (at = text.find(temp)) != std::string::npos;)
            text.replace(at, temp.size(), job.archive);
        if (!temp.empty()) ::unlink(temp.c_str());
        return JobOutcome::failed(text);
    }
    // The bits are set before the rename, so the archive does not appear under its name with other
    // ones. The mask drops the file type: mode 0100640 gives 0640. A chmod that fails does not
    // stop the job.
    if (!temp.empty()) {
        // The new archive keeps the permission bits of the one it replaces.
        if (struct stat old {}; ::stat(job.archive.c_str(), &old) == 0) (void)::chmod(temp.c_str(), old.st_mode & 07777);
        if (::rename(temp.c_str(), job.archive.c_str()) != 0) {
            // The error text is taken before the unlink, which may overwrite errno.
            const std::string text = base::last_os_error_text();
            ::unlink(temp.c_str());
            return JobOutcome::failed(fmt::format("{}: {}", base::display_lossy(job.archive), text));
        }
    }
    log_batch_done("pack", job.sources.size(), Clock::now() - start, "archive");
    return JobOutcome::done();
}

}  // namespace

// The send result is ignored, so a job runs on to its end even when nobody is listening any more.
void send_event(const EventSender& events, OpEvent event) { (void)events.send(std::move(event)); }

JobOutcome outcome_with_errors(const EntryErrors& errors, bool move) {
    std::string list;
    for (const auto& e : errors.listed) list += list.empty() ? e : "; " + e;
    // `add` counts every error but lists only the first ten, so the difference cannot go below
    // zero. With 12 errors, ten are joined by "; ", the tail says 2 and the outer text says 12.
    if (errors.count > errors.listed.size())
        list +=
            " " + i18n::tr_args("job-errors-more", {{"count", std::to_string(errors.count - errors.listed.size())}});
    return JobOutcome::failed(i18n::tr_args(move ? "job-move-kept-with-errors" : "job-done-with-errors",
                                            {{"count", std::to_string(errors.count)}, {"errors", list}}));
}

std::string size_text(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return fmt::format("{} B", bytes);
    double v = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Each round moves one unit up: 1536 bytes stay at 1.5 KiB, while 1048576 start as 1024.0 and
    // become 1.0 MiB. The index check keeps `unit` inside the table; the largest 64-bit size ends
    // at 16.0 EiB.
    while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
        v /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::optional<std::string> check_free_space(const std::string& target, std::uint64_t needed) {
    // A copy that needs no room passes without a look at the disk, even a full one.
    if (needed == 0) return std::nullopt;
    std::string folder = base::path_parent(target);
    struct statvfs sv;
    for (;;) {
        if (folder.empty()) folder = ".";
        // Any failure climbs one folder, as the target's folders may not be made yet. For
        // /mnt/new/sub/f with only /mnt present, it asks /mnt/new/sub, /mnt/new and then /mnt.
        if (::statvfs(folder.c_str(), &sv) == 0) break;
        std::string up = base::path_parent(folder);
        // At the top with no answer the free space stays unknown, which lets the copy go ahead.
        if (up.empty() || up == folder) return std::nullopt;
        folder = std::move(up);
    }
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 give 4096000 bytes, shown as 3.9 MiB. Both are widened first so that the product is
    // computed in 64 bits. An exact fit is accepted.
    const auto free = static_cast<std::uint64_t>(sv.f_bavail) * static_cast<std::uint64_t>(sv.f_frsize);
    if (needed <= free) return std::nullopt;
    return i18n::tr_args(
        "job-no-space",
        {{"folder", base::display_lossy(folder)}, {"needed", size_text(needed)}, {"free", size_text(free)}});
}

JobOutcome run_local_copy(const std::vector<CopyItem>& items, const CancelFlags& flags, const EventSender& events,
                          std::vector<std::string>* skipped, std::shared_ptr<CopyLedger> ledger,
                          const CopySteps* steps) {
    // A stop during the scan ends it early; the totals so far are still
    // sent and the worker then stops at its first check.
    std::vector<struct stat> item_stats;
    // The scan has to come first: it fills item_stats, which the worker is given below, and yields
    // the sums for the space check and the totals.
    auto scan =
        run_inline([&items, &flags, &item_stats] { return scan_sources(items, flags.stop.get(), &item_stats); });
    if (!scan) return JobOutcome::failed(scan.error());
    if (!*scan) return JobOutcome::failed(scan->error());
    // front() needs at least one item. The need of all items together is held against the file
    // system of the first target only.
    if (!items.empty()) {
        if (auto refused = check_free_space(items.front().target, (*scan)->disk_bytes))
            return JobOutcome::failed(*refused);
    }
    // Sent after the space check, so a refused copy announces no totals.
    send_event(events, Totals{(*scan)->bytes, (*scan)->files});
    // Capturing by reference works because run_worker finishes the work on this thread before it
    // returns; work handed to another thread could outlive these locals.
    auto r = run_worker(events, [&items, &flags, skipped, &ledger, &item_stats, steps](const EventSender& tx) {
        return copy_worker(items, flags, tx, skipped, ledger.get(), &item_stats, steps);
    });
    return map_worker_result(r, flags);
}

vfs::ProgressCallback forward_pack_progress(std::shared_ptr<std::mutex> lock, EventSender events) {
    // The sender lives behind a shared pointer, so every copy of the callback uses the same one
    // and it lasts as long as they do.
    auto shared = std::make_shared<EventSender>(std::move(events));
    return std::make_shared<std::function<void(std::uint64_t, const std::string&)>>(
        [lock = std::move(lock), shared](std::uint64_t done, const std::string& name) {
            // Callbacks built with the same lock take turns here, whichever thread they are called
            // on.
            std::lock_guard guard(*lock);
            (void)shared->try_send(Progress{name, 0, done});
        });
}

// Fractions of a millisecond are cut off, not rounded: 2.345678901 s gives 2 * 1000 + 345 = 2345.
// The duration must not be negative, as the casts to unsigned would wrap; differences of a steady
// clock meet that.
std::uint64_t elapsed_ms(std::chrono::nanoseconds elapsed) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    auto nanos = (elapsed - secs).count();
    return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos) / 1'000'000;
}

std::string mb_per_s(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
    double secs = std::chrono::duration<double>(elapsed).count();
    // Keeps a zero duration out of the division, which would print inf or nan. Otherwise 10485760
    // bytes in 2 s give 5.0.
    if (secs <= 0) return "0.0";
    return fmt::format("{:.1f}", static_cast<double>(bytes) / secs / 1048576.0);
}

void log_file_done(const std::string& op, const std::string& file, std::uint64_t bytes,
                   std::chrono::nanoseconds elapsed) {
    // Leaves before any field text is built, so a large batch of files costs little when debug
    // logging is off.
    if (!log::enabled(kTarget, log::Level::Debug)) return;
    log::debug(kTarget, op + " file done",
               {{"op", op},
                {"file", file},
                {"bytes", std::to_string(bytes)},
                {"elapsed_ms", std::to_string(elapsed_ms(elapsed))},
                {"mb_per_s", mb_per_s(bytes, elapsed)},
                {"src_scheme", "file"},
                {"dst_scheme", "file"}});
}

void log_batch_done(const std::string& op, std::uint64_t files, std::chrono::nanoseconds elapsed,
                    const std::string& scheme) {
    if (!log::enabled(kTarget, log::Level::Debug)) return;
    log::debug(kTarget, op + " batch done",
               {{"op", op},
                {"files", std::to_string(files)},
                {"elapsed_ms", std::to_string(elapsed_ms(elapsed))},
                {"scheme", scheme}});
}

void run_job(TransferJob job, CancelFlags flags, EventSender events) {
    // Taken before the dispatch, because the log lines after it need the name whatever the runner
    // does.
    const std::string op = op_name(job);
    JobOutcome outcome;
    try {
        // The visitor must accept every job type, so a new kind of job without a case here does
        // not compile.
        outcome = std::visit(
            Overloaded{
                [&](const CopyJob& j) { return run_local_copy(j.items, flags, events, nullptr, nullptr, j.steps.get()); },
                [&](const MoveJob& j) { return run_move(j.items, flags, events, j.steps.get()); },
                [&](const VfsTransferJob& j) {
                    // Sent ahead of the transfer, before this job has any totals to report.
                    send_event(events, Preparing{0, 0});
                    return run_vfs_transfer(j.items, VfsJobContext{flags, events});
                },
                [&](const DeleteJob& j) { return run_local_delete(j, flags, events); },
                [&](const VfsDeleteJob& j) { return run_vfs_delete(j, flags, events); },
                [&](const PackJob& j) { return run_pack(j, events); },
            },
            job);
    } catch (const std::bad_alloc&) {
        // Reached by exceptions outside the wrapped steps, for example from run_pack or
        // run_vfs_delete, which call the vfs directly.
        outcome = JobOutcome::failed("task failed: out of memory");
    } catch (const std::exception& e) {
        outcome = JobOutcome::failed(std::string("task failed: ") + e.what());
    }
    // The outcome is read here before it is moved into Finished below. A job that is done adds no
    // line of its own.
    if (outcome.is_failed()) {
        log::warn(kTarget, op + " failed", {{"op", op}, {"error", outcome.message}});
    } else if (outcome.is_cancelled()) {
        log::debug(kTarget, op + " cancelled", {{"op", op}});
    }
    // Kept outside the try block as the last step, so each outcome set above, including one from a
    // handler, leaves through this one event.
    send_event(events, Finished{std::move(outcome)});
}

}  // namespace zorvik::ops
