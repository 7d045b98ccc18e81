// A recording SMB connection over files held in memory: every call is
// written to a log ("open_write docs/a.txt @0 trunc", ...), and a failure can
// be planted for the next call of one kind on one path.
#pragma once

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "smb_client.hpp"

namespace zorvik::smbvane::testing {

// Connections and the connector hold this by reference, so it must outlive them. A file written
// over one connection is at once visible over the others. The add and look-up methods take no
// lock: call them before transfer threads start or after they have ended.
struct FakeServer {
    struct Node {
        bool dir = false;
        std::string data;
    };
    // "share/path" -> node; a share's root is "share".
    std::map<std::string, Node> nodes;
    // Entries go in under the mutex, but when ranges run on several threads the order between
    // connections can differ from run to run.
    std::vector<std::string> log;
    // "op share/path" -> the failure the next such call answers.
    std::map<std::string, SmbFailure> fail_next;
    // Counts attempts, not successes: a connect that fails is counted too.
    int connects = 0;
    // Unlike an entry of fail_next this is not used up: each connect fails until it is cleared.
    std::optional<SmbFailure> connect_failure;
    // Connections of one plugin may be used from several threads at once.
    std::recursive_mutex mu;

    void add_share(const std::string& s) { nodes[s] = Node{true, {}}; }
    void add_dir(const std::string& p) { nodes[p] = Node{true, {}}; }
    // Parents are not created. Without a node for "docs/x", a file "docs/x/a.txt" can be opened,
    // but listing "docs" shows no x.
    void add_file(const std::string& p, std::string data) { nodes[p] = Node{false, std::move(data)}; }
    bool exists(const std::string& p) const { return nodes.contains(p); }
    // A missing path throws std::out_of_range.
    std::string data(const std::string& p) const { return nodes.at(p).data; }
};

inline SmbFailure fake_errno(int err) { return SmbFailure{err, std::strerror(err)}; }

// A planted failure is looked up before the node is, so it wins over ENOENT and needs no existing
// file. Calls on a handle use at(), so one that was already closed throws instead of passing
// unnoticed.
class FakeConnection : public SmbConnection {
public:
    explicit FakeConnection(FakeServer& s) : s_(s) {}

