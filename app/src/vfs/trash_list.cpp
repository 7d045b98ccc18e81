/*
 * Collects the paths of trashed entries by walking from a top folder down a chain of steps, each
 * opened relative to its already opened parent. One chain serves the home trash and, when the user
 * id is known, three chains are tried on each volume. They all append to one listing and share its
 * denied flag, so a folder that fails ends only its own chain. The merged paths are sorted and
 * made unique at the end. A separate routine creates the home trash folders.
 */
#include "vfs/trash_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "trash/freedesktop_trash.hpp"
#include "vfs/trash_view.hpp"
#include "zorvik/base/dirents.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::vfs {

namespace {

using base::UniqueFd;

constexpr std::string_view kTarget = "zorvik::app";

// One step down: `name` under `parent`, a real directory (no link), owned by
// `owner` when one is given, with the sticky bit when `sticky`. A refusal
// because of access rights sets `denied`.
UniqueFd step(int parent, const std::string& name, std::optional<uid_t> owner, bool sticky, bool& denied) {
    // O_NOFOLLOW with O_DIRECTORY makes the open fail on a link or a plain file. That failure,
    // like a missing folder, is silent; only missing access rights are logged and reported.
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == EACCES || errno == EPERM) {
            log::warn(kTarget, "trash directory unreadable: access denied", {{"path", name}});
            denied = true;
        }
        return {};
    }
    struct stat st;
    // The checks look at the opened descriptor, not at the name again, so they hold for the very
    // folder that is read next.
    if (::fstat(fd.get(), &st) != 0) return {};
    if ((owner && st.st_uid != *owner) || (sticky && !(st.st_mode & S_ISVTX))) {
        log::warn(kTarget, "trash directory refused", {{"path", name}});
        return {};
    }
    return fd;
}

// Reads the entries of an opened trash files folder into `out`.
void read_entries(UniqueFd fd, const std::string& shown, std::vector<std::string>& out, bool& denied) {
    char block[32 * 1024];
    const auto end = base::for_each_dirent(fd.get(), block, [&](const char* name, std::size_t len, unsigned char) {
        const std::string_view n(name, len);
        if (n == ".DS_Store") return true;
        struct stat st;
        // Links are not followed, so a trashed dangling link is still listed; an entry that
        // vanished after the folder was read is left out.
        if (::fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) out.push_back(base::path_join(shown, n));
        return true;
    });
    if (end == base::DirentsEnd::Failed && (errno == EACCES || errno == EPERM)) {
        log::warn(kTarget, "trash directory unreadable: access denied", {{"path", shown}});
        // The flag is only ever set here, not cleared: one refusal marks the whole listing, and
        // entries already collected stay in it.
        denied = true;
    }
}

// Walks `steps` (name, owner check, sticky) from the opened `top` and reads
// the last folder.
struct Step {
    std::string name;
    std::optional<uid_t> owner;
    bool sticky = false;
};
void read_chain(const std::string& top_path, const std::vector<Step>& steps, std::vector<std::string>& out,
                bool& denied) {
    // The top is opened by its whole path and may be a link; the no-link rule starts with the
    // steps below it.
    UniqueFd cur(::open(top_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur) {
        if (errno == EACCES || errno == EPERM) {
            log::warn(kTarget, "trash directory unreadable: access denied", {{"path", top_path}});
            denied = true;
        }
        return;
    }
    std::string shown = top_path;
    for (const auto& s : steps) {
        // The parent's descriptor must stay open until openat has returned; the assignment then
        // replaces it with the child's.
        cur = step(cur.get(), s.name, s.owner, s.sticky, denied);
        if (!cur) return;
        shown = base::path_join(shown, s.name);
    }
    read_entries(std::move(cur), shown, out, denied);
}

std::string home_folder() {
    // An empty HOME counts as unset, and the user database is asked next.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return "/";
}

void sort_unique(std::vector<std::string>& v) {
    sort_paths(v);
    // std::unique drops only neighbouring duplicates, so the sort has to come first.
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

TrashListing list_trash(const std::vector<std::string>& mount_points, const std::string& home_trash,
                        std::optional<uid_t> uid) {
    TrashListing out;
    // The home trash: its folder and files/ must be ours and not links.
    const auto trash_name = base::path_file_name(home_trash);
    if (trash_name) {
        // With no uid the owner checks are skipped, but the home trash is still read.
        read_chain(base::path_parent(home_trash), {{*trash_name, uid, false}, {"files", uid, false}}, out.paths,
                   out.denied);
    }
    if (uid) {
        const std::string id = std::to_string(*uid);
        std::vector<std::string> tops = mount_points;
        sort_unique(tops);
        for (const auto& top : tops) {
            // For uid 1000 and the top /mnt/usb, the three chains end in .Trash/1000/files,
            // .Trash-1000/files and .Trashes/1000. The last has no files folder: its entries lie
            // directly in the user's folder.
            read_chain(top, {{".Trash", std::nullopt, true}, {id, uid, false}, {"files", uid, false}}, out.paths,
                       out.denied);
            read_chain(top, {{".Trash-" + id, uid, false}, {"files", uid, false}}, out.paths, out.denied);
            read_chain(top, {{".Trashes", std::nullopt, false}, {id, uid, false}}, out.paths, out.denied);
        }
    }
    sort_unique(out.paths);
    return out;
}

TrashListing list_trash(const std::vector<std::string>& mount_points) {
    std::optional<uid_t> uid;
    struct stat st;
    // The id is that of the home folder's owner, not of the process. If stat fails it stays empty,
    // and then only the home trash is listed.
    if (::stat(home_folder().c_str(), &st) == 0) uid = st.st_uid;
    // The drives shown and every other mounted volume (a tmpfs such as
    // /dev/shm has its trash too).
    std::vector<std::string> tops = mount_points;
    // Volumes named twice do no harm, as the other overload sorts the tops and removes duplicates
    // before it reads them.
    for (auto& m : trash::mount_points()) tops.push_back(std::move(m));
    return list_trash(tops, trash::home_trash_dir(), uid);
}

void ensure_home_trash() {
    const std::string dir = trash::home_trash_dir();
    std::string partial;
    for (const std::string& target : {base::path_join(dir, "files"), base::path_join(dir, "info")}) {
        // Creates one level at a time, since mkdir makes no parents: for /home/u/Trash/files it
        // tries /home, /home/u, /home/u/Trash and then the whole path. Levels that exist just fail
        // with EEXIST, and new ones are private to the user.
        std::size_t i = 0;
        while (i < target.size()) {
            std::size_t j = target.find('/', i + 1);
            if (j == std::string::npos) j = target.size();
            partial = target.substr(0, j);
            if (!partial.empty() && partial != "/") ::mkdir(partial.c_str(), 0700);
            i = j;
        }
    }
}

}  // namespace zorvik::vfs
