// ResultsVfs: a read-only Vfs that shows a fixed list of local paths as one
// folder (search hits, scheme "search"; the trash view, scheme "trash").
// Everything below its root is an ordinary local folder served by LocalVfs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zorvik/vfs/vfs.hpp"

namespace zorvik::vfs {

class ResultsVfs final : public vfs::Vfs {
public:
    // `scheme` is "search" or "trash".
    ResultsVfs(std::vector<std::string> paths, std::string scheme);

    const std::vector<std::string>& paths() const { return paths_; }

    std::string scheme() const override { return scheme_; }
    // Search hits are local files and offer what the local disk offers (so
    // that a delete can go to the trash); the trash view offers nothing.
    vfs::Capabilities capabilities() const override;

    // Root ("" or "/"): one entry per stored path that still exists, named by
    // its whole path; elsewhere the local listing.
    vfs::VfsResult<std::vector<vfs::VfsEntry>> list(const std::string& path) override;
    vfs::VfsResult<void> mkdir(const std::string& path) override;
    vfs::VfsResult<void> rename(const std::string& from, const std::string& to) override;
    vfs::VfsResult<void> remove(const std::string& path, bool recursive) override;
    vfs::VfsResult<void> trash(const std::string& path) override;
    vfs::VfsResult<std::string> read(const std::string& path, std::uint64_t cap) override;
    vfs::VfsResult<void> write(const std::string& path, std::string data) override;
    vfs::VfsResult<vfs::VfsEntry> stat(const std::string& path) override;

private:
    std::vector<std::string> paths_;
    std::string scheme_;
};

// True for "" and for paths equal to "/" component by component ("//", "/.").
bool is_results_root(const std::string& path);

}  // namespace zorvik::vfs
