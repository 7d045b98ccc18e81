// An in-memory file system for the engine's tests: paths map to files and
// folders, every call is recorded, any call can be made to fail, listings
// can hide names (as a plugin's name filter does), and calls can be slowed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zorvik/base/path.hpp"
#include "zorvik/vfs/vfs.hpp"

namespace zorvik::ops::test {

using vfs::Capabilities;
using vfs::TreeStats;
using vfs::VfsEntry;
using vfs::VfsError;
using vfs::VfsErrorKind;
using vfs::VfsResult;

// Keeps a whole tree in one flat map from full path to node, so folders own no child lists and
// children are found by comparing path text. Each file system operation first goes through begin,
// which waits out a set delay, records the call and hands back a planned failure; only then does
// the operation lock the map and do its work. The mutex is not recursive and begin has released it
// on return, so operations take it themselves afterwards. Set-up and inspection methods skip begin
// and so leave no trace in the record.
class FakeVfs : public vfs::Vfs {
public:
    // For a link, data holds the target's text; folders are made with it empty.
    struct Node {
        bool is_dir = false;
        std::string data;
        bool is_link = false;
        std::uint32_t mode = 0;  // 0: 040755 or 0100644
        std::optional<vfs::FileTime> mtime;
    };

    explicit FakeVfs(std::string scheme = "fake") : scheme_(std::move(scheme)) {
        // The root exists from the start, so the upward walk in add_dir_locked ends there for an
        // absolute path.
        nodes_["/"] = Node{true, {}};
        caps_.can_write = caps_.can_mkdir = caps_.can_write_chunk = caps_.can_read_range = true;
    }

    // Set-up (not recorded).
    void add_dir(const std::string& path) {
        std::lock_guard l(m_);
        add_dir_locked(path);
    }
    // Makes the missing parent folders, then puts a fresh node in place of an old one. Mode and
    // time set earlier are lost, so set_meta comes after this call.
    void add_file(const std::string& path, std::string data) {
        std::lock_guard l(m_);
        add_dir_locked(base::path_parent(path));
        nodes_[path] = Node{false, std::move(data)};
    }
    // The mode word and modification time an entry is listed with.
    void set_meta(const std::string& path, std::uint32_t mode, vfs::FileTime mtime) {
        std::lock_guard l(m_);
        // Indexing creates the node when the path is not there yet, as an empty file without
        // parents.
        nodes_[path].mode = mode;
        nodes_[path].mtime = mtime;
    }
    // A link entry, served as an archive serves one: its data is the
    // target's text.
    void add_link(const std::string& path, std::string target = {}) {
        std::lock_guard l(m_);
        add_dir_locked(base::path_parent(path));
        nodes_[path] = Node{false, std::move(target), true};
    }
    // Names left out of listings but reported as left out, as the plugin
    // file system does with unsafe names; `cut`: listings of `path` say
    // they stopped at the entry limit.
    void drop_reported(const std::string& name) {
        std::lock_guard l(m_);
        dropped_.insert(name);
    }
    void set_cut(const std::string& path) {
        std::lock_guard l(m_);
        cut_.insert(path);
    }
    VfsResult<zorvik::vfs::CheckedListing> list_checked(const std::string& path) override {
        // Goes through list, so the call is recorded, delayed and failed under the name "list".
        // Hidden names are already gone here and are not reported as dropped.
        auto entries = list(path);
        if (!entries) return std::unexpected(entries.error());
        zorvik::vfs::CheckedListing out;
        // Locked only now because list takes the same mutex; holding it across that call would
        // deadlock.
        std::lock_guard l(m_);
        for (auto& e : *entries) {
            if (dropped_.count(e.name))
                out.dropped.push_back(e.name);
            else
                out.entries.push_back(std::move(e));
        }
        out.cut = cut_.count(path) != 0;
        return out;
    }
    // The failure stays set and answers each matching call. For a rename, `path` is the source
    // alone: fail("rename", "/a", e) matches the recorded "rename /a -> /b".
    void fail(const std::string& op, const std::string& path, VfsError error) {
        std::lock_guard l(m_);
        failures_[op + " " + path] = std::move(error);
    }
    // Matches the last part of a path in whatever folder it lies. Only listings leave it out; stat
    // and read still find the entry.
    void hide(const std::string& name) {
        std::lock_guard l(m_);
        hidden_.insert(name);
    }
    void set_caps(Capabilities c) { caps_ = c; }
    // Slows every call of `op` (empty: every call) down by `d`.
    void set_delay(std::chrono::milliseconds d, const std::string& op = {}) {
        std::lock_guard l(m_);
        // An entry for one operation wins over the one for every call, so a zero delay exempts
        // that operation from a general slowdown.
        delays_[op] = d;
    }
    void set_stat_tree(bool on) { stat_tree_ = on; }
    void set_stat_supported(bool on) { stat_supported_ = on; }

