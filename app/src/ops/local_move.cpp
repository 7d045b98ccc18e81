// A move's renames and the removal of the sources it copied.
#include "ops/local_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "ops/copy_helpers.hpp"
#include "ops/engine.hpp"
#include "trash/delete_batch.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/dir_walk.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::ops {

using base::os_error_text;
using namespace copy_helpers;

// Makes a single attempt and hands the errno back unchanged, so a caller can tell a target on
// another file system (EXDEV) from one that exists already (EEXIST).
std::expected<void, int> rename_item(const std::string& source, const std::string& target, bool overwrite,
                                     const CopySteps* steps) {
    if (int forced = steps ? steps->rename_failure() : 0; forced != 0) return std::unexpected(forced);
    // Without the overwrite flag a target that appeared after the conflict
    // check is never replaced; the copy fallback then applies the flag.
    unsigned int how = overwrite ? 0u : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), how) != 0) return std::unexpected(errno);
    return {};
}

namespace {

// Removes what the ledger lists of one source tree, then its folders deepest
// first, each only when empty. Answers false when something was kept.
std::expected<bool, std::string> remove_copied_tree(const std::string& root, const CopyLedger& ledger,
                                                    std::string* kept) {
    // Folders still hold entries while the walk passes them, so they are only collected here and
    // removed afterwards in reverse, children before parents.
    std::vector<std::string> dirs;
    bool whole = true;
    std::string failure;
    const base::WalkOptions opts = tree_walk();
    base::walk_dir(
        root, opts,
        [&](const base::WalkEntry& e) {
            if (e.is_dir && !e.is_symlink) {
                dirs.push_back(e.path);
                return base::WalkControl::Continue;
            }
            // An entry without metadata cannot be matched and is kept. So is a file copied with
            // time 100 and written to at 105, as its identity has changed.
            if (!e.st || !ledger.contains(*e.st)) {
                whole = false;  // not copied: it stays, and so do its folders
                return base::WalkControl::Continue;
            }
            if (::unlink(e.path.c_str()) != 0) {
                failure = name_failure(e.path, os_error_text(errno));
                return base::WalkControl::Stop;
            }
            return base::WalkControl::Continue;
        },
        [&](const base::WalkError&) { whole = false; });
    // A failed unlink ends the removal before any folder is touched; files unlinked up to then are
    // gone. A walk error merely clears `whole`.
    if (!failure.empty()) return std::unexpected(failure);
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        // rmdir refuses a folder that has entries, so a file that appeared after the walk
        // survives.
        if (::rmdir(it->c_str()) == 0) continue;
        const int e = errno;
        // POSIX lets a system report a folder that is not empty with either code.
        if (e != ENOTEMPTY && e != EEXIST) return std::unexpected(name_failure(*it, os_error_text(e)));
        // The deepest folder comes first, so when "/s/a" stays and "/s" with it, `kept` names
        // "/s/a".
        if (kept && kept->empty()) *kept = *it;
        whole = false;
    }
    return whole;
}

}  // namespace

// A ledger passed here must be sealed, since every lookup is a binary search. A stop returns
// success with the remaining sources untouched.
TextResult delete_sources(const std::vector<CopyItem>& items, const CancelFlags& flags, const CopyLedger* ledger,
                          std::string* kept) {
    for (const auto& item : items) {
        if (flags.stopped()) return {};
        if (!ledger) {
            if (auto r = trash::remove_permanently(item.source); !r)
                return std::unexpected(name_failure(item.source, r.error()));
            continue;
        }
        struct stat st;
        if (::lstat(item.source.c_str(), &st) != 0) return std::unexpected(name_failure(item.source, os_error_text(errno)));
        // lstat does not follow links, so a link to a folder is handled here and only the link is
        // unlinked.
        if (!S_ISDIR(st.st_mode)) {
            if (!ledger->contains(st)) {
                if (kept && kept->empty()) *kept = item.source;
                continue;
            }
            if (::unlink(item.source.c_str()) != 0) return std::unexpected(name_failure(item.source, os_error_text(errno)));
            trash::remove_trash_info(item.source);
            continue;
        }
        ZORVIK_TRY_ASSIGN(auto whole, remove_copied_tree(item.source, *ledger, kept));
        // The trash record is dropped only when nothing of the item remains; a partly kept folder
        // still has its record.
        if (whole) trash::remove_trash_info(item.source);
    }
    return {};
}

}  // namespace zorvik::ops
