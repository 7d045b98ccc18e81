#include "zorvik/plugin_protocol/listing_memory.hpp"

#include "zorvik/plugin_protocol/vfs_path.hpp"

namespace zorvik::plugin_protocol {

namespace {

bool lies_in(const std::string& path, const std::string& dir) {
    if (dir == "/") return true;
    return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

}  // namespace

ListingMemory::Folder& ListingMemory::remember(const std::string& dir, const std::vector<WireEntry>& entries,
                                               bool surely_folder) {
    const auto now = Clock::now();
    std::erase_if(folders_, [&](const auto& kv) { return now - kv.second.listed > kReuse; });
    Folder& f = folders_[dir];
    f = Folder{};
    f.listed = now;
    f.surely_folder = surely_folder;
    for (const auto& e : entries) f.entries.emplace(e.name, e);
    return f;
}

ListingMemory::Folder* ListingMemory::fresh(const std::string& dir) {
    auto it = folders_.find(dir);
    if (it == folders_.end()) return nullptr;
    if (Clock::now() - it->second.listed > kReuse) {
        folders_.erase(it);
        return nullptr;
    }
    return &it->second;
}

ListingMemory::Known ListingMemory::lookup(const std::string& path, WireEntry& out) {
    if (path == "/") return Known::Ask;
    Folder* f = fresh(vfs_parent(path));
    const std::string name(vfs_file_name(path));
    if (!f || f->changed.contains(name)) return Known::Ask;
    auto it = f->entries.find(name);
    if (it == f->entries.end()) return Known::Missing;
    out = it->second;
    return Known::Entry;
}

bool ListingMemory::known_folder(const std::string& path) {
    if (Folder* f = fresh(path); f && f->surely_folder) return true;
    WireEntry e;
    return lookup(path, e) == Known::Entry && e.is_dir && !e.is_symlink;
}

void ListingMemory::changed(const std::string& path, bool gone) {
    std::erase_if(folders_, [&](const auto& kv) { return lies_in(kv.first, path); });
    if (path == "/") return;
    if (Folder* parent = fresh(vfs_parent(path))) {
        const std::string name(vfs_file_name(path));
        if (gone) {
            parent->entries.erase(name);
            parent->changed.erase(name);
        } else {
            parent->changed.insert(name);
        }
    }
}

void ListingMemory::learned(const std::string& path, const WireEntry& entry) {
    if (path == "/") return;
    if (Folder* parent = fresh(vfs_parent(path))) {
        const std::string name(vfs_file_name(path));
        parent->entries[name] = entry;
        parent->changed.erase(name);
    }
}

}  // namespace zorvik::plugin_protocol
