// What a copy will do, counted before it starts, and the targets it refuses.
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
#include "zorvik/base/dir_walk.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::ops {

using base::os_error_text;
using Clock = std::chrono::steady_clock;
using namespace copy_helpers;

namespace {

// The device of a path that may not exist yet: that of its nearest existing
// parent folder. The last answer of this thread is reused for the same path
// for a second: the jobs of one request ask it for the same folder each.
std::optional<dev_t> nearest_device(const std::string& path) {
    struct Last {
        std::string path;
        dev_t dev = 0;
        Clock::time_point at;
    };
    thread_local Last last;
    const auto now = Clock::now();
    if (!last.path.empty() && last.path == path && now - last.at < std::chrono::seconds(1)) return last.dev;
    std::string p = path;
    for (int depth = 0; depth < 4096 && !p.empty(); ++depth) {
        struct stat st;
        if (::stat(p.c_str(), &st) == 0) {
            last = Last{path, st.st_dev, now};
            return st.st_dev;
        }
        std::string up = base::path_parent(p);
        if (up == p) break;
        p = std::move(up);
    }
    return std::nullopt;
}

}  // namespace

namespace {

// check_copy_target with the source's own metadata already read (null: it
// could not be read, which the scan reports).
TextResult check_copy_target_with(const std::string& source, const std::string& target, const struct stat* own) {
    const std::string src = trim_slashes(source);
    const std::string dst = trim_slashes(target);
    if (src == dst) return std::unexpected("source and target are the same: " + target);
    if (dst.size() > src.size() && dst.compare(0, src.size(), src) == 0 &&
        (dst[src.size()] == '/' || src == "/"))
        return std::unexpected("target lies inside the source: " + target);

    if (!own) return {};
    const struct stat lst = *own;
    struct stat sst = lst;
    if (!S_ISDIR(lst.st_mode)) {
        // A file item (or a link, which is copied as its target's content).
        if (S_ISLNK(lst.st_mode) && ::stat(src.c_str(), &sst) != 0) return {};
        struct stat tst;
        if (::stat(dst.c_str(), &tst) == 0 && same_file(sst, tst))
            return std::unexpected("source and target are the same: " + target);
        return {};
    }
    // A folder: neither the target nor any existing folder above it may be
    // the source folder itself (reached through another name or a link).
    std::string p = dst;
    bool first = true;
    while (!p.empty()) {
        struct stat st;
        if (::stat(p.c_str(), &st) == 0 && same_file(st, sst)) {
            if (first) return std::unexpected("source and target are the same: " + target);
            return std::unexpected("target lies inside the source: " + target);
        }
        std::string parent = base::path_parent(p);
        if (parent == p) break;
        p = std::move(parent);
        first = false;
    }
    return {};
}

}  // namespace

TextResult check_copy_target(const std::string& source, const std::string& target) {
    struct stat lst;
    const bool readable = ::lstat(trim_slashes(source).c_str(), &lst) == 0;
    return check_copy_target_with(source, target, readable ? &lst : nullptr);
}

std::expected<ScanTotals, std::string> scan_sources(const std::vector<CopyItem>& items, const std::atomic<bool>* stop,
                                                    std::vector<struct stat>* item_stats) {
    ScanTotals totals;
    auto stopped = [&] { return stop && stop->load(std::memory_order_acquire); };
    // The target's device, learnt when the first file needs it: that of the
    // folder a file item lands in, or of a folder item's own target.
    std::optional<std::optional<dev_t>> target_dev;
    bool first_is_dir = false;
    auto take_room = [&](const struct stat& st) {
        if (!target_dev) {
            const std::string& t = items.front().target;
            target_dev = nearest_device(first_is_dir ? t : base::path_parent(trim_slashes(t)));
        }
        if (!*target_dev || st.st_dev == **target_dev) return;
        const auto allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
        totals.disk_bytes += std::min(allocated, static_cast<std::uint64_t>(st.st_size));
    };
    if (item_stats) item_stats->clear();
    for (const auto& item : items) {
        if (stopped()) return totals;
        struct stat st;
        const bool readable = ::lstat(item.source.c_str(), &st) == 0;
        const int err = errno;
        // A file that may not replace anything needs no look at its target:
        // the copy refuses whatever is there, itself included.
        const bool look = readable && (S_ISDIR(st.st_mode) || item.overwrite);
        ZORVIK_TRY(check_copy_target_with(item.source, item.target, look ? &st : nullptr));
        if (!readable) return std::unexpected(name_failure(item.source, os_error_text(err)));
        if (item_stats) item_stats->push_back(st);
        if (&item == &items.front()) first_is_dir = S_ISDIR(st.st_mode);
        if (!S_ISDIR(st.st_mode)) {
            totals.files += 1;
            totals.bytes += static_cast<std::uint64_t>(st.st_size);
            struct stat followed = st;
            if ((!S_ISLNK(st.st_mode) || ::stat(item.source.c_str(), &followed) == 0) && S_ISREG(followed.st_mode))
                take_room(followed);
            continue;
        }
        std::string failure;
        const base::WalkOptions opts = tree_walk();
        base::walk_dir(
            item.source, opts,
            [&](const base::WalkEntry& e) {
                if (!failure.empty() || stopped()) return base::WalkControl::Stop;
                if (!e.is_symlink && !e.is_dir && e.st && S_ISREG(e.st->st_mode)) {
                    totals.files += 1;
                    totals.bytes += static_cast<std::uint64_t>(e.st->st_size);
                    take_room(*e.st);
                }
                return base::WalkControl::Continue;
            },
            [&](const base::WalkError& err) {
                if (failure.empty()) failure = walker_error_text(err.path, err.err);
            });
        if (!failure.empty()) return std::unexpected(failure);
    }
    return totals;
}

}  // namespace zorvik::ops
