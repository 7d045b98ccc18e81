#include "search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <unordered_set>
#include <vector>

#include "folder_reader.hpp"
#include "panic.hpp"
#include "zorvik/base/glob.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/process.hpp"

namespace zorvik::search {

namespace {

// Candidate files tested as one piece of work; a folder with more is tested
// by several workers at once.
constexpr std::size_t kChunk = 32;
// Folders read and not yet reported, and the entries they hold: the workers
// read no further ahead of the events than that.
constexpr std::size_t kAheadFolders = 1024;
constexpr std::size_t kAheadEntries = std::size_t(1) << 18;
// Workers: one per processor the search may run on, at most this many.
constexpr unsigned kMaxWorkers = 16;

unsigned worker_count() { return std::min(base::usable_processors(), kMaxWorkers); }

enum class Kind { File, Folder, Other };

Kind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return Kind::File;
    if (S_ISDIR(mode)) return Kind::Folder;
    return Kind::Other;
}

// Where an entry stands in the walk: the positions of its folders' entries
// from the root down. A walk on one thread meets entries in the order of
// their keys.
using WalkKey = std::vector<std::uint32_t>;

// What the walk does with one entry of a folder that passed the filters.
struct Item {
    std::uint32_t entry = 0;  // into Dir::entries
    std::uint32_t child = 0;  // a folder: into Node::children
    bool folder = false;      // else a candidate file
    bool panicked = false;    // its content test unwound; `snapshot` is what the panic hook took
    ScanOutcome outcome = ScanOutcome::Hit;
    FileEnd end;
    std::unique_ptr<PanicSnapshot> snapshot;
};

enum class State : std::uint8_t { Queued, Running, Done };

// Candidates `begin`..`end` (indexes into Node::items) tested together.
struct Chunk {
    std::size_t begin = 0, end = 0;
    std::atomic<State> state{State::Queued};
};

// One folder of the walk: read by a worker (or the merging thread), its
// candidates tested in chunks, then reported by the merging thread.
struct Node : std::enable_shared_from_this<Node> {
    WalkKey key;
    Dir dir;
    bool follow_open = false;  // opened also when it is a link
    std::atomic<State> state{State::Queued};
    bool ok = false;
    std::vector<Item> items;
    std::vector<std::shared_ptr<Node>> children;
    std::unique_ptr<Chunk[]> chunks;
    std::size_t chunk_count = 0;
    std::size_t chunks_left = 0;  // under the lock
};

// A folder to read, or chunk `chunk` of a folder's candidates to test.
struct Task {
    static constexpr std::size_t kRead = static_cast<std::size_t>(-1);
    WalkKey key;
    std::shared_ptr<Node> node;
    std::size_t chunk = kRead;
    bool operator>(const Task& o) const { return key > o.key; }
};

using TaskQueue = std::priority_queue<Task, std::vector<Task>, std::greater<>>;

// A folder the merging thread is in.
struct Frame {
    std::shared_ptr<Node> node;
    std::size_t next = 0;   // the next item to report
    std::size_t chunk = 0;  // the chunk that holds it
    bool entered = false;
};

class Searcher {
public:
    Searcher(const SearchManifest& m, EventWriter& out, const SearchHooks& hooks)
        : m_(m), out_(out), hooks_(hooks) {}

    Searcher(const Searcher&) = delete;
    Searcher& operator=(const Searcher&) = delete;

    ~Searcher() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        work_cv_.notify_all();
        for (auto& t : threads_) t.join();
    }

    void run() {
        if (!m_.mask.empty()) {
            mask_ = base::GlobSet::compile(m_.mask);
            if (!mask_) return fail(SearchErrorKind::InvalidMask, m_.mask);
        }
        if (!m_.exclude.empty()) {
            exclude_ = base::GlobSet::compile(m_.exclude);
            if (!exclude_) return fail(SearchErrorKind::InvalidMask, m_.exclude);
        }
        const unsigned workers = worker_count();
        if (m_.content) {
            // One matcher per thread (this one and the workers): each keeps
            // its own buffers.
            for (unsigned i = 0; i <= workers; ++i) {
                auto matcher = ContentMatcher::compile(*m_.content);
                if (!matcher) return fail(SearchErrorKind::InvalidContentQuery, matcher.error());
                matchers_.push_back(std::move(*matcher));
            }
        }
        for (const auto& p : m_.skip_paths) skip_.insert(normalize_path(p));
        how_ = FolderRead{!m_.follow_symlinks, m_.follow_symlinks, m_.content.has_value(), hooks_.folder};
        checkpoint_time_ = std::chrono::steady_clock::now();
        out_.hold();
        walk(workers);
        out_.release();
        out_.done();
    }

private:
    void fail(SearchErrorKind kind, const std::string& text) {
        out_.error(kind, text);
        out_.done();
    }

