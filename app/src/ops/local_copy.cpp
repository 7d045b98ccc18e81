/*
 * Carries a list of items to their targets on the local disk, one after the other: folders are
 * created, links inside them are made anew, and file contents go through copy_file, with one set
 * of counters, one throttle and one journal for the whole run. A caller that passes a ledger gets
 * the identity of each copied source noted in it, and the copied folders take over modes and
 * modification times. The ledger has a fixed order of use: add while copying, seal once, then ask
 * contains. The copy itself does not seal it, so that is left to the caller; ledger_of_tree fills
 * and seals one without copying anything.
 */
#include "ops/local_copy.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "ops/copy_helpers.hpp"
#include "ops/copy_journal.hpp"
#include "ops/engine.hpp"
#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/dir_walk.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::ops {

using base::os_error_text;
using namespace copy_helpers;

// Tries the folder itself first and climbs only when a parent is missing. With only "a" present,
// "a/b/c" fails with ENOENT, the call for "a/b" creates that folder, and the second mkdir then
// makes "a/b/c". An empty path counts as success.
TextResult create_folders(const std::string& path) {
    if (path.empty()) return {};
    // Mostly the folder is there already (every file of a run lands in it).
    if (struct stat there; ::stat(path.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    // Kept in a variable because the calls below may overwrite errno before it is reported.
    int e = errno;
    // The name was taken after the first check, or by something that is not a folder. stat follows
    // links, so a link to a folder is accepted.
    if (e == EEXIST) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(os_error_text(EEXIST));
    }
    if (e != ENOENT) return std::unexpected(os_error_text(e));
    std::string parent = base::path_parent(trim_slashes(path));
    // Ends the recursion: without a different parent there is nothing further up to create.
    if (parent.empty() || parent == path) return std::unexpected(os_error_text(e));
    if (auto r = create_folders(parent); !r) return r;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    e = errno;
    // Another process may have made the folder since the first attempt; that is as good as making
    // it here.
    if (e == EEXIST) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    }
    return std::unexpected(os_error_text(e));
}

