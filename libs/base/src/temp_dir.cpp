/*
 * Creates temporary folders and removes them with their contents when the owning TempDir goes
 * away. An empty path_ means nothing is owned, which is how moving, release and remove keep a
 * folder from being deleted twice. Removal works through open folder descriptors, carries on after
 * a failure and reports the first one. The remaining functions shape and recognise temporary file
 * names and delete old leftovers.
 */
#include "zorvik/base/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "zorvik/base/dirents.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::base {

std::string system_temp_dir() {
    const char* t = std::getenv("TMPDIR");
    // A relative TMPDIR is passed over, because its meaning would shift with the current folder.
    if (t && t[0] == '/') return t;
    return "/tmp";
}

std::expected<TempDir, int> TempDir::create(const std::string& prefix) {
    return create_in(system_temp_dir(), prefix);
}

std::expected<TempDir, int> TempDir::create_in(const std::string& parent, const std::string& prefix) {
    std::string tmpl = parent;
    if (tmpl.empty() || tmpl.back() != '/') tmpl.push_back('/');
    tmpl += prefix + "XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return std::unexpected(errno);  // mkdtemp makes it 0700
    return TempDir(std::string(buf.data()));
}

// A moved-from string need not be empty, so it is cleared by hand; otherwise both destructors
// could remove the same folder.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempDir::~TempDir() { remove(); }

// Hands the folder to the caller, who must now delete it.
std::string TempDir::release() {
    std::string p = std::move(path_);
    path_.clear();
    return p;
}

int TempDir::remove() {
    if (path_.empty()) return 0;
    int rc = remove_tree(path_);
    // Cleared after a failure as well, so the destructor does not try again.
    path_.clear();
    return rc;
}

namespace {

// Removes everything inside the open folder `dirfd` (consumed), which is
// `where`; the path of the first failure goes to `failed` when given.
int remove_contents(int dirfd, const std::string& where, std::string* failed) {
    DIR* d = ::fdopendir(dirfd);
    if (!d) {
        int e = errno;
        ::close(dirfd);
        if (failed) *failed = where;
        return e;
    }
    int first = 0;
    auto fail = [&](int err, const std::string& name) {
        if (first) return;
        first = err;
        if (failed) *failed = path_join(where, name);
    };
    // Names are gathered before anything is deleted, since changing a folder while reading it can
    // make readdir miss entries.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    int fd = ::dirfd(d);
    for (auto& n : names) {
        if (::unlinkat(fd, n.c_str(), 0) == 0) continue;
        // Unlinking first saves a stat per entry. EISDIR or EPERM hints at a folder, and an entry
        // that is already gone counts as removed.
        if (errno != EISDIR && errno != EPERM) {
            if (errno != ENOENT) fail(errno, n);
            continue;
        }
        const int unlink_err = errno;
        // O_NOFOLLOW refuses a symbolic link put in the folder's place, so removal does not wander
        // outside the tree.
        int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            // EPERM of a file that may not go (not a folder after all).
            fail(errno == ENOTDIR ? unlink_err : errno, n);
            continue;
        }
        // The path serves error reports alone, so it is not built once a failure is recorded or
        // when nobody asked for it.
        const std::string inner = first || !failed ? std::string() : path_join(where, n);
        int rc = remove_contents(sub, inner, first ? nullptr : failed);
        // Sets first directly because the nested call has already filled in failed with the deeper
        // path.
        if (rc && !first) first = rc;
        if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail(errno, n);
    }
    ::closedir(d);
    return first;
}

}  // namespace

int remove_tree(const std::string& path, std::string* failed) {
    auto fail = [&](int err) {
        if (failed) *failed = path;
        return err;
    };
    struct stat st;
    // lstat looks at a link itself, so a link given as path is unlinked and its target stays. A
    // missing path counts as success.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : fail(errno);
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : fail(errno);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    int rc = remove_contents(fd, path, failed);
    // A failure inside usually makes rmdir fail too, so the earlier error is the one kept.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !rc) rc = fail(errno);
    return rc;
}

void remove_stale_own_files(const std::string& dir, const std::function<bool(std::string_view)>& ours,
                            std::chrono::seconds min_age) {
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return;
    const auto now = ::time(nullptr);
    char buffer[16384];
    (void)for_each_dirent(dir_fd.get(), buffer, [&](const char* name, std::size_t length, unsigned char) {
        if (!ours(std::string_view(name, length))) return true;
        struct stat st;
        if (::fstatat(dir_fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
        // Spares anything but regular files of the effective user that are old enough: with
        // min_age 60, a file changed 59 seconds ago stays and one changed 60 seconds ago goes.
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || now - st.st_mtime < min_age.count()) return true;
        (void)::unlinkat(dir_fd.get(), name, 0);
        return true;
    });
}

std::string temp_name_archive_part(const std::string& archive_path) {
    auto slash = archive_path.rfind('/');
    std::string base = slash == std::string::npos ? archive_path : archive_path.substr(slash + 1);
    // Cuts to 200 bytes, then steps back so that no UTF-8 character is split: if a two-byte
    // character starts at 199, the cut moves to 199.
    std::size_t cut = std::min<std::size_t>(base.size(), 200);
    while (cut > 0 && cut < base.size() && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
    return base;
}

// Matches ".tmp", six letters or digits, "~", the archive name and the tag, as in
// ".tmpA1b2C3~data.part" for "data" and ".part". archive_name must already be shortened the way
// temp_name_archive_part does it.
bool is_temp_name_for(std::string_view name, std::string_view archive_name, std::string_view tag) {
    constexpr std::string_view kStart = ".tmp";
    constexpr std::size_t kRandom = 6;
    if (!name.starts_with(kStart) || !name.ends_with(tag)) return false;
    name.remove_prefix(kStart.size());
    name.remove_suffix(tag.size());
    // The exact length is tested first, which keeps name[kRandom] in range.
    if (name.size() != kRandom + 1 + archive_name.size() || name[kRandom] != '~') return false;
    for (char c : name.substr(0, kRandom)) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return name.substr(kRandom + 1) == archive_name;
}

}  // namespace zorvik::base
