/*
 * Keeps an archive's paths as a tree of nodes linked by first child and next sibling, with a hash
 * table from (parent id, component) to node id for lookups. Nodes refer to each other by position
 * in `nodes_` and to names by offset into `names_`, so both buffers may move as they grow. `build`
 * fills the tree from the archive's file list; `find` and `make` go down from the root one
 * component at a time. A node's table slot must be erased before its parent or name changes,
 * because the slot is found from these two.
 */
#include "sevenz_index.hpp"

#include <fmt/format.h>

namespace zorvik::sevenvane {
namespace {

// Slot markers at the top of the id range, so a node id has to stay below `kTomb`. An empty slot
// ends a probe; a tombstone lets it go on to entries that were pushed past the erased one.
constexpr std::uint32_t kEmpty = 0xffffffffu;
constexpr std::uint32_t kTomb = 0xfffffffeu;

// Folds the high bits down, because a table slot is picked from the low bits of the hash.
std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

}  // namespace

// The root is node 0 and is not entered in the table, as lookups start from it. The table size
// stays a power of two, so `size - 1` works as a mask.
PathIndex::PathIndex() {
    nodes_.push_back(IndexNode{});
    nodes_[kRoot].is_dir = true;
    table_.assign(16, kEmpty);
}

// The view points into `names_` and holds only until the next name is appended.
std::string_view PathIndex::component(std::uint32_t id) const {
    return std::string_view(names_).substr(nodes_[id].name_off, nodes_[id].name_len);
}

std::string PathIndex::path(std::uint32_t id) const {
    if (id == kRoot) return "/";
    std::vector<std::uint32_t> chain;
    for (std::uint32_t n = id; n != kRoot && n != kNone; n = nodes_[n].parent) chain.push_back(n);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        out += '/';
        out += component(*it);
    }
    return out;
}

std::uint64_t PathIndex::hash(std::uint32_t parent, std::string_view name) const {
    std::uint64_t h = 1469598103934665603ull ^ parent;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    return mix(h);
}

// Ends because `table_insert` keeps at least half the slots empty, tombstones counted as filled;
// in a full table the search for a missing name would go round forever.
std::uint32_t PathIndex::child(std::uint32_t parent, std::string_view name) const {
    std::size_t mask = table_.size() - 1;
    for (std::size_t i = hash(parent, name) & mask;; i = (i + 1) & mask) {
        std::uint32_t id = table_[i];
        if (id == kEmpty) return kNone;
        if (id == kTomb) continue;
        const IndexNode& n = nodes_[id];
        if (n.parent == parent && component(id) == name) return id;
    }
}

void PathIndex::table_insert(std::uint32_t id) {
    // Tombstones count in `used_` and are not reused, so they bring on a rebuild too. With 16
    // slots the ninth insert grows the table.
    if ((used_ + 1) * 2 > table_.size()) grow();
    std::size_t mask = table_.size() - 1;
    for (std::size_t i = hash(nodes_[id].parent, component(id)) & mask;; i = (i + 1) & mask) {
        if (table_[i] == kEmpty) {
            table_[i] = id;
            ++used_;
            return;
        }
    }
}

// Has to run while the node still has the parent and name it was inserted under. `used_` stays as
// it is, since the tombstone still fills the slot.
void PathIndex::table_erase(std::uint32_t id) {
    std::size_t mask = table_.size() - 1;
    for (std::size_t i = hash(nodes_[id].parent, component(id)) & mask;; i = (i + 1) & mask) {
        if (table_[i] == kEmpty) return;
        if (table_[i] == id) {
            table_[i] = kTomb;
            return;
        }
    }
}

