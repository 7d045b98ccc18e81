/*
 * Walks a folder tree depth first, handing each entry to a callback before its children. The root
 * is examined on its own; after that an explicit stack of frames takes the place of recursion,
 * each frame holding one folder's names and the position reached in them. The callback's answer
 * decides whether to go on, skip the children or stop. Failures go to the error callback and the
 * walk continues with what is left, except that a root which cannot be examined ends it.
 */
#include "zorvik/base/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "zorvik/base/dirents.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::base {

namespace {

// A name with the type the folder listing gave, which may be DT_UNKNOWN on file systems that do
// not record it.
struct Child {
    std::string name;
    unsigned char d_type;
};

// A folder being visited. `depth` is the folder's own, 0 for the root; `dev` and `ino` identify it
// for the loop check; `next` indexes the child to visit next.
struct Frame {
    std::string path;
    std::size_t depth;
    dev_t dev;
    ino_t ino;
    std::vector<Child> children;
    std::size_t next = 0;
};

// Reads a folder's names at once so that no handle stays open while its
// children are visited: the walk holds at most one folder handle.
int read_children(const std::string& path, bool sort, std::vector<Child>& out) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    char block[32 * 1024];
    const auto end = for_each_dirent(fd.get(), block, [&](const char* name, std::size_t len, unsigned char type) {
        out.push_back({std::string(name, len), type});
        return true;
    });
    // Names read before a failure stay in `out`, so callers report the error and still visit them.
    // errno is saved before sorting and closing can change it.
    const int err = end == DirentsEnd::Failed ? errno : 0;
    if (sort) std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    return err;
}

}  // namespace

void walk_dir(const std::string& root, const WalkOptions& options,
              const std::function<WalkControl(const WalkEntry&)>& on_entry,
              const std::function<void(const WalkError&)>& on_error) {
    auto report = [&](const std::string& p, int err, bool loop = false) {
        if (on_error) on_error(WalkError{p, err, loop});
    };

    WalkEntry entry;
    entry.path = root;
    entry.name = path_file_name(root).value_or(root);
    entry.depth = 0;
    struct stat lst;
    if (::lstat(root.c_str(), &lst) != 0) {
        report(root, errno);
        return;
    }
    struct stat st = lst;
    entry.is_symlink = S_ISLNK(lst.st_mode);
    if (entry.is_symlink && options.follow_root) {
        if (::stat(root.c_str(), &st) != 0) st = lst;  // dangling: stays a link
    }
    entry.is_dir = S_ISDIR(st.st_mode);
    entry.d_type = entry.is_symlink ? DT_LNK : (entry.is_dir ? DT_DIR : DT_REG);
    if (options.with_stat) entry.st = st;
    WalkControl c = on_entry(entry);
    // A root that is a link has is_dir set only when follow_root led to a folder. max_depth 0
    // visits the root alone.
    if (c != WalkControl::Continue || !entry.is_dir || options.max_depth == 0) return;

    std::vector<Frame> stack;
    Frame first{root, 0, st.st_dev, st.st_ino, {}, 0};
    if (int err = read_children(root, options.sort_by_name, first.children); err) report(root, err);
    stack.push_back(std::move(first));

    while (!stack.empty()) {
        // This reference is valid only until the push or pop on `stack` below; the new frame is
        // therefore built from `e`.
        Frame& top = stack.back();
        if (top.next >= top.children.size()) {
            stack.pop_back();
            continue;
        }
        Child child = std::move(top.children[top.next++]);
        WalkEntry e;
        e.path = path_join(top.path, child.name);
        e.name = std::move(child.name);
        e.depth = top.depth + 1;
        e.d_type = child.d_type;
        e.is_symlink = child.d_type == DT_LNK;
        e.is_dir = child.d_type == DT_DIR;
        struct stat est{};
        bool have_stat = false;
        // The listing's type usually suffices and saves a system call per entry. lstat is needed
        // when the caller wants the data, the type is unknown, or a link is to be followed.
        bool need_stat = options.with_stat || child.d_type == DT_UNKNOWN || (e.is_symlink && options.follow_links);
        if (need_stat) {
            if (::lstat(e.path.c_str(), &est) != 0) {
                report(e.path, errno);
                continue;
            }
            have_stat = true;
            e.is_symlink = S_ISLNK(est.st_mode);
            e.is_dir = S_ISDIR(est.st_mode);
            if (e.is_symlink && options.follow_links) {
                struct stat target;
                // is_symlink stays true for a followed link, which the loop check relies on. A
                // link whose target cannot be reached is passed on as a plain link, without an
                // error.
                if (::stat(e.path.c_str(), &target) == 0) {
                    est = target;
                    e.is_dir = S_ISDIR(target.st_mode);
                }
            }
        }
        if (have_stat && options.with_stat) e.st = est;

        // With max_depth 1 the root's children, at depth 1, are passed on but not opened.
        bool descend = e.is_dir && e.depth < options.max_depth;
        if (descend && e.is_symlink && !options.follow_links) descend = false;
        // The frame needs the device and inode numbers even when the type came from the listing.
        // If this fails, the entry still reaches the callback, without its children.
        if (descend && !have_stat) {
            if (::stat(e.path.c_str(), &est) != 0) {
                report(e.path, errno);
                descend = false;
            }
        }
        if (descend && e.is_symlink) {
            // A followed link that leads back to a folder we are inside is a loop.
            bool loop = std::any_of(stack.begin(), stack.end(),
                                    [&](const Frame& f) { return f.dev == est.st_dev && f.ino == est.st_ino; });
            if (loop) {
                // The looping link itself still goes to on_entry below; it is just not entered.
                report(e.path, ELOOP, true);
                descend = false;
            }
        }

        WalkControl ctl = on_entry(e);
        if (ctl == WalkControl::Stop) return;
        if (ctl == WalkControl::SkipChildren || !descend) continue;

        Frame f{e.path, e.depth, est.st_dev, est.st_ino, {}, 0};
        // Read only after the callback has agreed, so a skipped folder costs no reading, and
        // changes the callback made in it are seen.
        if (int err = read_children(e.path, options.sort_by_name, f.children); err) report(e.path, err);
        stack.push_back(std::move(f));
    }
}

}  // namespace zorvik::base
