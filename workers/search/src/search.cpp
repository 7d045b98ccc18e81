#include "search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "zorvik/base/glob.hpp"
#include "panic.hpp"
#include "folder_reader.hpp"
#include "scan_pool.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::search {

namespace {

// Folder handles kept open at once; older folders fall back to full paths.
constexpr std::size_t kMaxOpenDirs = 10;
// Candidate files handed to the content workers and not yet reported, per
// worker: enough to keep every worker busy behind one slow file.
constexpr std::size_t kWaitingPerWorker = 1024;
// Threads that read folders ahead of the walk.
constexpr unsigned kMaxFolderReaders = 4;

enum class Kind { File, Folder, Other };

class Searcher {
public:
    Searcher(const SearchManifest& m, EventWriter& out, const SearchHooks& hooks)
        : m_(m), out_(out), hooks_(hooks) {}

    void run() {
        if (!m_.mask.empty()) {
            mask_ = base::GlobSet::compile(m_.mask);
            if (!mask_) return fail(SearchErrorKind::InvalidMask, m_.mask);
        }
        if (!m_.exclude.empty()) {
            exclude_ = base::GlobSet::compile(m_.exclude);
            if (!exclude_) return fail(SearchErrorKind::InvalidMask, m_.exclude);
        }
        if (m_.content) {
            // One matcher per worker: each keeps its own buffers.
            std::vector<ContentMatcher> matchers;
            const unsigned workers = scan_worker_count();
            for (unsigned i = 0; i < workers; ++i) {
                auto matcher = ContentMatcher::compile(*m_.content);
                if (!matcher) return fail(SearchErrorKind::InvalidContentQuery, matcher.error());
                matchers.push_back(std::move(*matcher));
            }
            pool_.emplace(
                std::move(matchers),
                [this](ContentMatcher& matcher, const ScanJob& job) {
                    if (hooks_.scan) return hooks_.scan(matcher, job.path);
                    if (job.folder) return matcher.scan_at(job.folder->fd(), job.path.c_str() + job.name_at, job.follow, job.end);
                    return matcher.scan_at(-1, job.path.c_str(), job.follow, job.end);
                },
                [this](std::span<const ScanResult> due) {
                    out_.hold();
                    for (const ScanResult& r : due) report(r.job, r.done);
                    out_.release();
                },
                workers * kWaitingPerWorker);
        }
        for (const auto& p : m_.skip_paths) skip_.insert(normalize_path(p));
        how_ = FolderRead{!m_.follow_symlinks, m_.follow_symlinks, pool_.has_value(), pool_.has_value(), hooks_.folder};
        // With followed links the walk may refuse a folder it is given, so
        // only it asks for the folders below the ones it enters.
        reader_.emplace(
            std::min(scan_worker_count(), kMaxFolderReaders), how_,
            [this](std::string_view name) { return base::is_valid_utf8(name) && !excluded(name); },
            !m_.follow_symlinks);
        checkpoint_time_ = std::chrono::steady_clock::now();
        walk();
        if (pool_) pool_->finish();
        out_.done();
    }

private:
    void fail(SearchErrorKind kind, const std::string& text) {
        out_.error(kind, text);
        out_.done();
    }

    bool excluded(std::string_view name) const {
        if (!exclude_) return false;
        if (base::is_valid_utf8(name)) return exclude_->matches(name);
        return exclude_->matches(base::display_lossy(name));
    }

    bool mask_passes(std::string_view name) const {
        if (!mask_) return true;
        if (base::is_valid_utf8(name)) return mask_->matches(name);
        return mask_->matches(base::display_lossy(name));
    }

    // A regular file that passed the type and exclusion steps; `folder`,
    // when there is one, holds it.
    void consider_file(const std::string& path, std::string_view name, bool path_utf8, bool follow_open, FileEnd end,
                       const std::shared_ptr<const FolderHandle>& folder) {
        if (!path_utf8) return;
        if (!skip_.empty() && skip_.count(normalize_path(path))) return;
        if (!mask_passes(name)) return;
        ++counter_;
        auto now = std::chrono::steady_clock::now();
        bool checkpoint = false;
        if (counter_ > 255 ||
            std::chrono::duration_cast<std::chrono::milliseconds>(now - checkpoint_time_).count() >= 100) {
            checkpoint = true;
            checkpoint_time_ = now;
            counter_ = 0;
        }
        if (pool_) {
            // Its checkpoint and outcome go out when every earlier file's have.
            pool_->submit(ScanJob{path, follow_open, end, checkpoint, folder,
                                  static_cast<std::uint32_t>(path.size() - name.size())});
            return;
        }
        if (checkpoint) out_.checkpoint(path);
        out_.hit(path);
    }

    // The events of one tested file, in the order the walk met the files.
    void report(const ScanJob& job, const ScanDone& done) {
        if (job.checkpoint) out_.checkpoint(job.path);
        if (done.panicked) {
            if (m_.log_path) append_panic_entry(*m_.log_path, job.path, done.snapshot);
            out_.failed_panic(job.path);
            return;
        }
        if (done.outcome == ScanOutcome::Hit) out_.hit(job.path);
    }

