// LocalVfs: the local disk as a Vfs (scheme "file"). Stateless; one shared
// handle serves every tab and job. Each operation runs its blocking routine
// (local_ops.hpp) on the calling thread, which is a blocking-pool thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "zorvik/vfs/entry_list.hpp"
#include "zorvik/vfs/vfs.hpp"

namespace zorvik::vfs {

class LocalVfs : public vfs::Vfs {
public:
    static std::shared_ptr<LocalVfs> shared();

    // A listing in two steps, so that a large folder can be shown before
    // every entry is examined: `names` holds the entries with their names,
    // is_symlink and is_dir only (from the types the folder reports; a
    // link's is_dir from its target), in the folder's order; `attributes`
    // (blocking, callable once, from any thread) answers what list() would,
    // the same entries with all their attributes. Both come packed, as a
    // panel keeps them.
    struct NamesFirst {
        vfs::EntryList names;
        std::function<vfs::VfsResult<vfs::EntryList>()> attributes;
    };
    // Nothing when the folder cannot be read that way (it cannot be opened,
    // the file system reports no types, it holds very many links): list()
    // then answers in one step. Without `with_names` the names are not made
    // (`names` stays empty): the folder is read once for the attributes.
    virtual std::optional<NamesFirst> list_names_first(const std::string& path, bool with_names = true);

    std::string scheme() const override { return "file"; }
    vfs::Capabilities capabilities() const override;

    vfs::VfsResult<std::vector<vfs::VfsEntry>> list(const std::string& path) override;
    vfs::VfsResult<void> mkdir(const std::string& path) override;
    // Never replaces an existing target: AlreadyExists.
    vfs::VfsResult<void> rename(const std::string& from, const std::string& to) override;
    vfs::VfsResult<void> remove(const std::string& path, bool recursive) override;
    vfs::VfsResult<void> trash(const std::string& path) override;
    vfs::VfsResult<std::string> read(const std::string& path, std::uint64_t cap) override;
    vfs::VfsResult<void> write(const std::string& path, std::string data) override;
    vfs::VfsResult<std::string> read_range(const std::string& path, std::uint64_t offset,
                                                   std::uint64_t length) override;
    vfs::VfsResult<void> write_chunk(const std::string& path, std::uint64_t offset,
                                             std::string data) override;
    vfs::VfsResult<vfs::VfsEntry> stat(const std::string& path) override;
    vfs::VfsResult<vfs::TreeStats> stat_tree(const std::string& path) override;
    vfs::VfsResult<void> set_perms(const std::string& path, std::uint32_t mode) override;
};

}  // namespace zorvik::vfs