    bool exists(const std::string& path) const {
        std::lock_guard l(m_);
        return nodes_.count(path) != 0;
    }
    // Gives nothing for a missing path or a folder, which keeps both apart from an empty file.
    std::optional<std::string> data(const std::string& path) const {
        std::lock_guard l(m_);
        auto it = nodes_.find(path);
        if (it == nodes_.end() || it->second.is_dir) return std::nullopt;
        return it->second.data;
    }
    std::vector<std::string> calls() const {
        std::lock_guard l(m_);
        // Returned as a copy made under the lock, so a test can look at it while a worker goes on
        // making calls.
        return calls_;
    }
    // Matches the name with its trailing space, so "read" does not count "read_range" calls. Calls
    // that were made to fail count too.
    std::size_t count(const std::string& op) const {
        std::lock_guard l(m_);
        std::size_t n = 0;
        for (auto& c : calls_)
            if (c.rfind(op + " ", 0) == 0) ++n;
        return n;
    }

    std::string scheme() const override { return scheme_; }
    Capabilities capabilities() const override { return caps_; }

    VfsResult<std::vector<VfsEntry>> list(const std::string& path) override {
        auto guard = begin("list", path);
        if (guard) return std::unexpected(*guard);
        std::lock_guard l(m_);
        auto it = nodes_.find(path);
        if (it == nodes_.end()) return std::unexpected(VfsError(VfsErrorKind::NotFound, path));
        if (!it->second.is_dir) return std::unexpected(VfsError(VfsErrorKind::NotADirectory, path));
        std::vector<VfsEntry> out;
        // Walks the whole map and keeps direct children only: for "/a", "/a/x" is listed and
        // "/a/x/y" is not. Entries come out in the map's sorted order.
        for (auto& [p, n] : nodes_) {
            if (p == path || base::path_parent(p) != path) continue;
            std::string name = *base::path_file_name(p);
            if (hidden_.count(name)) continue;
            out.push_back(entry(name, n));
        }
        return out;
    }
    // The parent is neither required nor created here, unlike in add_dir.
    VfsResult<void> mkdir(const std::string& path) override {
        auto guard = begin("mkdir", path);
        if (guard) return std::unexpected(*guard);
        std::lock_guard l(m_);
        if (nodes_.count(path)) return std::unexpected(VfsError(VfsErrorKind::AlreadyExists, path));
        nodes_[path] = Node{true, {}};
        return {};
    }
    VfsResult<void> rename(const std::string& from, const std::string& to) override {
        auto guard = begin("rename", from + " -> " + to);
        if (guard) return std::unexpected(*guard);
        std::lock_guard l(m_);
        if (!nodes_.count(from)) return std::unexpected(VfsError(VfsErrorKind::NotFound, from));
        // An existing target is refused, files included, so a caller that wants to replace it has
        // to remove it first.
        if (nodes_.count(to)) return std::unexpected(VfsError(VfsErrorKind::AlreadyExists, to));
        // Renamed nodes wait in a second map, so the walk never meets keys it has just added.
        // Moving "/a" to "/b" turns "/a/x" into "/b" plus "/x".
        std::map<std::string, Node> moved;
        for (auto it = nodes_.begin(); it != nodes_.end();) {
            // The added slash keeps siblings with a common prefix out: "/ab" does not move along
            // with "/a".
            if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
                moved[to + it->first.substr(from.size())] = std::move(it->second);
                it = nodes_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [p, n] : moved) nodes_[p] = std::move(n);
        return {};
    }
    VfsResult<void> remove(const std::string& path, bool recursive) override {
        // The flag becomes part of the record, as in "remove /a recursive", so tests can tell the
        // two kinds of removal apart.
        auto guard = begin("remove", path + (recursive ? " recursive" : ""));
        if (guard) return std::unexpected(*guard);
        std::lock_guard l(m_);
        auto it = nodes_.find(path);
        if (it == nodes_.end()) return std::unexpected(VfsError(VfsErrorKind::NotFound, path));
        bool has_children = false;
        for (auto& [p, n] : nodes_)
            if (p.rfind(path + "/", 0) == 0) has_children = true;
        // Checked before the erasing loop, so a refused removal leaves the tree as it was.
        if (has_children && !recursive) return std::unexpected(VfsError::io("Directory not empty (os error 39)"));
        for (auto i = nodes_.begin(); i != nodes_.end();) {
            if (i->first == path || i->first.rfind(path + "/", 0) == 0)
                i = nodes_.erase(i);
            else
                ++i;
        }
        return {};
    }
    VfsResult<void> trash(const std::string& path) override {
        auto guard = begin("trash", path);
        if (guard) return std::unexpected(*guard);
        return std::unexpected(VfsError::not_implemented("trash not supported"));
    }
    VfsResult<std::string> read(const std::string& path, std::uint64_t cap) override {
        auto guard = begin("read", fmt::format("{} cap={}", path, cap));
        if (guard) return std::unexpected(*guard);
        std::lock_guard l(m_);
        auto it = nodes_.find(path);
        if (it == nodes_.end()) return std::unexpected(VfsError(VfsErrorKind::NotFound, path));
        // A file over the cap is refused whole, never cut; one of exactly `cap` bytes is still
        // read.
        if (it->second.data.size() > cap) return std::unexpected(VfsError::too_large(it->second.data.size(), cap));
        return it->second.data;
    }
    VfsResult<void> write(const std::string& path, std::string data) override {
        // The size is recorded here because the data is moved away further down.
        auto guard = begin("write", fmt::format("{} {}", path, data.size()));
        if (guard) return std::unexpected(*guard);
        std::lock_guard l(m_);
        // A new node replaces the old one, so a link becomes a plain file and set mode and time
        // are dropped.
        nodes_[path] = Node{false, std::move(data)};
        return {};
    }
    VfsResult<std::string> read_range(const std::string& path, std::uint64_t offset, std::uint64_t length) override {
        auto guard = begin("read_range", fmt::format("{} {} {}", path, offset, length));
        if (guard) return std::unexpected(*guard);
        std::lock_guard l(m_);
        auto it = nodes_.find(path);
        if (it == nodes_.end()) return std::unexpected(VfsError(VfsErrorKind::NotFound, path));
        const std::string& d = it->second.data;
        // substr throws when the offset lies past the end, so that case returns an empty string
        // first. A range that only runs over the end is shortened: 10 bytes read from offset 8 for
        // 5 give 2.
        if (offset >= d.size()) return std::string{};
        return d.substr(offset, length);
    }
    VfsResult<void> write_chunk(const std::string& path, std::uint64_t offset, std::string data) override {
        auto guard = begin("write_chunk", fmt::format("{} {}", path, offset));
        if (guard) return std::unexpected(*guard);
        std::lock_guard l(m_);
        // Offset zero starts the file anew, whatever was there; later chunks need the file to
        // exist.
        if (offset == 0) {
            nodes_[path] = Node{false, std::move(data)};
            return {};
        }
        auto it = nodes_.find(path);
        if (it == nodes_.end()) return std::unexpected(VfsError(VfsErrorKind::NotFound, path));
        // The file is cut, or padded with zero bytes, to the offset, so the chunk always becomes
        // its new end. With 10 bytes there, 3 bytes at offset 4 leave 7.
        it->second.data.resize(offset);
        it->second.data += data;
        return {};
    }
    VfsResult<VfsEntry> stat(const std::string& path) override {
        auto guard = begin("stat", path);
        if (guard) return std::unexpected(*guard);
        if (!stat_supported_) return std::unexpected(VfsError::not_implemented("stat not supported"));
        std::lock_guard l(m_);
        auto it = nodes_.find(path);
        if (it == nodes_.end()) return std::unexpected(VfsError(VfsErrorKind::NotFound, path));
        return entry(base::path_file_name(path).value_or("/"), it->second);
    }
    VfsResult<TreeStats> stat_tree(const std::string& path) override {
        auto guard = begin("stat_tree", path);
        if (guard) return std::unexpected(*guard);
        if (!stat_tree_) return std::unexpected(VfsError::not_implemented("stat_tree not supported"));
        std::lock_guard l(m_);
        TreeStats t;
        for (auto& [p, n] : nodes_) {
            // The root needs its own prefix, since "/" plus a slash would match no path. A file
            // given as `path` counts itself, and a path that does not exist gives zero counts
            // rather than an error.
            if ((p == path || p.rfind(path == "/" ? "/" : path + "/", 0) == 0) && !n.is_dir) {
                t.file_count += 1;
                t.byte_count += n.data.size();
            }
        }
        return t;
    }