// Rebuilds the table without its tombstones, at most a quarter full with the coming entry counted:
// 8 live ids give 9 * 4 = 36, hence 64 slots. After many erasures the size can stay or shrink.
void PathIndex::grow() {
    std::vector<std::uint32_t> old = std::move(table_);
    std::size_t live = 0;
    for (auto id : old) live += id < kTomb;
    std::size_t size = 16;
    while (size < (live + 1) * 4) size *= 2;
    table_.assign(size, kEmpty);
    used_ = 0;
    std::size_t mask = size - 1;
    for (auto id : old) {
        if (id >= kTomb) continue;
        for (std::size_t i = hash(nodes_[id].parent, component(id)) & mask;; i = (i + 1) & mask) {
            if (table_[i] == kEmpty) {
                table_[i] = id;
                ++used_;
                break;
            }
        }
    }
}

std::uint32_t PathIndex::append_name(std::string_view name) {
    auto off = static_cast<std::uint32_t>(names_.size());
    names_ += name;
    return off;
}

// The caller has checked that `parent` has no child of this name. The new node goes to the head of
// the sibling list, so the newest child is visited first.
std::uint32_t PathIndex::add_child(std::uint32_t parent, std::string_view name) {
    IndexNode n;
    n.parent = parent;
    n.name_off = append_name(name);
    n.name_len = static_cast<std::uint32_t>(name.size());
    n.next_sibling = nodes_[parent].first_child;
    auto id = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(n);
    nodes_[parent].first_child = id;
    table_insert(id);
    return id;
}

// Runs of slashes count as one, and an empty path gives the root. `.` and `..` are looked up as
// plain names.
std::uint32_t PathIndex::find(std::string_view path) const {
    std::uint32_t cur = kRoot;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        if (i == path.size()) break;
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        cur = child(cur, path.substr(i, j - i));
        if (cur == kNone) return kNone;
        i = j;
    }
    return cur;
}

std::uint32_t PathIndex::make(std::string_view path) {
    std::uint32_t cur = kRoot;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        if (i == path.size()) break;
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        auto piece = path.substr(i, j - i);
        std::uint32_t next = child(cur, piece);
        // A node made here has neither a record nor `is_dir`; the caller sets what it is.
        cur = next == kNone ? add_child(cur, piece) : next;
        i = j;
    }
    return cur;
}

bool PathIndex::has_descendants(std::uint32_t id) const { return nodes_[id].first_child != kNone; }

void PathIndex::unlink(std::uint32_t id) {
    if (id == kRoot) return;
    std::uint32_t parent = nodes_[id].parent;
    // `link` points at the field that holds `id`, be it the parent's `first_child` or a sibling's
    // `next_sibling`, so both are cut out alike. No node may be added while it is in use.
    std::uint32_t* link = &nodes_[parent].first_child;
    while (*link != kNone && *link != id) link = &nodes_[*link].next_sibling;
    if (*link == id) *link = nodes_[id].next_sibling;
    // Everything below goes too.
    std::vector<std::uint32_t> stack{id};
    while (!stack.empty()) {
        std::uint32_t n = stack.back();
        stack.pop_back();
        for (std::uint32_t c = nodes_[n].first_child; c != kNone; c = nodes_[c].next_sibling) stack.push_back(c);
        // The nodes stay in `nodes_` with their flags cleared, so ids are not handed out again.
        // Parent and name stay too, as the slot is found from them.
        table_erase(n);
        nodes_[n].linked = false;
        nodes_[n].has_record = false;
        nodes_[n].is_dir = false;
    }
}

void PathIndex::move(std::uint32_t id, std::uint32_t parent, std::string_view name) {
    std::uint32_t old_parent = nodes_[id].parent;
    std::uint32_t* link = &nodes_[old_parent].first_child;
    while (*link != kNone && *link != id) link = &nodes_[*link].next_sibling;
    if (*link == id) *link = nodes_[id].next_sibling;
    // The nodes below are keyed by this node's id, which does not change, so they need no
    // rehashing. `parent` must not lie inside this subtree, or the links would close into a ring
    // cut off from the root.
    table_erase(id);
    nodes_[id].parent = parent;
    nodes_[id].name_off = append_name(name);
    nodes_[id].name_len = static_cast<std::uint32_t>(name.size());
    nodes_[id].next_sibling = nodes_[parent].first_child;
    nodes_[parent].first_child = id;
    table_insert(id);
}