    // Names reach the filters as valid UTF-8: the walk drops every other
    // name, and the root is checked before it starts.
    bool excluded(std::string_view name) const { return exclude_ && exclude_->matches(name); }
    bool mask_passes(std::string_view name) const { return !mask_ || mask_->matches(name); }

    // Thread 0 is the merging one, 1 to n the workers.
    ContentMatcher* matcher(unsigned thread) { return matchers_.empty() ? nullptr : &matchers_[thread]; }

    // --- the walk -----------------------------------------------------------

    void walk(unsigned workers) {
        const std::string& root = m_.root;
        struct stat st;
        if (::stat(root.c_str(), &st) != 0) return;  // the root is always followed
        if (!base::is_valid_utf8(root)) return;      // nothing below can be reported
        const Kind k = kind_of(st.st_mode);
        if (k == Kind::File) {
            std::string_view name = root;
            auto slash = name.find_last_of('/');
            if (slash != std::string_view::npos && slash + 1 < name.size()) name.remove_prefix(slash + 1);
            if ((!skip_.empty() && skip_.count(normalize_path(root))) || !mask_passes(name)) return;
            Item item;
            item.end = FileEnd{static_cast<std::uint64_t>(st.st_size), false};
            if (ContentMatcher* mt = matcher(0)) test(*mt, item, -1, root, nullptr);
            report(root, item);
            return;
        }
        if (k != Kind::Folder) return;

        auto first = std::make_shared<Node>();
        first->dir.path = root;
        first->follow_open = true;
        // The first folder is read here, before any worker is awake.
        first->state = State::Running;
        ++ahead_;
        reads_left_ = 1;
        read(*first, 0);
        threads_.reserve(workers);
        for (unsigned i = 1; i <= workers; ++i) threads_.emplace_back([this, i] { work(i); });
        merge(std::move(first));
    }

    // Reads `node`'s folder and sorts its entries into candidates and
    // subfolders, then hands out the work that follows from it; tests the
    // first chunk of candidates itself.
    void read(Node& node, unsigned thread) {
        FolderRead how = how_;
        if (node.follow_open) how.nofollow = false;
        node.ok = read_folder(node.dir, how, bufs_[thread]);
        if (node.ok) sort_entries(node);
        // With followed links the merging thread asks for the subfolders of
        // the folders it enters, since it may refuse some.
        std::vector<Task> reads;
        if (node.ok && !m_.follow_symlinks) reads = child_tasks(node);
        // Without a candidate to test the handle is not needed any longer.
        std::shared_ptr<const FolderHandle> drop;
        if (node.chunk_count == 0) drop = std::move(node.dir.handle);
        std::size_t own = Task::kRead;
        {
            std::lock_guard lock(mutex_);
            entries_ahead_ += node.dir.entries.size();
            reads_left_ += reads.size();
            --reads_left_;
            for (auto& t : reads) reads_.push(std::move(t));
            node.chunks_left = node.chunk_count;
            for (std::size_t c = 0; c < node.chunk_count; ++c) {
                if (own == Task::kRead) {
                    own = c;
                    node.chunks[c].state.store(State::Running, std::memory_order_relaxed);
                    continue;
                }
                chunks_.push(Task{chunk_key(node, c), node.shared_from_this(), c});
                ++chunks_queued_;
            }
            node.state.store(State::Done, std::memory_order_release);
            wake_if_finished_locked();
            wake_locked(reads.size() + (node.chunk_count > 0 ? node.chunk_count - 1 : 0));
            if (merge_waiting_) merge_cv_.notify_one();
        }
        if (own != Task::kRead) test_chunk(node, own, thread);
    }