    // The plugin's own download into a local file: the bytes [offset,
    // offset + length) of the file, less `short_by` bytes at every call (a
    // plugin that stops early). A failure set for "download_local" is
    // answered after half of the window was written, as a plugin whose
    // integrity check fails at the end of the data.
    void set_download_short(std::uint64_t by) { download_short_ = by; }
    VfsResult<void> download_local(const std::string& src, const std::string& local, std::uint64_t offset,
                                   std::uint64_t length) override {
        // Unlike in the other operations, a planned failure is held back until the bytes are
        // written. A missing source is still answered with NotFound first.
        auto failure = begin("download_local", fmt::format("{} {} {}", src, offset, length));
        std::string data;
        {
            std::lock_guard l(m_);
            auto it = nodes_.find(src);
            if (it == nodes_.end()) return std::unexpected(VfsError(VfsErrorKind::NotFound, src));
            // Copied out so that the mutex is not held during the disk writes below.
            data = it->second.data;
        }
        std::string part = offset < data.size() ? data.substr(offset, length) : std::string{};
        // A planned failure takes precedence over the shortening: a window of 10 bytes is cut to
        // 5.
        if (failure)
            part.resize(part.size() / 2);
        else if (download_short_ > 0)
            part.resize(part.size() > download_short_ ? part.size() - download_short_ : 0);
        // Only the window at offset zero empties the local file; later ones must keep what earlier
        // windows wrote.
        int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0), 0666);
        if (fd < 0) return std::unexpected(VfsError::from_errno(errno));
        ssize_t n = ::pwrite(fd, part.data(), part.size(), static_cast<off_t>(offset));
        ::close(fd);
        if (n != static_cast<ssize_t>(part.size())) return std::unexpected(VfsError::from_errno(EIO));
        // A shortened download without a planned failure still reports success, so only the byte
        // count gives it away.
        if (failure) return std::unexpected(*failure);
        return {};
    }