CopyLedger::Id CopyLedger::id_of(const struct stat& st) {
    return Id{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec),
              static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Entries are appended unsorted, so another seal() is due after the last add before contains() can
// be relied on.
void CopyLedger::add(const struct stat& st) { ids_.push_back(id_of(st)); }

// Hard links to one file share device, inode and time, so two copied names leave a single entry.
void CopyLedger::seal() {
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

// The binary search needs the order that seal() establishes; on an unsorted list it can miss
// entries that are there.
bool CopyLedger::contains(const struct stat& st) const {
    return std::binary_search(ids_.begin(), ids_.end(), id_of(st));
}

// Counts names, not identities: two hard links raise `files` by two but leave one ledger entry.
// Links are not recorded, and what the walk cannot read is simply absent from the ledger.
CopyLedger ledger_of_tree(const std::string& path, std::uint64_t& files) {
    CopyLedger ledger;
    files = 0;
    const base::WalkOptions opts = tree_walk();
    base::walk_dir(
        path, opts,
        [&](const base::WalkEntry& e) {
            if (!e.is_dir && !e.is_symlink && e.st && S_ISREG(e.st->st_mode)) {
                ledger.add(*e.st);
                ++files;
            }
            return base::WalkControl::Continue;
        },
        [](const base::WalkError&) {});
    ledger.seal();
    return ledger;
}

// The first failure ends the run and leaves earlier items copied. Since a stop also returns
// success, a caller must look at `flags` to tell a complete copy from a stopped one.
TextResult copy_worker(const std::vector<CopyItem>& items, const CancelFlags& flags, const EventSender& events,
                       std::vector<std::string>* skipped, CopyLedger* ledger,
                       const std::vector<struct stat>* item_stats, const CopySteps* steps) {
    CopyCounters counters;
    ProgressThrottle throttle;
    // The scan's metadata is used only when there is one entry per item; a shorter list, as from a
    // scan that ended early, means an lstat for each item instead.
    const bool scanned = item_stats && item_stats->size() == items.size();
    // A move keeps modification times and modes, of folders too: theirs are
    // set once everything in them is there, deepest first.
    const bool keep_times = ledger != nullptr;
    struct MadeFolder {
        std::string path;
        mode_t mode;
        struct timespec mtime;
    };
    std::vector<MadeFolder> made_folders;
    // Folders are noted before their contents, so going backwards handles "a/b" before "a". The
    // parent's final mode may deny the access needed to reach its children, and creating entries
    // in a folder changes its modification time, so neither can be set sooner.
    auto settle_folders = [&made_folders]() -> TextResult {
        for (auto it = made_folders.rbegin(); it != made_folders.rend(); ++it) {
            // UTIME_OMIT leaves the access time as it is; only the modification time is set.
            const struct timespec times[2] = {{0, UTIME_OMIT}, it->mtime};
            if (::chmod(it->path.c_str(), it->mode) != 0 || ::utimensat(AT_FDCWD, it->path.c_str(), times, 0) != 0)
                return std::unexpected(fmt::format("{}: {}", base::display_lossy(it->path), os_error_text(errno)));
        }
        made_folders.clear();
        return {};
    };
    // What a killed copy left goes when a copy next writes: the files its
    // journal names, and the temporaries in the folders written to.
    CopyJournal* journal = nullptr;
    // Without a journal folder `journal` stays null, and copy_file works without one.
    if (const auto journals = copy_journal_dir()) {
        recover_copy_journals(*journals, true);
        journal = CopyJournal::for_this_thread(*journals);
    }
    std::string cleaned;
    // Remembers only the last folder, so a run of items into one folder cleans it once, while
    // targets in A, B, A clean three times.
    auto clean = [&cleaned](const std::string& dir) {
        if (dir == cleaned) return;
        base::remove_stale_temps_beside(dir);
        cleaned = dir;
    };
    for (std::size_t at = 0; at < items.size(); ++at) {
        const CopyItem& item = items[at];
        if (flags.stopped()) return {};
        struct stat st;
        if (scanned)
            st = (*item_stats)[at];
        else if (::lstat(item.source.c_str(), &st) != 0)
            return std::unexpected(name_failure(item.source, os_error_text(errno)));
        clean(base::path_parent(item.target));
        if (S_ISDIR(st.st_mode)) clean(item.target);
        if (S_ISDIR(st.st_mode)) {
            if (auto r = create_folders(item.target); !r) return std::unexpected(name_failure(item.target, r.error()));
            // The item's own folder is noted ahead of everything below it and is therefore settled
            // last.
            if (keep_times) made_folders.push_back({item.target, st.st_mode & 07777, st.st_mtim});
            // The walk's callbacks can only continue or stop, so the reason for stopping is
            // carried out through these two variables.
            std::string failure;
            bool stopped = false;
            std::string last_label;
            const std::string root = item.source;
            const base::WalkOptions opts = tree_walk();
            base::walk_dir(
                root, opts,
                [&](const base::WalkEntry& e) {
                    // The error callback sets `failure` without ending the walk itself; the next
                    // entry does that here.
                    if (!failure.empty()) return base::WalkControl::Stop;
                    if (flags.stopped()) {
                        stopped = true;
                        return base::WalkControl::Stop;
                    }
                    if (e.depth == 0) return base::WalkControl::Continue;
                    // The path must be longer than the root and start with it, which also keeps
                    // the index below in range. For root "/src" and path "/src/a/b", `cut` goes
                    // from 4 to 5 and `rel` is "a/b"; a root that ends in a slash needs no extra
                    // step.
                    if (e.path.size() <= root.size() || e.path.compare(0, root.size(), root) != 0) {
                        failure = "prefix not found";
                        return base::WalkControl::Stop;
                    }
                    std::size_t cut = root.size();
                    if (e.path[cut] == '/') ++cut;
                    const std::string rel = e.path.substr(cut);
                    const std::string target = base::path_join(item.target, rel);
                    // Without metadata the mode is 0, which is no regular file, so the branch for
                    // regular files can use `e.st` without a check of its own.
                    const mode_t mode = e.st ? e.st->st_mode : 0;
                    if (e.is_symlink || S_ISLNK(mode)) {
                        std::string text(4096, '\0');
                        ssize_t n = ::readlink(e.path.c_str(), text.data(), text.size());
                        if (n < 0) {
                            failure = name_failure(e.path, os_error_text(errno));
                            return base::WalkControl::Stop;
                        }
                        // readlink adds no terminator and returns the length, so the buffer is cut
                        // to it. The link's text is copied as it stands, and a relative link stays
                        // relative.
                        text.resize(static_cast<std::size_t>(n));
                        if (::symlink(text.c_str(), target.c_str()) != 0) {
                            failure = name_failure(target, os_error_text(errno));
                            return base::WalkControl::Stop;
                        }
                        if (ledger && e.st) ledger->add(*e.st);
                        return base::WalkControl::Continue;
                    }
                    if (e.is_dir) {
                        if (auto r = create_folders(target); !r) {
                            failure = name_failure(target, r.error());
                            return base::WalkControl::Stop;
                        }
                        if (keep_times && e.st) made_folders.push_back({target, e.st->st_mode & 07777, e.st->st_mtim});
                        return base::WalkControl::Continue;
                    }
                    if (S_ISREG(mode)) {
                        // Counted before the copy starts, so progress shows the number of the file
                        // being worked on.
                        counters.files_done += 1;
        counters.reported = false;
                        last_label = base::display_lossy(rel);
                        if (throttle.due()) send_progress(events, last_label, counters);
                        // No parent is requested here because the walk has already created the
                        // folder this file goes into.
                        auto r = copy_file(e.path, target, item.overwrite, counters, last_label, flags, events,
                                           throttle, static_cast<std::uint64_t>(e.st->st_size), false, keep_times,
                                           journal, steps);
                        if (!r) {
                            failure = name_failure(e.path, r.error(), target);
                            return base::WalkControl::Stop;
                        }
                        // A stopped copy_file returns success too. Without this check a partly
                        // copied file would enter the ledger, and a move could remove its source.
                        if (flags.stopped()) {
                            stopped = true;
                            return base::WalkControl::Stop;
                        }
                        // This metadata was read before the copy, so a source written to since
                        // then no longer matches the entry and is kept by a move.
                        if (ledger) ledger->add(*e.st);
                        return base::WalkControl::Continue;
                    }
                    // These entries stay out of the ledger, so a move does not remove them.
                    if (skipped) skipped->push_back(e.path);
                    return base::WalkControl::Continue;
                },
                [&](const base::WalkError& err) {
                    if (failure.empty()) failure = walker_error_text(err.path, err.err);
                });
            if (!failure.empty()) return std::unexpected(failure);
            if (stopped) return {};
            if (auto r = settle_folders(); !r) return r;
            // due() comes last because a true answer starts a new interval, which should be spent
            // only when there is something to send.
            if (!last_label.empty() && !counters.reported && throttle.due()) send_progress(events, last_label, counters);
            continue;
        }
        // A link's own size says nothing of its target's.
        const auto known = S_ISREG(st.st_mode) ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size))
                                               : std::nullopt;
        // A small file makes its missing folders itself, only when they are
        // missing; anything else gets them first.
        const bool small = known && *known <= kWholeFileCopyMax;
        // Exactly 8 MiB still counts as small; one byte more, or a link with no known size, has
        // its parent created here.
        if (!small) {
            std::string parent = base::path_parent(item.target);
            if (!parent.empty())
                if (auto r = create_folders(parent); !r) return std::unexpected(name_failure(parent, r.error()));
        }
        counters.files_done += 1;
        counters.reported = false;
        const std::string label = item_label(item.source);
        auto r =
            copy_file(item.source, item.target, item.overwrite, counters, label, flags, events, throttle, known, small,
                      keep_times, journal, steps);
        if (!r) return std::unexpected(name_failure(item.source, r.error(), item.target));
        // Comes before the ledger entry for the same reason as in the walk: a stopped copy also
        // reports success.
        if (flags.stopped()) return {};
        if (ledger) ledger->add(st);
        if (!counters.reported && throttle.due()) send_progress(events, label, counters);
    }
    return {};
}

}  // namespace zorvik::ops
