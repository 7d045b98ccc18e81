// The archive index of the RAR plugin: a tree of path components, each folder
// stored once, built from the file headers in archive order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorvik::rarvane {

// Deepest and longest entry names taken.
inline constexpr std::size_t kMaxComponents = 4096;
inline constexpr std::size_t kMaxNameBytes = 64uz * 1024;

// The canonical path of a stored name: '\' is a separator too, empty and "."
// components are dropped, ".." removes the component before it and never
// climbs above the root.
std::string rar_entry_path(std::string_view stored_name);

struct RarNode {
    std::uint32_t name_offset = 0;  // in the index's name arena
    std::uint32_t name_length = 0;
    std::uint32_t parent = 0;
    std::uint32_t first_child = UINT32_MAX;
    std::uint32_t next_sibling = UINT32_MAX;
    std::uint32_t ordinal = 0;  // the file header read for the entry
    std::uint64_t size = 0;     // unpacked size as the header gives it; a link's target length
    std::int64_t mtime = 0;
    std::uint32_t link_offset = 0;  // a link's target, in the name arena
    std::uint32_t mode = 0;         // permission bits as stored
    bool has_mtime = false;
    bool in_dirs = false;       // a directory: "/", a directory header, or an ancestor
    bool has_entry = false;     // a file header names this path
    bool entry_is_dir = false;  // ... with its directory flag
    bool is_symlink = false;
    bool lossy_name = false;    // decoding changed the stored name
};

// What a file header says of its entry besides its name.
struct RarEntryMeta {
    std::uint64_t size = 0;
    bool is_dir = false;
    bool is_symlink = false;
    std::string_view link_target;
    std::uint32_t mode = 0;
    std::optional<std::int64_t> mtime;
    // The stored bytes of a name that decoding changed (empty when it did
    // not): two different such names that decode alike stay two entries.
    std::string_view raw_name;
};

class RarIndex {
public:
    RarIndex();

    // Adds the header number `ordinal` (the n-th file header of the archive).
    // A later header of the same path replaces the earlier one, unless their
    // stored names differ and only decoding made them alike: then the later
    // one is listed as "name (2)" (" (3)", ...). Nothing for a name that
    // resolves to "/"; an error text for a name past the depth or length
    // limits.
    std::optional<std::string> add(std::string_view stored_name, const RarEntryMeta& meta, std::uint32_t ordinal);

    // The node of a canonical path, or nothing.
    std::optional<std::uint32_t> find(std::string_view canonical) const;
    const RarNode& node(std::uint32_t i) const { return nodes_[i]; }
    std::string_view name(const RarNode& n) const {
        return std::string_view(names_).substr(n.name_offset, n.name_length);
    }
    std::string_view link_target(const RarNode& n) const {
        return n.is_symlink ? std::string_view(names_).substr(n.link_offset, static_cast<std::size_t>(n.size))
                            : std::string_view();
    }
    // The children of a node, in the order the archive first named them.
    template <class F>
    void for_each_child(std::uint32_t i, F&& f) const {
        for (std::uint32_t c = nodes_[i].first_child; c != UINT32_MAX; c = nodes_[c].next_sibling) f(c, nodes_[c]);
    }
    std::size_t node_count() const { return nodes_.size(); }
    // Bytes held per entry, for the memory bound.
    std::size_t memory_bytes() const;

private:
    std::uint32_t child(std::uint32_t parent, std::string_view name, bool create);
    std::size_t slot_of(std::uint32_t parent, std::string_view name) const;
    void grow();

    std::vector<RarNode> nodes_;
    std::vector<std::uint32_t> slots_;  // open addressing over nodes_, UINT32_MAX = empty
    std::vector<std::uint32_t> last_child_;
    std::string names_;
    std::unordered_map<std::uint32_t, std::string> raw_names_;  // of the nodes with lossy names
};

}  // namespace zorvik::rarvane
