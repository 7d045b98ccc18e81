#include "trash/freedesktop_trash.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::trash {

namespace {
std::string unescape_mount(std::string_view s);
}  // namespace

std::vector<std::string> mount_points() {
    std::vector<std::string> out;
    if (std::ifstream in("/proc/self/mountinfo"); in) {
        std::string line;
        while (std::getline(in, line)) {
            // id parent major:minor root mount-point ...
            std::size_t pos = 0;
            for (int field = 0; field < 4 && pos != std::string::npos; ++field) {
                pos = line.find(' ', pos);
                if (pos != std::string::npos) ++pos;
            }
            if (pos == std::string::npos) continue;
            const std::size_t end = line.find(' ', pos);
            out.push_back(unescape_mount(std::string_view(line).substr(pos, end - pos)));
        }
    }
    return out;
}

namespace {

using base::UniqueFd;

std::unexpected<TrashError> fail(std::string text) { return std::unexpected(TrashError{std::move(text)}); }

std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return "/";
}

// A folder that must be ours: a real directory (a symbolic link is refused
// by O_NOFOLLOW), owned by `uid`. Created with mode 0700 when missing and
// `create` is set. Error: a description, or nothing when it just does not
// exist.
std::expected<UniqueFd, std::string> open_own_dir(int parent, const std::string& name, uid_t uid, bool create,
                                                  const std::string& shown) {
    if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("cannot create trash folder {}: {}", shown, base::last_os_error_text()));
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        struct stat lst;
        const bool is_link = ::fstatat(parent, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
        if (err == ELOOP || is_link) return std::unexpected(fmt::format("trash folder {} is a symbolic link", shown));
        if (err == ENOENT) return std::unexpected(std::string());
        if (err == ENOTDIR) return std::unexpected(fmt::format("trash folder {} is not a directory", shown));
        return std::unexpected(fmt::format("cannot open trash folder {}: {}", shown, base::os_error_text(err)));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(fmt::format("cannot examine trash folder {}: {}", shown, base::last_os_error_text()));
    if (st.st_uid != uid) return std::unexpected(fmt::format("trash folder {} is not owned by user {}", shown, uid));
    return fd;
}

// An opened trash folder with its files/ and info/ folders.
struct OpenTrash {
    std::string dir;       // its path
    std::string topdir;    // for records with relative paths; empty: absolute
    UniqueFd files;
    UniqueFd info;
};

std::expected<OpenTrash, std::string> open_trash_parts(UniqueFd trash, const std::string& dir, uid_t uid) {
    auto files = open_own_dir(trash.get(), "files", uid, true, base::path_join(dir, "files"));
    if (!files) return std::unexpected(files.error());
    auto info = open_own_dir(trash.get(), "info", uid, true, base::path_join(dir, "info"));
    if (!info) return std::unexpected(info.error());
    OpenTrash t;
    t.dir = dir;
    t.files = std::move(*files);
    t.info = std::move(*info);
    return t;
}

// Creates the missing folders of `path` (mode 0700), like mkdir -p.
void make_parents(const std::string& path) {
    std::string partial;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i + 1);
        if (j == std::string::npos) j = path.size();
        partial = path.substr(0, j);
        if (!partial.empty() && partial != "/") ::mkdir(partial.c_str(), 0700);
        i = j;
    }
}

std::expected<OpenTrash, std::string> open_home_trash(const TrashContext& ctx) {
    const std::string& dir = ctx.home_trash;
    const std::string parent = base::path_parent(dir);
    const auto name = base::path_file_name(dir);
    if (!name) return std::unexpected(fmt::format("invalid home trash folder {}", dir));
    make_parents(parent);
    UniqueFd pfd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pfd)
        return std::unexpected(fmt::format("cannot open folder {}: {}", parent, base::last_os_error_text()));
    auto trash = open_own_dir(pfd.get(), *name, ctx.uid, true, dir);
    if (!trash) return std::unexpected(trash.error().empty() ? fmt::format("no trash folder {}", dir) : trash.error());
    return open_trash_parts(std::move(*trash), dir, ctx.uid);
}