private:
    static VfsEntry entry(const std::string& name, const Node& n) {
        VfsEntry e;
        e.name = name;
        e.is_dir = n.is_dir;
        e.is_symlink = n.is_link;
        e.size = n.data.size();
        // A link without a set mode is listed with the regular file mode; is_symlink is what marks
        // it.
        e.mode = n.mode != 0 ? n.mode : n.is_dir ? 040755 : 0100644;
        e.mtime = n.mtime;
        return e;
    }
    // Expects the caller to hold the mutex. Recurses upwards first, so "/a/b" makes "/a" before
    // itself, and leaves a path that exists untouched.
    void add_dir_locked(const std::string& path) {
        if (path.empty() || nodes_.count(path)) return;
        add_dir_locked(base::path_parent(path));
        nodes_[path] = Node{true, {}};
    }
    std::optional<VfsError> begin(const std::string& op, const std::string& what) {
        std::chrono::milliseconds delay{0};
        {
            // This lock ends before the sleep, so a slow call does not hold up calls on other
            // threads.
            std::lock_guard l(m_);
            if (auto it = delays_.find(op); it != delays_.end()) delay = it->second;
            else if (auto all = delays_.find(""); all != delays_.end()) delay = all->second;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::lock_guard l(m_);
        // Recorded after the delay and before the failure lookup, so a call still sleeping is not
        // in the list yet, while a failed one is.
        calls_.push_back(op + " " + what);
        // Cuts the extra arguments off: "/f cap=10" becomes "/f". A path meant to match a planned
        // failure therefore must not contain a space.
        std::string path = what.substr(0, what.find(' '));
        if (auto it = failures_.find(op + " " + path); it != failures_.end()) return it->second;
        return std::nullopt;
    }

    std::string scheme_;
    // Mutable so that the const inspection methods can lock it.
    mutable std::mutex m_;
    std::map<std::string, Node> nodes_;
    std::map<std::string, VfsError> failures_;
    std::set<std::string> hidden_;
    std::set<std::string> dropped_;
    std::set<std::string> cut_;
    std::vector<std::string> calls_;
    Capabilities caps_;
    std::map<std::string, std::chrono::milliseconds> delays_;
    bool stat_tree_ = true;
    bool stat_supported_ = true;
    std::uint64_t download_short_ = 0;
};

}  // namespace zorvik::ops::test