    static std::vector<Task> child_tasks(const Node& node) {
        std::vector<Task> out;
        out.reserve(node.children.size());
        for (const auto& c : node.children) out.push_back(Task{c->key, c, Task::kRead});
        return out;
    }

    static WalkKey chunk_key(const Node& node, std::size_t c) {
        WalkKey key = node.key;
        key.push_back(static_cast<std::uint32_t>(node.chunks[c].begin));
        return key;
    }

    // The filters of the walk over every entry of a folder just read.
    void sort_entries(Node& node) {
        Dir& dir = node.dir;
        const int dirfd = dir.fd();
        std::string path;
        std::size_t candidates = 0;
        for (std::uint32_t i = 0; i < dir.entries.size(); ++i) {
            const DirEntry& e = dir.entries[i];
            const std::string_view name = dir.name(e);
            // A name that is not UTF-8 cannot be reported: dropped before
            // anything is looked up for it.
            if (!base::is_valid_utf8(name) || excluded(name)) continue;
            // Where a file of this entry ends, as far as the walk can tell.
            FileEnd end{std::nullopt, dir.short_reads_end};
            Kind kind = Kind::Other;
            bool is_link = false;
            // Names relative to the open folder where there is one.
            auto at = [&](auto&& fn) {
                if (dirfd >= 0) return fn(dirfd, dir.c_name(e));
                join_into(path, dir.path, name);
                return fn(AT_FDCWD, path.c_str());
            };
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
            if (kind == Kind::Other) continue;
            Item item;
            item.entry = i;
            if (kind == Kind::Folder) {
                auto child = std::make_shared<Node>();
                child->key = node.key;
                child->key.push_back(static_cast<std::uint32_t>(node.items.size()));
                join_into(child->dir.path, dir.path, name);
                child->follow_open = m_.follow_symlinks;
                item.folder = true;
                item.child = static_cast<std::uint32_t>(node.children.size());
                node.children.push_back(std::move(child));
                node.items.push_back(std::move(item));
                continue;
            }
            if (!skip_.empty()) {
                join_into(path, dir.path, name);
                if (skip_.count(normalize_path(path))) continue;
            }
            if (!mask_passes(name)) continue;
            item.end = end;
            node.items.push_back(std::move(item));
            ++candidates;
        }
        if (!m_.content || candidates == 0) return;
        // Chunks of up to kChunk candidates, with the subfolders between them.
        node.chunk_count = (candidates + kChunk - 1) / kChunk;
        node.chunks = std::make_unique<Chunk[]>(node.chunk_count);
        std::size_t c = 0, in_chunk = 0;
        for (std::size_t i = 0; i < node.items.size(); ++i) {
            if (node.items[i].folder) continue;
            if (in_chunk == 0) node.chunks[c].begin = i;
            node.chunks[c].end = i + 1;
            if (++in_chunk == kChunk) {
                in_chunk = 0;
                ++c;
            }
        }
    }

    // The content test of one candidate: `name` inside the open folder
    // `dirfd`, or `path`.
    void test(ContentMatcher& matcher, Item& item, int dirfd, const std::string& path, const char* name) {
        try {
            if (hooks_.scan) {
                item.outcome = hooks_.scan(matcher, path);
            } else if (dirfd >= 0) {
                item.outcome = matcher.scan_at(dirfd, name, m_.follow_symlinks, item.end);
            } else {
                item.outcome = matcher.scan_at(-1, path.c_str(), m_.follow_symlinks, item.end);
            }
        } catch (...) {
            // The hook filled this thread's slot before the unwinding began.
            item.panicked = true;
            if (auto snap = take_panic_snapshot()) item.snapshot = std::make_unique<PanicSnapshot>(std::move(*snap));
        }
    }

