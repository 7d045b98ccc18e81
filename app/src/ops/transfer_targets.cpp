// Where a transfer goes: the file systems served in this process, the
// handles of its two sides, and which of its targets are there already.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "ops/transfer_queue.hpp"
#include "zorvik/base/dirents.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::ops {

bool is_in_process_scheme(const std::string& scheme) {
    return scheme == "file" || scheme == "search" || scheme == "trash";
}

VfsPtr fork_or_share_vfs(const VfsPtr& vfs) {
    if (!vfs) return vfs;
    if (auto forked = vfs->fork_connection()) return forked;
    return vfs;
}

std::pair<VfsPtr, VfsPtr> pair_vfs_handles(const VfsPtr& source, const VfsPtr& target) {
    if (source == target) {
        VfsPtr one = fork_or_share_vfs(source);
        return {one, one};
    }
    return {fork_or_share_vfs(source), fork_or_share_vfs(target)};
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

// A hash (FNV-1a) of the name with ASCII letters folded to lower case: what
// a folder that ignores case (vfat, a case-folding ext4 folder) takes for
// one name. Computed over the bytes, without a folded copy of each name.
std::uint64_t folded_hash(std::string_view name) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

}  // namespace

std::vector<bool> paths_existing(const std::vector<std::string_view>& paths,
                                 const std::function<bool(const std::string&)>& exists) {
    // Where many paths lie in one folder, that folder's names are read once
    // and only a path whose name is there (in ASCII case folding) is asked
    // about: twenty thousand names copied into a folder cost one listing
    // instead of as many lookups. A folder that cannot be read, and a few
    // paths, are asked about one by one.
    constexpr std::size_t kListFrom = 64;
    constexpr std::uint64_t kBytesPerTarget = 256;
    std::unordered_map<std::string_view, std::size_t> per_folder;
    for (std::string_view p : paths) ++per_folder[base::path_parent_view(p)];
    // A folder's names are kept as hashes: a name whose hash is there is
    // asked about, so a collision costs one more lookup, nothing else.
    std::unordered_map<std::string_view, std::optional<std::unordered_set<std::uint64_t>>> listed;
    std::vector<char> block(std::size_t{64} * 1024);
    std::vector<bool> out(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string_view folder = base::path_parent_view(paths[i]);
        const auto name = base::path_file_name_view(paths[i]);
        if (folder.empty() || !name || per_folder[folder] < kListFrom) {
            out[i] = exists(std::string(paths[i]));
            continue;
        }
        auto [it, fresh] = listed.try_emplace(folder);
        if (fresh) {
            base::UniqueFd fd(::open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            // A folder far larger than what lands in it (a few files copied
            // into one of a million) is cheaper to ask about name by name:
            // a folder's size grows with its entries on every file system.
            struct stat st;
            const bool worth = fd && ::fstat(fd.get(), &st) == 0 &&
                               static_cast<std::uint64_t>(st.st_size) <= kBytesPerTarget * per_folder[folder];
            std::unordered_set<std::uint64_t> names;
            if (worth && base::for_each_dirent(fd.get(), block, [&](const char* n, std::size_t len, unsigned char) {
                             names.insert(folded_hash(std::string_view(n, len)));
                             return true;
                         }) == base::DirentsEnd::Done)
                it->second = std::move(names);
        }
        out[i] = it->second && !it->second->contains(folded_hash(*name)) ? false : exists(std::string(paths[i]));
    }
    return out;
}

std::vector<bool> targets_existing(const std::vector<CopyItem>& items,
                                   const std::function<bool(const std::string&)>& exists) {
    std::vector<std::string_view> targets;
    targets.reserve(items.size());
    for (const auto& item : items) targets.push_back(item.target);
    return paths_existing(targets, exists);
}

TargetsChecked local_targets_checked(std::vector<VfsTransferItem> items, Refresh refresh,
                                     const std::function<bool(const std::string&)>& exists) {
    TargetsChecked out;
    out.refresh_first = refresh[0];
    out.refresh_second = refresh[1];
    std::vector<std::string_view> targets;
    targets.reserve(items.size());
    for (const auto& item : items) targets.push_back(item.destination);
    const std::vector<bool> there = paths_existing(targets, exists);
    out.items.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) out.items.push_back({std::move(items[i]), there[i]});
    return out;
}

}  // namespace zorvik::ops
