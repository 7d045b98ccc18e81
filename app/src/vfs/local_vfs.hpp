// LocalVfs: the local disk as a Vfs (scheme "file"). Stateless; one shared
// handle serves every tab and job. Each operation runs its blocking routine
// (local_ops.hpp) on the calling thread, which is a blocking-pool thread.
#pragma once

#include <memory>

#include "zorvik/plugin_host/vfs.hpp"

namespace zorvik::vfs {

class LocalVfs final : public plugin_host::Vfs {
public:
    static std::shared_ptr<LocalVfs> shared();

    std::string scheme() const override { return "file"; }
    plugin_host::Capabilities capabilities() const override;

    plugin_host::VfsResult<std::vector<plugin_host::VfsEntry>> list(const std::string& path) override;
    plugin_host::VfsResult<void> mkdir(const std::string& path) override;
    // Never replaces an existing target: AlreadyExists.
    plugin_host::VfsResult<void> rename(const std::string& from, const std::string& to) override;
    plugin_host::VfsResult<void> remove(const std::string& path, bool recursive) override;
    plugin_host::VfsResult<void> trash(const std::string& path) override;
    plugin_host::VfsResult<std::string> read(const std::string& path, std::uint64_t cap) override;
    plugin_host::VfsResult<void> write(const std::string& path, std::string data) override;
    plugin_host::VfsResult<std::string> read_range(const std::string& path, std::uint64_t offset,
                                                   std::uint64_t length) override;
    plugin_host::VfsResult<void> write_chunk(const std::string& path, std::uint64_t offset,
                                             std::string data) override;
    plugin_host::VfsResult<plugin_host::VfsEntry> stat(const std::string& path) override;
    plugin_host::VfsResult<plugin_host::TreeStats> stat_tree(const std::string& path) override;
    plugin_host::VfsResult<void> set_perms(const std::string& path, std::uint32_t mode) override;
};

}  // namespace zorvik::vfs