    SmbResult<void> list_shares(const std::function<void(const SmbShareInfo&)>& sink) override {
        std::lock_guard lock(s_.mu);
        // With the empty path the key to plant is "shares " with its trailing space.
        if (auto f = planted("shares", "")) return std::unexpected(*f);
        // A key without a slash is a share. The sink runs with the lock held; the mutex is
        // recursive, so it may call back into the connection on the same thread.
        for (const auto& [k, n] : s_.nodes)
            if (k.find('/') == std::string::npos) sink(SmbShareInfo{k, SmbShareType::Disk});
        return {};
    }
    SmbResult<void> connect_share(const std::string& share) override {
        std::lock_guard lock(s_.mu);
        if (auto f = planted("connect_share", share)) return std::unexpected(*f);
        if (!s_.exists(share)) return std::unexpected(fake_errno(ENOENT));
        return {};
    }
    SmbResult<void> list_dir(const std::string& share, const std::string& path,
                             const std::function<void(const SmbDirEntry&)>& sink) override {
        std::lock_guard lock(s_.mu);
        const std::string key = full(share, path);
        if (auto f = planted("list_dir", key)) return std::unexpected(*f);
        auto it = s_.nodes.find(key);
        if (it == s_.nodes.end()) return std::unexpected(fake_errno(ENOENT));
        if (!it->second.dir) return std::unexpected(fake_errno(ENOTDIR));
        sink(SmbDirEntry{".", 0, 0, kAttrDirectory});
        sink(SmbDirEntry{"..", 0, 0, kAttrDirectory});
        const std::string prefix = key + "/";
        // The map is sorted, so everything below the directory lies in one run from the prefix on.
        // The slash in the prefix keeps "docs/ab" out of a listing of "docs/a".
        for (auto n = s_.nodes.lower_bound(prefix); n != s_.nodes.end() && n->first.starts_with(prefix); ++n) {
            std::string rest = n->first.substr(prefix.size());
            // What is left after the prefix has a slash only for deeper levels: "x/a.txt" is
            // skipped, "a.txt" is listed.
            if (rest.find('/') != std::string::npos) continue;
            sink(SmbDirEntry{rest, n->second.data.size(), 116444736000000000ULL + 10000000ULL * 1000,
                             n->second.dir ? kAttrDirectory : 0u});
        }
        return {};
    }
    SmbResult<SmbDirEntry> stat(const std::string& share, const std::string& path) override {
        std::lock_guard lock(s_.mu);
        const std::string key = full(share, path);
        if (auto f = planted("stat", key)) return std::unexpected(*f);
        auto it = s_.nodes.find(key);
        if (it == s_.nodes.end()) return std::unexpected(fake_errno(ENOENT));
        return SmbDirEntry{path, it->second.data.size(), 0, it->second.dir ? kAttrDirectory : 0u};
    }
    SmbResult<void> mkdir(const std::string& share, const std::string& path) override {
        std::lock_guard lock(s_.mu);
        const std::string key = full(share, path);
        if (auto f = planted("mkdir", key)) return std::unexpected(*f);
        if (s_.exists(key)) return std::unexpected(fake_errno(EEXIST));
        s_.add_dir(key);
        return {};
    }
    SmbResult<void> unlink(const std::string& share, const std::string& path) override {
        std::lock_guard lock(s_.mu);
        const std::string key = full(share, path);
        if (auto f = planted("unlink", key)) return std::unexpected(*f);
        auto it = s_.nodes.find(key);
        if (it == s_.nodes.end()) return std::unexpected(fake_errno(ENOENT));
        if (it->second.dir) return std::unexpected(fake_errno(EISDIR));
        s_.nodes.erase(it);
        return {};
    }
    SmbResult<void> rmdir(const std::string& share, const std::string& path) override {
        std::lock_guard lock(s_.mu);
        const std::string key = full(share, path);
        if (auto f = planted("rmdir", key)) return std::unexpected(*f);
        auto it = s_.nodes.find(key);
        if (it == s_.nodes.end()) return std::unexpected(fake_errno(ENOENT));
        // Looking at the node right after the directory would not do: "docs/a.txt" sorts between
        // "docs/a" and "docs/a/x", because '.' comes before '/'.
        auto child = s_.nodes.lower_bound(key + "/");
        if (child != s_.nodes.end() && child->first.starts_with(key + "/"))
            return std::unexpected(fake_errno(ENOTEMPTY));
        s_.nodes.erase(it);
        return {};
    }
    SmbResult<void> rename(const std::string& share, const std::string& from, const std::string& to) override {
        std::lock_guard lock(s_.mu);
        const std::string a = full(share, from), b = full(share, to);
        if (auto f = planted("rename", a)) return std::unexpected(*f);
        auto it = s_.nodes.find(a);
        if (it == s_.nodes.end()) return std::unexpected(fake_errno(ENOENT));
        // Like the real client: an existing target file is replaced.
        s_.nodes[b] = it->second;
        s_.nodes.erase(a);
        return {};
    }
    SmbResult<SmbHandle> open_read(const std::string& share, const std::string& path) override {
        std::lock_guard lock(s_.mu);
        const std::string key = full(share, path);
        if (auto f = planted("open_read", key)) return std::unexpected(*f);
        if (!s_.exists(key)) return std::unexpected(fake_errno(ENOENT));
        handles_[++next_] = Open{key, 0, false};
        return next_;
    }
    SmbResult<void> read_at(SmbHandle h, std::uint64_t offset, std::size_t length, std::string& out) override {
        std::lock_guard lock(s_.mu);
        const Open& o = handles_.at(h);
        s_.log.push_back("read_at " + o.key + " @" + std::to_string(offset) + " " + std::to_string(length));
        if (auto f = planted("read_at", o.key)) return std::unexpected(*f);
        const std::string& d = s_.nodes.at(o.key).data;
        // The test comes first because substr throws when the offset is past the end. With 10
        // bytes held, 4 asked for at 8 give 2, and at 10 give none; a short piece is success here,
        // and the caller has to notice it.
        out = offset >= d.size() ? std::string() : d.substr(offset, length);
        return {};
    }
    SmbResult<void> close(SmbHandle h) override {
        std::lock_guard lock(s_.mu);
        const std::string key = handles_.at(h).key;
        // The handle is gone even when the planted failure is then returned, so the caller must
        // not discard it afterwards.
        handles_.erase(h);
        if (auto f = planted("close", key)) return std::unexpected(*f);
        return {};
    }
    SmbResult<SmbHandle> open_write(const std::string& share, const std::string& path, std::uint64_t offset,
                                    bool truncate) override {
        std::lock_guard lock(s_.mu);
        const std::string key = full(share, path);
        s_.log.push_back("open_write " + key + " @" + std::to_string(offset) + (truncate ? " trunc" : ""));
        if (auto f = planted("open_write", key)) return std::unexpected(*f);
        // Creates a missing file even without truncate; an existing one keeps its bytes, as ranges
        // opened beside the main handle need.
        auto& n = s_.nodes[key];
        if (truncate) n.data.clear();
        handles_[++next_] = Open{key, offset, true};
        return next_;
    }
    SmbResult<void> write(SmbHandle h, std::string_view data) override {
        std::lock_guard lock(s_.mu);
        Open& o = handles_.at(h);
        // Fails before a byte or the position changes, so a planted failure leaves no partial
        // write.
        if (auto f = planted("write", o.key)) return std::unexpected(*f);
        std::string& d = s_.nodes[o.key].data;
        // Ranges may arrive in any order, so a write past the end fills the gap with zeros: 4
        // bytes at 8 in a file of 3 make it 12 long, with 3 to 7 zero until their own range is
        // written.
        if (d.size() < o.pos + data.size()) d.resize(o.pos + data.size());
        d.replace(o.pos, data.size(), data);
        o.pos += data.size();
        return {};
    }
    SmbResult<void> seek(SmbHandle h, std::uint64_t offset) override {
        std::lock_guard lock(s_.mu);
        handles_.at(h).pos = offset;
        return {};
    }
    SmbResult<void> truncate(SmbHandle h, std::uint64_t size) override {
        std::lock_guard lock(s_.mu);
        const std::string key = handles_.at(h).key;
        s_.log.push_back("truncate " + key + " " + std::to_string(size));
        if (auto f = planted("truncate", key)) return std::unexpected(*f);
        // Cuts or extends with zeros; the handle's position stays where it was.
        s_.nodes[key].data.resize(size);
        return {};
    }
    SmbResult<void> finish(SmbHandle h) override {
        std::lock_guard lock(s_.mu);
        const std::string key = handles_.at(h).key;
        s_.log.push_back("finish " + key);
        handles_.erase(h);
        if (auto f = planted("finish", key)) return std::unexpected(*f);
        return {};
    }
    void discard(SmbHandle h) override {
        std::lock_guard lock(s_.mu);
        s_.log.push_back("discard " + handles_.at(h).key);
        handles_.erase(h);
    }