    void test_chunk(Node& node, std::size_t c, unsigned thread) {
        Chunk& chunk = node.chunks[c];
        ContentMatcher& mt = *matcher(thread);
        const int dirfd = node.dir.fd();
        std::string path;
        for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
            Item& item = node.items[i];
            if (item.folder) continue;
            const DirEntry& e = node.dir.entries[item.entry];
            if (dirfd < 0 || hooks_.scan) join_into(path, node.dir.path, node.dir.name(e));
            test(mt, item, dirfd, path, node.dir.c_name(e));
        }
        std::shared_ptr<const FolderHandle> drop;  // closed outside the lock
        std::lock_guard lock(mutex_);
        chunk.state.store(State::Done, std::memory_order_release);
        // The last test in a folder lets its handle go.
        if (--node.chunks_left == 0) drop = std::move(node.dir.handle);
        if (merge_waiting_) merge_cv_.notify_one();
    }

    // --- the workers ----------------------------------------------------------

    // Wakes up to `n` sleeping workers for new work; the caller holds the lock.
    void wake_locked(std::size_t n) {
        for (std::size_t i = 0; i < n && i < idle_; ++i) work_cv_.notify_one();
    }

    void start_locked(const Task& t) {
        if (t.chunk == Task::kRead) {
            t.node->state.store(State::Running, std::memory_order_relaxed);
            ++ahead_;
        } else {
            t.node->chunks[t.chunk].state.store(State::Running, std::memory_order_relaxed);
            --chunks_queued_;
            wake_if_finished_locked();
        }
    }

    // Without followed links (where the merging thread asks for folders as
    // it goes) no work comes after every folder has been read and every
    // test started: then the workers end, rather than be woken to end when
    // the search is over.
    bool finished_locked() const { return !m_.follow_symlinks && reads_left_ == 0 && chunks_queued_ == 0; }

    void wake_if_finished_locked() {
        if (idle_ > 0 && finished_locked()) work_cv_.notify_all();
    }

    // The next piece of work: of what waits, the one the events need first,
    // a folder only while the workers are not too far ahead of the events.
    // The caller holds the lock.
    std::optional<Task> pop_locked() {
        while (!reads_.empty() && reads_.top().node->state.load(std::memory_order_relaxed) != State::Queued) reads_.pop();
        while (!chunks_.empty() &&
               chunks_.top().node->chunks[chunks_.top().chunk].state.load(std::memory_order_relaxed) != State::Queued) {
            chunks_.pop();
        }
        const bool may_read = !reads_.empty() && ahead_ < kAheadFolders && entries_ahead_ < kAheadEntries;
        TaskQueue* from = nullptr;
        if (may_read && (chunks_.empty() || reads_.top().key < chunks_.top().key)) {
            from = &reads_;
        } else if (!chunks_.empty()) {
            from = &chunks_;
        }
        if (!from) return std::nullopt;
        Task t = from->top();
        from->pop();
        start_locked(t);
        return t;
    }

    void run_task(const Task& t, unsigned thread) {
        if (t.chunk == Task::kRead) {
            read(*t.node, thread);
        } else {
            test_chunk(*t.node, t.chunk, thread);
        }
    }

    void work(unsigned thread) {
        std::unique_lock lock(mutex_);
        while (true) {
            std::optional<Task> t;
            while (!stop_ && !(t = pop_locked())) {
                if (finished_locked()) return;
                ++idle_;
                work_cv_.wait(lock);
                --idle_;
            }
            if (stop_) return;
            lock.unlock();
            run_task(*t, thread);
            t.reset();
            lock.lock();
        }
    }

    // --- the events -------------------------------------------------------------

    // Waits until `state` is done; work no worker has started is done here.
    void await(std::atomic<State>& state, const std::shared_ptr<Node>& node, std::size_t chunk) {
        if (state.load(std::memory_order_acquire) == State::Done) return;
        out_.flush();  // what is known goes out before the wait
        std::unique_lock lock(mutex_);
        if (state.load(std::memory_order_relaxed) == State::Queued) {
            const Task t{{}, node, chunk};
            start_locked(t);
            lock.unlock();
            run_task(t, 0);
            return;
        }
        merge_waiting_ = true;
        merge_cv_.wait(lock, [&] { return state.load(std::memory_order_acquire) == State::Done; });
        merge_waiting_ = false;
    }

    // Puts the results of the workers together in walk order and writes
    // their events.
    void merge(std::shared_ptr<Node> first) {
        std::vector<Frame> stack;
        stack.push_back(Frame{std::move(first)});
        std::string path;
        std::unordered_set<FolderId, FolderIdHash> visited;  // when links are followed
        while (!stack.empty()) {
            Frame& f = stack.back();
            Node& node = *f.node;
            if (!f.entered) {
                f.entered = true;
                await(node.state, f.node, Task::kRead);
                bool enter = node.ok;
                // Through links a folder can be reached on many paths
                // (exponentially many in a graph of folder links); it is
                // walked on the first one only, and a loop is not entered.
                if (enter && m_.follow_symlinks && !visited.insert(node.dir.id).second) enter = false;
                if (!enter) {
                    leave(stack);
                    continue;
                }
                if (m_.follow_symlinks) {
                    auto reads = child_tasks(node);
                    std::lock_guard lock(mutex_);
                    reads_left_ += reads.size();
                    for (auto& t : reads) reads_.push(std::move(t));
                    wake_locked(reads.size());
                }
            }
            if (f.next >= node.items.size()) {
                leave(stack);
                continue;
            }
            Item& item = node.items[f.next++];
            if (item.folder) {
                auto child = std::move(node.children[item.child]);
                stack.push_back(Frame{std::move(child)});  // `f` and `node` are not used after this
                continue;
            }
            if (m_.content) {
                while (node.chunks[f.chunk].end < f.next) ++f.chunk;
                await(node.chunks[f.chunk].state, f.node, f.chunk);
            }
            join_into(path, node.dir.path, node.dir.name(node.dir.entries[item.entry]));
            report(path, item);
        }
    }

    // Done with the folder on top: its memory goes, and the workers may read
    // further ahead.
    void leave(std::vector<Frame>& stack) {
        std::shared_ptr<Node> node = std::move(stack.back().node);
        stack.pop_back();
        std::shared_ptr<const FolderHandle> drop;  // closed outside the lock
        std::lock_guard lock(mutex_);
        --ahead_;
        entries_ahead_ -= node->dir.entries.size();
        // Tests not yet started in a folder that is not walked are not run.
        for (std::size_t c = 0; c < node->chunk_count; ++c) {
            if (node->chunks[c].state.load(std::memory_order_relaxed) == State::Queued) {
                node->chunks[c].state.store(State::Done, std::memory_order_relaxed);
                --chunks_queued_;
                if (--node->chunks_left == 0) drop = std::move(node->dir.handle);
            }
        }
        if (!reads_.empty()) wake_locked(1);
    }

    // The events of one candidate, in the order the walk met the files.
    void report(const std::string& path, const Item& item) {
        ++counter_;
        const auto now = std::chrono::steady_clock::now();
        if (counter_ > 255 ||
            std::chrono::duration_cast<std::chrono::milliseconds>(now - checkpoint_time_).count() >= 100) {
            checkpoint_time_ = now;
            counter_ = 0;
            out_.checkpoint(path);
        }
        if (item.panicked) {
            std::optional<PanicSnapshot> snapshot;
            if (item.snapshot) snapshot = *item.snapshot;
            if (m_.log_path) append_panic_entry(*m_.log_path, path, snapshot);
            out_.failed_panic(path);
            return;
        }
        if (item.outcome == ScanOutcome::Hit) out_.hit(path);
    }

    const SearchManifest& m_;
    EventWriter& out_;
    const SearchHooks& hooks_;
    std::optional<base::GlobSet> mask_;
    std::optional<base::GlobSet> exclude_;
    std::unordered_set<std::string> skip_;
    std::vector<ContentMatcher> matchers_;  // one per thread
    std::vector<char> bufs_[kMaxWorkers + 1];  // the folder read blocks, one per thread
    FolderRead how_;
    unsigned counter_ = 0;
    std::chrono::steady_clock::time_point checkpoint_time_;

    std::mutex mutex_;
    std::condition_variable work_cv_;   // work to take, or stop
    std::condition_variable merge_cv_;  // what the merging thread waits for is done
    TaskQueue reads_;                   // folders to read
    TaskQueue chunks_;                  // candidates to test
    std::size_t ahead_ = 0;             // folders being read or read, not yet reported
    std::size_t entries_ahead_ = 0;     // the entries of those read
    std::size_t idle_ = 0;              // workers asleep
    std::size_t reads_left_ = 0;        // folders asked for and not yet read
    std::size_t chunks_queued_ = 0;     // chunks no thread has started
    bool merge_waiting_ = false;
    bool stop_ = false;
    std::vector<std::thread> threads_;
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
