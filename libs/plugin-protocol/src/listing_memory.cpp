/*
 * Remembers folder listings for the time reuse_, so that questions about single paths can be
 * answered without asking again. remember stores a listing, lookup answers from it, and changed
 * and learned keep it in step with later edits. A listing that expires after good use leaves a
 * mark in renew_, which lookup_or_relist spends on listing that folder once more. Nothing here
 * takes a lock.
 */
#include "zorvik/plugin_protocol/listing_memory.hpp"

#include <iterator>

#include "zorvik/plugin_protocol/vfs_path.hpp"

namespace zorvik::plugin_protocol {

namespace {

// The slash test keeps siblings apart: /a/b/c lies in /a/b, but /a/bc does not.
bool lies_in(const std::string& path, const std::string& dir) {
    if (dir == "/") return true;
    return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// A listing costs about as much as this many single questions per entry
// answered; fewer answers than that do not pay for listing again.
constexpr std::size_t kEntriesPerAnswer = 16;
// Decides for folders of up to 256 entries; above that the ratio asks for more, as 1000 entries
// need 63 answers.
constexpr std::size_t kRenewalAnswers = 16;

}  // namespace

// Erases the folder, so `it` is invalid afterwards and a loop must take the next iterator first.
void ListingMemory::expire(std::map<std::string, Folder>::iterator it, Clock::time_point now) {
    const Folder& f = it->second;
    // In use: still answering in the second half of its time (a job that
    // then paused, on a large file or a question, goes on after it).
    if (f.used - f.listed >= reuse_ / 2 && f.answered >= kRenewalAnswers &&
        f.answered * kEntriesPerAnswer >= f.entries.size())
        renew_[it->first] = now;
    folders_.erase(it);
}

void ListingMemory::answered(Folder& f) {
    ++f.answered;
    f.used = Clock::now();
}

// The mark is used up even when it is too old, so one expiry leads to one renewal at most.
bool ListingMemory::take_renewal(const std::string& dir) {
    auto it = renew_.find(dir);
    if (it == renew_.end()) return false;
    const bool recent = Clock::now() - it->second <= reuse_;
    renew_.erase(it);
    return recent;
}

ListingMemory::Folder& ListingMemory::remember(const std::string& dir, const std::vector<WireEntry>& entries,
                                               bool surely_folder) {
    const auto now = Clock::now();
    for (auto it = folders_.begin(); it != folders_.end();) {
        auto next = std::next(it);
        if (now - it->second.listed > reuse_) expire(it, now);
        it = next;
    }
    // Runs after the sweep, which may just have marked this same folder; the new listing makes
    // that mark needless.
    std::erase_if(renew_, [&](const auto& kv) { return now - kv.second > reuse_ || kv.first == dir; });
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
    if (const auto now = Clock::now(); now - it->second.listed > reuse_) {
        expire(it, now);
        return nullptr;
    }
    return &it->second;
}

// Missing is a firm answer: the parent was listed and lacks the name. Ask means the memory cannot
// tell. `out` is set only with Entry.
ListingMemory::Known ListingMemory::lookup(const std::string& path, WireEntry& out) {
    if (path == "/") return Known::Ask;
    Folder* f = fresh(vfs_parent(path));
    const std::string name(vfs_file_name(path));
    if (!f || f->changed.contains(name)) return Known::Ask;
    answered(*f);
    auto it = f->entries.find(name);
    if (it == f->entries.end()) return Known::Missing;
    out = it->second;
    return Known::Entry;
}

// relist has to pass the new listing to remember, or the second lookup still says Ask.
ListingMemory::Known ListingMemory::lookup_or_relist(const std::string& path, WireEntry& out,
                                                     const std::function<bool(const std::string& dir)>& relist) {
    const Known k = lookup(path, out);
    if (k != Known::Ask || path == "/") return k;
    const std::string dir = vfs_parent(path);
    if (!take_renewal(dir) || !relist(dir)) return k;
    return lookup(path, out);
}

bool ListingMemory::known_folder(const std::string& path) {
    if (Folder* f = fresh(path); f && f->surely_folder) {
        answered(*f);
        return true;
    }
    WireEntry e;
    return lookup(path, e) == Known::Entry && e.is_dir && !e.is_symlink;
}

// Listings of the path and of what lies below it are dropped. The parent's listing stays and goes
// on answering for the siblings; only this name turns to Missing when gone, or to Ask until
// learned supplies its new entry.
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
