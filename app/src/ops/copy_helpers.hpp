// Small pieces the local copy, its scan and the move share.
#pragma once

#include <sys/stat.h>

#include <string>

#include <fmt/format.h>

#include "ops/job.hpp"
#include "ops/local_copy.hpp"
#include "zorvik/base/dir_walk.hpp"
#include "zorvik/base/os_error.hpp"

namespace zorvik::ops::copy_helpers {

inline std::string walker_error_text(const std::string& path, int err) {
    return fmt::format("IO error for operation on {}: {}", path, base::os_error_text(err));
}

// Strips trailing slashes (but keeps "/").
inline std::string trim_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The walk of a copied tree: links are entries of their own, never followed
// (the root neither), and each entry comes with its metadata.
inline base::WalkOptions tree_walk() {
    base::WalkOptions opts;
    opts.follow_root = false;
    opts.follow_links = false;
    opts.with_stat = true;
    return opts;
}

inline void send_progress(const EventSender& events, const std::string& label, CopyCounters& c) {
    events.send(Progress{label, c.bytes_done, c.files_done});
    c.reported = true;
}

}  // namespace zorvik::ops::copy_helpers
