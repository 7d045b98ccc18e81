// The 7z plugin's path index: a tree of folders and files in which every
// path component is stored once. A node may carry a record (an entry of the
// archive, or one made by a change) and may be a known folder; the two are
// independent, as a file and a folder can share a path in an archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sevenz_archive.hpp"

namespace zorvik::sevenvane {

inline constexpr std::uint32_t kNone = 0xffffffffu;
inline constexpr std::size_t kMaxNameDepth = 4096;

struct IndexNode {
    std::uint32_t parent = kNone;
    std::uint32_t name_off = 0;  // component, in the index's name buffer
    std::uint32_t name_len = 0;
    std::uint32_t first_child = kNone;
    std::uint32_t next_sibling = kNone;
    std::uint32_t file = kNone;   // record: the archive file its data comes from
    std::uint32_t block = kNoFolder;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;      // Unix seconds
    bool has_record : 1 = false;
    bool record_is_dir : 1 = false;
    bool is_dir : 1 = false;      // a known folder
    bool has_mtime : 1 = false;
    bool own_name : 1 = false;    // written under its path, not under the stored name
    bool linked : 1 = true;       // still in the tree
};

class PathIndex {
public:
    PathIndex();

    // Builds the index of an archive: one record per file under the
    // resolved form of its stored name (a later file wins), every ancestor a
    // folder. The error names an entry deeper than kMaxNameDepth.
    static std::optional<std::string> build(const Archive& archive, PathIndex& out);

    static constexpr std::uint32_t kRoot = 0;

    // The node of a canonical path ("/", "/a/b"), or kNone.
    std::uint32_t find(std::string_view path) const;
    // The node of a canonical path, made (unlinked from nothing) when missing.
    std::uint32_t make(std::string_view path);

    const IndexNode& node(std::uint32_t id) const { return nodes_[id]; }
    IndexNode& node(std::uint32_t id) { return nodes_[id]; }
    std::string_view component(std::uint32_t id) const;
    // The canonical path of a node ("/" for the root).
    std::string path(std::uint32_t id) const;
    std::size_t node_count() const { return nodes_.size(); }

    // Children in the order they were made.
    template <class F>
    void for_each_child(std::uint32_t id, F&& f) const {
        for (std::uint32_t c = nodes_[id].first_child; c != kNone; c = nodes_[c].next_sibling) f(c);
    }
    // True when some node below `id` has a record or is a folder.
    bool has_descendants(std::uint32_t id) const;
    // Drops a node and everything below it from the tree.
    void unlink(std::uint32_t id);
    // Moves a node under `parent` with a new last component (the target
    // must not exist).
    void move(std::uint32_t id, std::uint32_t parent, std::string_view name);

private:
    std::uint32_t child(std::uint32_t parent, std::string_view name) const;
    std::uint32_t add_child(std::uint32_t parent, std::string_view name);
    std::uint32_t append_name(std::string_view name);
    std::uint64_t hash(std::uint32_t parent, std::string_view name) const;
    void table_insert(std::uint32_t id);
    void table_erase(std::uint32_t id);
    void grow();

    std::vector<IndexNode> nodes_;
    std::string names_;
    std::vector<std::uint32_t> table_;  // open addressing over (parent, name)
    std::size_t used_ = 0;              // filled slots, tombstones included
};

// Splits a stored name the way resolve_vfs_path reads it.
std::vector<std::string_view> resolve_components(std::string_view name);

// 7z time to Unix seconds (0 before 1970).
std::uint64_t sevenz_to_unix(std::uint64_t t);
// Unix time to 7z time; none before 1970 or past the 64-bit range.
std::optional<std::uint64_t> to_sevenz_time(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace zorvik::sevenvane