    // Takes no lock and covers this connection only.
    std::size_t open_handles() const { return handles_.size(); }

private:
    // Refers to the file by key, not by node, so each call looks the node up again.
    struct Open {
        std::string key;
        std::uint64_t pos = 0;
        bool write = false;
    };
    // An empty path means the share's root, whose key has no trailing slash: "docs" with "" gives
    // "docs".
    static std::string full(const std::string& share, const std::string& path) {
        return path.empty() ? share : share + "/" + path;
    }
    // Call with the mutex held. A failure planted under "write docs/a.txt" hits the next such
    // write on whichever connection gets there first, and the one after succeeds.
    std::optional<SmbFailure> planted(const std::string& op, const std::string& key) {
        // These three have already logged their own line. Logging precedes the look-up, so failed
        // calls appear too.
        if (op != "read_at" && op != "open_write" && op != "finish") s_.log.push_back(op + " " + key);
        auto it = s_.fail_next.find(op + " " + key);
        if (it == s_.fail_next.end()) return std::nullopt;
        SmbFailure f = it->second;
        s_.fail_next.erase(it);
        return f;
    }

    FakeServer& s_;
    std::map<SmbHandle, Open> handles_;
    // Raised before use, so the first handle is 1 and 0 is never given out. Numbers repeat between
    // connections: a handle means something only on its own.
    SmbHandle next_ = 0;
};

class FakeConnector final : public SmbConnector {
public:
    explicit FakeConnector(FakeServer& s) : s_(s) {}
    SmbResult<std::unique_ptr<SmbConnection>> connect(const SmbCredentials& c) override {
        std::lock_guard lock(s_.mu);
        ++s_.connects;
        s_.log.push_back("connect " + c.domain + "\\" + c.user);
        if (s_.connect_failure) {
            SmbFailure f = *s_.connect_failure;
            return std::unexpected(f);
        }
        return std::unique_ptr<SmbConnection>(std::make_unique<FakeConnection>(s_));
    }
    // Keeps helpers in this process. A forked child would change its own copy of the server's
    // memory, and the test would see neither its writes nor its log.
    bool threads_allowed() const override { return true; }

private:
    FakeServer& s_;
};

}  // namespace zorvik::smbvane::testing