    // Reads folder `dir` (`name` inside the open folder `parent_fd`, or its
    // path), or takes what a folder reader read of it; false when it cannot
    // be read or, when links are followed, was walked already: through links
    // a folder can be reached on many paths (exponentially many in a graph
    // of folder links), and it is walked on the first one only.
    // The root is entered also when it is a link.
    bool open_dir(Dir& dir, int parent_fd, std::string_view name, bool root = false) {
        if (pool_) pool_->flush_if_waited();  // keep the workers busy while the folder is read
        const std::optional<bool> taken = reader_ ? reader_->take(dir) : std::nullopt;
        FolderRead root_how;
        if (root) {
            root_how = how_;
            root_how.nofollow = false;
        }
        if (!(taken ? *taken : read_folder(dir, parent_fd, name, root ? root_how : how_, true, dir_buf_))) return false;
        if (m_.follow_symlinks && !visited_.insert(dir.id).second) {
            dir.handle.reset();
            return false;  // a loop, or another way to a folder already walked
        }
        if (reader_ && (!taken || reader_->walk_asks())) reader_->want_children(dir);
        // The content tests of files in a folder the walk has let go of
        // may keep it open a little longer.
        if (dir.handle && ++open_dirs_ > kMaxOpenDirs) {
            for (auto& a : stack_) {
                if (a.handle) {
                    a.handle.reset();
                    --open_dirs_;
                    break;
                }
            }
        }
        return true;
    }

    void pop_dir() {
        if (stack_.back().handle) --open_dirs_;
        stack_.pop_back();
    }

    static Kind kind_of(mode_t mode) {
        if (S_ISREG(mode)) return Kind::File;
        if (S_ISDIR(mode)) return Kind::Folder;
        return Kind::Other;
    }

    void walk() {
        const std::string& root = m_.root;
        struct stat st;
        if (::stat(root.c_str(), &st) != 0) return;  // the root is always followed
        bool root_utf8 = base::is_valid_utf8(root);
        Kind k = kind_of(st.st_mode);
        if (k == Kind::File) {
            std::string_view name = root;
            auto slash = name.find_last_of('/');
            if (slash != std::string_view::npos && slash + 1 < name.size()) name.remove_prefix(slash + 1);
            consider_file(root, name, root_utf8, true, FileEnd{static_cast<std::uint64_t>(st.st_size), false}, nullptr);
            return;
        }
        if (k != Kind::Folder || !root_utf8) return;  // nothing below can be reported

        Dir first;
        first.path = root;
        if (!open_dir(first, -1, {}, true)) return;
        stack_.push_back(std::move(first));
        std::string path;
        while (!stack_.empty()) {
            Dir& top = stack_.back();
            if (top.next >= top.entries.size()) {
                pop_dir();
                continue;
            }
            const DirEntry e = top.entries[top.next++];
            const int dirfd = top.fd();
            // Where a file of this entry ends, as far as the walk can tell.
            FileEnd end{std::nullopt, top.short_reads_end};
            std::string_view name = top.name(e);
            if (excluded(name)) continue;
            join_into(path, top.path, name);
            // Names relative to the open folder where there is one.
            auto at = [&](auto&& fn) {
                if (dirfd >= 0) {
                    name_.assign(name);
                    return fn(dirfd, name_.c_str());
                }
                return fn(AT_FDCWD, path.c_str());
            };

            Kind kind = Kind::Other;
            bool is_link = false;
            switch (e.d_type) {
                case DT_REG: kind = Kind::File; break;
                case DT_DIR: kind = Kind::Folder; break;
                case DT_LNK: is_link = true; break;
                case DT_UNKNOWN: {
                    struct stat lst;
                    if (at([&](int fd, const char* n) { return ::fstatat(fd, n, &lst, AT_SYMLINK_NOFOLLOW); }) != 0) continue;
                    is_link = S_ISLNK(lst.st_mode);
                    if (!is_link) kind = kind_of(lst.st_mode);
                    end.size = static_cast<std::uint64_t>(lst.st_size);
                    break;
                }
                default: break;
            }
            if (is_link) {
                if (!m_.follow_symlinks) continue;
                struct stat tst;
                // A broken link is a walk error: dropped.
                if (at([&](int fd, const char* n) { return ::fstatat(fd, n, &tst, 0); }) != 0) continue;
                kind = kind_of(tst.st_mode);
                // The target may lie on another file system.
                end = FileEnd{static_cast<std::uint64_t>(tst.st_size), false};
            }
            bool name_utf8 = base::is_valid_utf8(name);
            if (kind == Kind::File) {
                consider_file(path, name, name_utf8, m_.follow_symlinks, end, top.handle);
            } else if (kind == Kind::Folder && name_utf8) {
                Dir child;
                child.path = path;
                if (open_dir(child, dirfd, name)) stack_.push_back(std::move(child));
            }
        }
    }

    const SearchManifest& m_;
    EventWriter& out_;
    const SearchHooks& hooks_;
    std::optional<base::GlobSet> mask_;
    std::optional<base::GlobSet> exclude_;
    std::unordered_set<std::string> skip_;
    unsigned counter_ = 0;
    std::chrono::steady_clock::time_point checkpoint_time_;
    std::vector<Dir> stack_;
    std::unordered_set<FolderId, FolderIdHash> visited_;  // when links are followed
    std::size_t open_dirs_ = 0;
    std::vector<char> dir_buf_;
    std::string name_;  // a name with its terminating zero, for the *at calls
    FolderRead how_;
    std::optional<FolderReader> reader_;
    std::optional<ScanPool> pool_;  // with a content query; last, so that its workers stop first
};

}  // namespace

std::string normalize_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(c);
    }
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

void join_into(std::string& out, std::string_view dir, std::string_view name) {
    out.assign(dir);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
}

void run_search(const SearchManifest& manifest, EventWriter& out, const SearchHooks& hooks) {
    Searcher(manifest, out, hooks).run();
}

}  // namespace zorvik::search
