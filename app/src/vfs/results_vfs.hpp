// ResultsVfs: a read-only Vfs that shows a fixed list of local paths as one
// folder (search hits, scheme "search"; the trash view, scheme "trash").
// Everything below its root is an ordinary local folder served by LocalVfs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zorvik/plugin_host/vfs.hpp"

namespace zorvik::vfs {

class ResultsVfs final : public plugin_host::Vfs {
public:
    // `scheme` is "search" or "trash".
    ResultsVfs(std::vector<std::string> paths, std::string scheme);

    const std::vector<std::string>& paths() const { return paths_; }

    std::string scheme() const override { return scheme_; }
    plugin_host::Capabilities capabilities() const override { return {}; }

    // Root ("" or "/"): one entry per stored path that still exists, named by
    // its whole path; elsewhere the local listing.
    plugin_host::VfsResult<std::vector<plugin_host::VfsEntry>> list(const std::string& path) override;
    plugin_host::VfsResult<void> mkdir(const std::string& path) override;
    plugin_host::VfsResult<void> rename(const std::string& from, const std::string& to) override;
    plugin_host::VfsResult<void> remove(const std::string& path, bool recursive) override;
    plugin_host::VfsResult<void> trash(const std::string& path) override;
    plugin_host::VfsResult<std::string> read(const std::string& path, std::uint64_t cap) override;
    plugin_host::VfsResult<void> write(const std::string& path, std::string data) override;
    plugin_host::VfsResult<plugin_host::VfsEntry> stat(const std::string& path) override;

private:
    std::vector<std::string> paths_;
    std::string scheme_;
};

// True for "" and for paths equal to "/" component by component ("//", "/.").
bool is_results_root(const std::string& path);

}  // namespace zorvik::vfs