// The per-volume trash of `topdir`: $topdir/.Trash/$uid when .Trash is a
// real directory with the sticky bit and $uid in it is ours, else
// $topdir/.Trash-$uid when it is ours. Error: why neither can be used.
std::expected<OpenTrash, std::string> open_volume_trash(const std::string& topdir, uid_t uid) {
    UniqueFd top(::open(topdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return std::unexpected(fmt::format("cannot open {}: {}", topdir, base::last_os_error_text()));
    const std::string uid_text = std::to_string(uid);
    std::string why_shared;

    UniqueFd shared(::openat(top.get(), ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (shared && ::fstat(shared.get(), &st) == 0 && (st.st_mode & S_ISVTX)) {
        const std::string dir = base::path_join(base::path_join(topdir, ".Trash"), uid_text);
        auto mine = open_own_dir(shared.get(), uid_text, uid, true, dir);
        if (mine) {
            auto parts = open_trash_parts(std::move(*mine), dir, uid);
            if (parts) {
                parts->topdir = topdir;
                return parts;
            }
            why_shared = parts.error();
        } else {
            why_shared = mine.error();
        }
    }

    const std::string name = ".Trash-" + uid_text;
    const std::string dir = base::path_join(topdir, name);
    auto own = open_own_dir(top.get(), name, uid, true, dir);
    if (!own) {
        std::string why = own.error().empty() ? fmt::format("no trash folder {}", dir) : own.error();
        if (!why_shared.empty()) why = why_shared + "; " + why;
        return std::unexpected(why);
    }
    auto parts = open_trash_parts(std::move(*own), dir, uid);
    if (parts) parts->topdir = topdir;
    return parts;
}

// A mount point text of /proc/self/mountinfo with its octal escapes undone.
std::string unescape_mount(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto octal = [&](std::size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += s[i];
    }
    return out;
}

bool is_component_prefix(const std::string& prefix, const std::string& path) {
    if (prefix == "/") return true;
    return path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
           (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// The mount point that holds the folder `dir` (a canonical path) on device
// `dev`: the longest matching mount point of the mount table, checked
// against the device; else found by walking up while the device stays.
std::string find_topdir(const std::string& dir, dev_t dev) {
    std::string best;
    for (const std::string& mount : mount_points())
        if (is_component_prefix(mount, dir) && mount.size() >= best.size()) best = mount;
    struct stat st;
    if (!best.empty() && ::stat(best.c_str(), &st) == 0 && st.st_dev == dev) return best;

    std::string cur = dir;
    while (cur != "/" && !cur.empty()) {
        const std::string up = base::path_parent(cur);
        if (up.empty() || ::stat(up.c_str(), &st) != 0 || st.st_dev != dev) return cur;
        cur = up;
    }
    return "/";
}

// The device of `path`, or of its nearest existing ancestor.
bool device_of_nearest(std::string path, dev_t& dev) {
    struct stat st;
    for (;;) {
        if (::stat(path.c_str(), &st) == 0) {
            dev = st.st_dev;
            return true;
        }
        if (path.empty() || path == "/" || path == ".") return false;
        std::string up = base::path_parent(path);
        if (up == path) return false;
        path = up.empty() ? std::string(".") : up;
    }
}

std::string local_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// The name tried at attempt k (0: the name itself): "report.txt" becomes
// "report.2.txt", "report.3.txt", ...; a leading dot is not an extension.
std::string candidate_name(const std::string& name, unsigned k) {
    if (k == 0) return name;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return fmt::format("{}.{}", name, k + 1);
    return fmt::format("{}.{}{}", name.substr(0, dot), k + 1, name.substr(dot));
}

enum class MoveResult { Done, CrossDevice, Taken };

// A record written for an entry: the name it reserved, attempt `attempt`
// of candidate_name.
struct Record {
    std::string cand;       // the entry's name in files/
    std::string info_name;  // its record's name in info/
    unsigned attempt = 0;
};

constexpr unsigned kMaxAttempts = 10000;

std::string record_text(const OpenTrash& trash, const std::string& original) {
    std::string record_path = original;
    if (!trash.topdir.empty()) {
        // Records of a volume's trash hold the path relative to its top.
        record_path = trash.topdir == "/" ? original.substr(1) : original.substr(trash.topdir.size() + 1);
    }
    return fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", trashinfo_escape(record_path), local_time_text());
}

// Reserves the first free name from attempt `first_attempt` on with O_EXCL
// and writes the record under it.
std::expected<Record, std::string> write_record(const OpenTrash& trash, const std::string& name,
                                                const std::string& text, unsigned first_attempt) {
    for (unsigned k = first_attempt; k < kMaxAttempts; ++k) {
        Record r{candidate_name(name, k), {}, k};
        r.info_name = r.cand + ".trashinfo";
        UniqueFd info(::openat(trash.info.get(), r.info_name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!info) {
            if (errno == EEXIST) continue;
            return std::unexpected(fmt::format("cannot write trash record in {}: {}",
                                               base::path_join(trash.dir, "info"), base::last_os_error_text()));
        }
        auto written = base::write_all(info.get(), text);
        const int closed = info.close();
        if (!written || closed != 0) {
            const int err = written ? closed : written.error();
            ::unlinkat(trash.info.get(), r.info_name.c_str(), 0);
            return std::unexpected(fmt::format("cannot write trash record in {}: {}",
                                               base::path_join(trash.dir, "info"), base::os_error_text(err)));
        }
        return r;
    }
    return std::unexpected(fmt::format("no free name for {} in {}", name, trash.dir));
}

void drop_record(const OpenTrash& trash, const Record& r) { ::unlinkat(trash.info.get(), r.info_name.c_str(), 0); }

// Moves the entry to its record's name; the record goes again when the move
// fails. Taken: an entry without record holds that name.
std::expected<MoveResult, std::string> move_to_record(const OpenTrash& trash, int parent_fd, const std::string& name,
                                                      const std::string& original, const Record& r,
                                                      TrashedItem& out) {
    int rc = ::renameat2(parent_fd, name.c_str(), trash.files.get(), r.cand.c_str(), RENAME_NOREPLACE);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && (err == EINVAL || err == ENOSYS)) {
        // No RENAME_NOREPLACE on this file system: test, then rename.
        struct stat st;
        if (::fstatat(trash.files.get(), r.cand.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            err = EEXIST;
        } else {
            rc = ::renameat(parent_fd, name.c_str(), trash.files.get(), r.cand.c_str());
            err = rc == 0 ? 0 : errno;
        }
    }
    if (err == 0) {
        out.trash_dir = trash.dir;
        out.file_path = base::path_join(base::path_join(trash.dir, "files"), r.cand);
        out.info_path = base::path_join(base::path_join(trash.dir, "info"), r.info_name);
        return MoveResult::Done;
    }
    drop_record(trash, r);
    if (err == EEXIST || err == ENOTEMPTY) return MoveResult::Taken;
    if (err == EXDEV) return MoveResult::CrossDevice;
    return std::unexpected(fmt::format("cannot move {} into {}: {}", original, trash.dir, base::os_error_text(err)));
}

// Reserves the record, writes it, then moves the entry; the record goes
// again when the move fails, and the next free name is tried when an entry
// without record holds that one.
std::expected<MoveResult, std::string> move_into(const OpenTrash& trash, int parent_fd, const std::string& name,
                                                 const std::string& original, TrashedItem& out,
                                                 unsigned first_attempt = 0) {
    const std::string text = record_text(trash, original);
    for (unsigned k = first_attempt; k < kMaxAttempts;) {
        auto record = write_record(trash, name, text, k);
        if (!record) return std::unexpected(record.error());
        auto moved = move_to_record(trash, parent_fd, name, original, *record, out);
        if (!moved || *moved != MoveResult::Taken) return moved;
        k = record->attempt + 1;
    }
    return std::unexpected(fmt::format("no free name for {} in {}", name, trash.dir));
}

// The home trash opened by the last call on this thread: a run of many
// entries opens (and creates) its folders once, not once per entry. It is
// opened afresh after kHomeTrashReuse, for another trash or user, and when
// a move into it failed (the folder may have been removed meanwhile).
constexpr std::chrono::seconds kHomeTrashReuse{1};
struct HomeTrashCache {
    std::string dir;
    uid_t uid = 0;
    dev_t dev = 0;
    std::shared_ptr<const OpenTrash> trash;  // shared with the reservations made in it
    std::chrono::steady_clock::time_point opened;
};
thread_local HomeTrashCache t_home;

// The device of the home trash, and the trash once opened; cached.
bool home_trash_device(const TrashContext& ctx, dev_t& dev) {
    const auto now = std::chrono::steady_clock::now();
    if (t_home.dir != ctx.home_trash || t_home.uid != ctx.uid || now - t_home.opened >= kHomeTrashReuse) {
        t_home = HomeTrashCache{};
        if (!device_of_nearest(ctx.home_trash, t_home.dev)) return false;
        t_home.dir = ctx.home_trash;
        t_home.uid = ctx.uid;
        t_home.opened = now;
    }
    dev = t_home.dev;
    return true;
}

void forget_home_trash() { t_home = HomeTrashCache{}; }

// The folder of the last entry trashed on this thread, open, with its
// canonical path: a run of entries of one folder opens and resolves it
// once. It serves again only within kHomeTrashReuse and while its path
// still names that same folder.
struct ParentCache {
    std::string path;
    std::shared_ptr<const UniqueFd> fd;  // shared with the reservations made in it
    dev_t dev = 0;
    ino_t ino = 0;
    std::string canonical;
    std::chrono::steady_clock::time_point opened;
};
thread_local ParentCache t_parent;

// The canonical path of an open folder: what the kernel names it, or
// realpath of `path` where /proc cannot tell.
std::optional<std::string> canonical_folder(int fd, const std::string& path) {
    char buf[PATH_MAX];
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf && buf[0] == '/') {
        std::string s(buf, static_cast<std::size_t>(n));
        // A removed folder reads "... (deleted)": left to realpath.
        if (!s.ends_with(" (deleted)")) return s;
    }
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

}  // namespace

std::string home_trash_dir() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return base::path_join(data, "Trash");
    return base::path_join(base::path_join(home_folder(), ".local/share"), "Trash");
}

TrashContext TrashContext::from_environment() { return TrashContext{::getuid(), home_trash_dir()}; }

void forget_open_folders() { t_parent = ParentCache{}; }

std::string trashinfo_escape(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::expected<TrashedItem, TrashError> trash_path(const std::string& path) {
    return trash_path(path, TrashContext::from_environment());
}

struct TrashReservation::State {
    std::string path;
    std::string name;
    std::string original;  // the record's path
    dev_t item_dev = 0;
    std::string canon_parent;
    std::shared_ptr<const UniqueFd> parent;
    std::shared_ptr<const OpenTrash> trash;
    bool home = false;    // the home trash, serving its own volume
    bool cached = false;  // that trash was kept from an earlier entry
    Record record;
    bool finished = false;
};

TrashReservation::TrashReservation(std::unique_ptr<State> state) : state_(std::move(state)) {}
TrashReservation::TrashReservation(TrashReservation&&) noexcept = default;
TrashReservation& TrashReservation::operator=(TrashReservation&& other) noexcept {
    if (this != &other) {
        TrashReservation gone(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}
TrashReservation::~TrashReservation() {
    if (state_ && !state_->finished) drop_record(*state_->trash, state_->record);
}

std::expected<TrashReservation, TrashError> reserve_trash(const std::string& path, const TrashContext& ctx) {
    const auto name = base::path_file_name(path);
    if (path.empty() || !name || name->empty() || *name == "." || *name == "..")
        return fail(fmt::format("cannot trash {}: not a file or folder name", path));
    std::string parent = base::path_parent(path);
    if (parent.empty()) parent.push_back('.');

    const auto now = std::chrono::steady_clock::now();
    struct stat here;
    const bool reuse = t_parent.fd && t_parent.path == parent && now - t_parent.opened < kHomeTrashReuse &&
                       ::stat(parent.c_str(), &here) == 0 && here.st_dev == t_parent.dev && here.st_ino == t_parent.ino;
    if (!reuse) {
        t_parent = ParentCache{};
        UniqueFd fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return fail(fmt::format("cannot trash {}: {}", path, base::last_os_error_text()));
        struct stat folder;
        if (::fstat(fd.get(), &folder) != 0)
            return fail(fmt::format("cannot trash {}: {}", path, base::last_os_error_text()));
        auto resolved = canonical_folder(fd.get(), parent);
        if (!resolved) return fail(fmt::format("cannot trash {}: {}", path, base::last_os_error_text()));
        t_parent = ParentCache{parent, std::make_shared<const UniqueFd>(std::move(fd)), folder.st_dev, folder.st_ino,
                               std::move(*resolved), now};
    }
    auto state = std::make_unique<TrashReservation::State>();
    state->path = path;
    state->name = *name;
    // The entry is on its folder's volume (a mount point, the one exception,
    // cannot be moved at all: its move fails), so the entry itself is not
    // looked at first; one that is missing fails the move.
    state->item_dev = t_parent.dev;
    state->canon_parent = t_parent.canonical;
    state->original = base::path_join(state->canon_parent, *name);
    state->parent = t_parent.fd;

    dev_t home_dev = 0;
    if (home_trash_device(ctx, home_dev) && home_dev == state->item_dev) {
        // The home trash serves its own volume; when it cannot be used the
        // entry stays (no other trash of that volume is tried behind the
        // user's back).
        state->home = true;
        state->cached = t_home.trash != nullptr;
        if (!state->cached) {
            auto home = open_home_trash(ctx);
            if (!home) {
                forget_home_trash();
                return fail(fmt::format("cannot use the home trash for {}: {}", path, home.error()));
            }
            t_home.trash = std::make_shared<const OpenTrash>(std::move(*home));
        }
        auto record = write_record(*t_home.trash, state->name, record_text(*t_home.trash, state->original), 0);
        if (!record && state->cached) {
            // The kept folders may be gone: once more on freshly opened ones.
            forget_home_trash();
            state->cached = false;
            auto home = open_home_trash(ctx);
            if (!home) return fail(fmt::format("cannot use the home trash for {}: {}", path, home.error()));
            t_home.trash = std::make_shared<const OpenTrash>(std::move(*home));
            record = write_record(*t_home.trash, state->name, record_text(*t_home.trash, state->original), 0);
        }
        if (!record) {
            forget_home_trash();
            return fail(record.error());
        }
        state->trash = t_home.trash;
        state->record = std::move(*record);
        return TrashReservation(std::move(state));
    }

    const std::string topdir = find_topdir(state->canon_parent, state->item_dev);
    auto volume = open_volume_trash(topdir, ctx.uid);
    if (!volume) return fail(fmt::format("no usable trash folder for {}: {}", path, volume.error()));
    auto record = write_record(*volume, state->name, record_text(*volume, state->original), 0);
    if (!record) return fail(record.error());
    state->trash = std::make_shared<const OpenTrash>(std::move(*volume));
    state->record = std::move(*record);
    return TrashReservation(std::move(state));
}

std::expected<TrashedItem, TrashError> finish_trash(TrashReservation reservation, const TrashContext& ctx) {
    TrashReservation::State& st = *reservation.state_;
    st.finished = true;  // from here on the moves below drop the record when they fail
    const int parent_fd = st.parent->get();
    TrashedItem out;
    auto moved = move_to_record(*st.trash, parent_fd, st.name, st.original, st.record, out);
    if (moved && *moved == MoveResult::Taken)
        moved = move_into(*st.trash, parent_fd, st.name, st.original, out, st.record.attempt + 1);
    if (st.home) {
        if (!moved && st.cached) {
            // The kept folders may be gone: once more on freshly opened ones.
            forget_home_trash();
            auto home = open_home_trash(ctx);
            if (!home) return fail(fmt::format("cannot use the home trash for {}: {}", st.path, home.error()));
            moved = move_into(*home, parent_fd, st.name, st.original, out);
        }
        if (!moved) {
            forget_home_trash();
            return fail(moved.error());
        }
        if (*moved == MoveResult::Done) return out;
        // Same device but another mount of it (a bind mount): the trash of
        // the mount that holds the entry.
        const std::string topdir = find_topdir(st.canon_parent, st.item_dev);
        auto volume = open_volume_trash(topdir, ctx.uid);
        if (!volume) return fail(fmt::format("no usable trash folder for {}: {}", st.path, volume.error()));
        moved = move_into(*volume, parent_fd, st.name, st.original, out);
        if (!moved) return fail(moved.error());
        if (*moved == MoveResult::CrossDevice)
            return fail(fmt::format("cannot move {} into {}: {}", st.path, volume->dir, base::os_error_text(EXDEV)));
        return out;
    }
    if (!moved) return fail(moved.error());
    if (*moved == MoveResult::CrossDevice)
        return fail(fmt::format("cannot move {} into {}: {}", st.path, st.trash->dir, base::os_error_text(EXDEV)));
    return out;
}

std::expected<TrashedItem, TrashError> trash_path(const std::string& path, const TrashContext& ctx) {
    auto reserved = reserve_trash(path, ctx);
    if (!reserved) return std::unexpected(reserved.error());
    return finish_trash(std::move(*reserved), ctx);
}

}  // namespace zorvik::trash
