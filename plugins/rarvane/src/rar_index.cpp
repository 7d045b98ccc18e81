/*
 * Holds the archive's entries as a tree of path components in flat vectors, with 32-bit node
 * numbers in place of pointers. Adding an entry makes its stored name canonical and walks it down
 * from the root, creating what is missing; a lookup walks the same way and creates nothing. Both
 * find a component through one hash table keyed by parent and name, while names and link targets
 * share one string. Nodes are not removed, so a node number stays good as long as the index lives.
 */
#include "rar_index.hpp"

#include <functional>

#include <fmt/format.h>

#include "zorvik/base/path.hpp"

namespace zorvik::rarvane {

namespace {

// Stands for an empty slot and for a missing node alike; add stops far below this number of nodes,
// so no real node gets it.
constexpr std::uint32_t kNone = UINT32_MAX;

std::size_t hash_key(std::uint32_t parent, std::string_view name) {
    const std::size_t h = std::hash<std::string_view>{}(name) ^ (std::size_t{parent} * 0x9E3779B97F4A7C15ull);
    // The table uses the low bits only, so the high ones are folded into them.
    return h ^ (h >> 32);
}

}  // namespace

std::string rar_entry_path(std::string_view stored_name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs one step past the end so that the last component is closed like the others.
    // "a/./b\..\c" becomes "/a/c": the dot is dropped and ".." takes b away.
    for (std::size_t i = 0; i <= stored_name.size(); ++i) {
        if (i < stored_name.size() && stored_name[i] != '/' && stored_name[i] != '\\') continue;
        std::string_view part = stored_name.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return "/";
    std::string out;
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    return out;
}

RarIndex::RarIndex() {
    nodes_.push_back(RarNode{});
    nodes_[0].in_dirs = true;
    // The root has no parent number a lookup could use, so it is reached as node 0 and not through
    // the table.
    nodes_[0].parent = kNone;
    last_child_.push_back(kNone);
    // The slot count must stay a power of two, since slot_of masks with size - 1.
    slots_.assign(64, kNone);
}

// Gives the slot of the match or the first empty one, which is where child puts a new node. The
// search ends because the table is kept at least half empty.
std::size_t RarIndex::slot_of(std::uint32_t parent, std::string_view name) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash_key(parent, name) & mask;; s = (s + 1) & mask) {
        const std::uint32_t n = slots_[s];
        if (n == kNone) return s;
        if (nodes_[n].parent == parent && this->name(nodes_[n]) == name) return s;
    }
}

void RarIndex::grow() {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(old.size() * 2, kNone);
    for (std::uint32_t n : old) {
        if (n != kNone) slots_[slot_of(nodes_[n].parent, name(nodes_[n]))] = n;
    }
}

std::uint32_t RarIndex::child(std::uint32_t parent, std::string_view name, bool create) {
    std::size_t s = slot_of(parent, name);
    if (slots_[s] != kNone || !create) return slots_[s];
    RarNode n;
    n.name_offset = static_cast<std::uint32_t>(names_.size());
    n.name_length = static_cast<std::uint32_t>(name.size());
    n.parent = parent;
    names_.append(name);
    const auto id = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(n);
    last_child_.push_back(kNone);
    if (last_child_[parent] == kNone) {
        nodes_[parent].first_child = id;
    } else {
        // Linking behind the remembered last child keeps archive order without walking the
        // siblings.
        nodes_[last_child_[parent]].next_sibling = id;
    }
    last_child_[parent] = id;
    slots_[s] = id;
    // Comes after the slot is filled, because growing moves every slot. With 64 slots the 33rd
    // node, root included, doubles the table.
    if (nodes_.size() * 2 > slots_.size()) grow();
    return id;
}