// The pieces are views into `name`, which must outlive them. `/a/./b/../c/` gives a, c; a `..`
// with nothing left to drop is ignored.
std::vector<std::string_view> resolve_components(std::string_view name) {
    std::vector<std::string_view> stack;
    std::size_t i = 0;
    while (i <= name.size()) {
        std::size_t j = name.find('/', i);
        if (j == std::string_view::npos) j = name.size();
        auto piece = name.substr(i, j - i);
        if (piece == "..") {
            if (!stack.empty()) stack.pop_back();
        } else if (!piece.empty() && piece != ".") {
            stack.push_back(piece);
        }
        i = j + 1;
    }
    return stack;
}

// After an error `out` is half built and has to be replaced by the caller.
std::optional<std::string> PathIndex::build(const Archive& archive, PathIndex& out) {
    out = PathIndex();
    out.nodes_.reserve(archive.files.size() + 1);
    std::vector<std::string_view> parts;
    for (std::uint32_t i = 0; i < archive.files.size(); ++i) {
        const FileEntry& f = archive.files[i];
        std::string_view name = archive.name(f);
        parts = resolve_components(name);
        if (parts.size() > kMaxNameDepth) {
            return fmt::format("name of entry {} has more than {} components: {}...", i, kMaxNameDepth,
                               name.substr(0, 200));
        }
        std::uint32_t cur = kRoot;
        for (auto piece : parts) {
            std::uint32_t next = out.child(cur, piece);
            if (next == kNone) {
                next = out.add_child(cur, piece);
                out.nodes_[next].is_dir = true;  // an ancestor, for now
            }
            cur = next;
        }
        // Taken after the last `add_child`, which may move the nodes. A name that resolves to
        // nothing, such as `..`, puts its record on the root.
        IndexNode& n = out.nodes_[cur];
        // The leaf is a folder only when something says so.
        if (!n.has_record && n.first_child == kNone && cur != kRoot) n.is_dir = false;
        n.has_record = true;
        n.file = i;
        n.block = f.has_stream ? f.folder : kNoFolder;
        n.size = f.size;
        n.has_mtime = f.has_mtime;
        n.mtime = f.has_mtime ? sevenz_to_unix(f.mtime) : 0;
        n.record_is_dir = f.is_dir;
        n.own_name = false;
        if (f.is_dir) n.is_dir = true;
    }
    // A node that is an ancestor of something is a folder, whatever its record.
    for (std::uint32_t id = 1; id < out.nodes_.size(); ++id) {
        // Needed for an entry `a` followed by `a/b`: `a` was marked as no folder when its record
        // was set, before it had a child.
        if (out.nodes_[id].first_child != kNone) out.nodes_[id].is_dir = true;
    }
    return std::nullopt;
}

// 7z times count 100 ns ticks from 1601, and the constant is the seconds from there to 1970. Parts
// of a second are cut off.
std::uint64_t sevenz_to_unix(std::uint64_t t) {
    constexpr std::uint64_t kEpochSeconds = 11644473600ull;
    std::uint64_t s = t / 10000000ull;
    return s < kEpochSeconds ? 0 : s - kEpochSeconds;
}

std::optional<std::uint64_t> to_sevenz_time(std::int64_t seconds, std::int64_t nanoseconds) {
    if (seconds < 0 || nanoseconds < 0 || nanoseconds >= 1000000000) return std::nullopt;
    std::uint64_t s = static_cast<std::uint64_t>(seconds) + 11644473600ull;
    std::uint64_t ticks = static_cast<std::uint64_t>(nanoseconds) / 100;
    // Tested by division, before the product could wrap. 1 s and 250 ns give 11644473601 *
    // 10000000 + 2 ticks.
    if (s > (UINT64_MAX - ticks) / 10000000ull) return std::nullopt;
    return s * 10000000ull + ticks;
}

}  // namespace zorvik::sevenvane