std::optional<std::string> RarIndex::add(std::string_view stored_name, const RarEntryMeta& meta,
                                         std::uint32_t ordinal) {
    if (stored_name.size() > kMaxNameBytes || meta.link_target.size() > kMaxNameBytes) {
        return fmt::format("entry name or link target longer than {} bytes: {}...", kMaxNameBytes,
                           base::display_lossy(stored_name.substr(0, 200)));
    }
    const std::string path = rar_entry_path(stored_name);
    if (path == "/") return std::nullopt;
    std::size_t components = 0;
    // Each component of a canonical path has one slash before it, so "/a/b" counts 2.
    for (char c : path) components += c == '/';
    if (components > kMaxComponents) {
        return fmt::format("entry name deeper than {} folders: {}...", kMaxComponents,
                           base::display_lossy(path.substr(0, 200)));
    }
    if (names_.size() + path.size() + meta.link_target.size() > UINT32_MAX / 2 ||
        nodes_.size() + components >= UINT32_MAX / 2) {
        return std::string("too many entries");
    }
    std::uint32_t cur = 0;
    std::size_t start = 1;
    std::string_view last;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        last = std::string_view(path).substr(start, slash - start);
        const std::uint32_t parent = cur;
        cur = child(cur, last, true);
        if (slash < path.size()) {
            nodes_[cur].in_dirs = true;  // an ancestor
        } else {
            // The name is taken by an entry whose stored name differs and
            // only decoding made them alike: this one gets a free name.
            const bool lossy = !meta.raw_name.empty();
            auto taken = [&](std::uint32_t id) {
                const RarNode& n = nodes_[id];
                if (!n.has_entry || (!lossy && !n.lossy_name)) return false;
                if (!lossy || !n.lossy_name) return true;  // valid UTF-8 against bytes that were not
                auto it = raw_names_.find(id);
                return it == raw_names_.end() || it->second != meta.raw_name;
            };
            // Example: two names with different bytes both decode to "x". The second becomes "x
            // (2)"; a later header with the second's bytes passes "x", stops at "x (2)" and
            // replaces it.
            for (int k = 2; taken(cur) && k < 1'000'000; ++k) {
                cur = child(parent, fmt::format("{} ({})", last, k), true);
            }
            if (lossy) raw_names_[cur] = std::string(meta.raw_name);
        }
        start = slash + 1;
    }
    // Taken only now, since child may reallocate nodes_ and leave an earlier reference dangling.
    RarNode& n = nodes_[cur];
    // The folder mark is set and not cleared: a path can be a folder and a file at once.
    if (meta.is_dir) n.in_dirs = true;
    n.has_entry = true;
    n.entry_is_dir = meta.is_dir;
    n.is_symlink = meta.is_symlink && !meta.is_dir;
    n.lossy_name = !meta.raw_name.empty();
    n.size = n.is_symlink ? meta.link_target.size() : meta.size;
    n.mode = meta.mode;
    n.has_mtime = meta.mtime.has_value();
    n.mtime = meta.mtime.value_or(0);
    if (n.is_symlink) {
        n.link_offset = static_cast<std::uint32_t>(names_.size());
        names_.append(meta.link_target);
    }
    n.ordinal = ordinal;
    return std::nullopt;
}

std::optional<std::uint32_t> RarIndex::find(std::string_view canonical) const {
    std::uint32_t cur = 0;
    std::size_t start = 1;
    // "/" and an empty path skip the loop and give the root.
    while (start <= canonical.size() && canonical.size() > 1) {
        std::size_t slash = canonical.find('/', start);
        if (slash == std::string_view::npos) slash = canonical.size();
        std::size_t s = slot_of(cur, canonical.substr(start, slash - start));
        if (slots_[s] == kNone) return std::nullopt;
        cur = slots_[s];
        start = slash + 1;
    }
    return cur;
}

std::size_t RarIndex::memory_bytes() const {
    return nodes_.capacity() * sizeof(RarNode) + slots_.capacity() * sizeof(std::uint32_t) +
           last_child_.capacity() * sizeof(std::uint32_t) + names_.capacity();
}

}  // namespace zorvik::rarvane
