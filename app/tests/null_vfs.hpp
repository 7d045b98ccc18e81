// A file system for App tests that does nothing: every change succeeds,
// reads are empty, listings are empty and stat finds nothing. Tests derive
// from it and override what they look at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zorvik/vfs/vfs.hpp"

namespace zorvik::app_tests {

class NullVfs : public vfs::Vfs {
public:
    template <class T>
    using Result = vfs::VfsResult<T>;

    std::string scheme() const override { return "file"; }
    Result<std::vector<vfs::VfsEntry>> list(const std::string&) override { return std::vector<vfs::VfsEntry>{}; }
    Result<void> mkdir(const std::string&) override { return {}; }
    Result<void> rename(const std::string&, const std::string&) override { return {}; }
    Result<void> remove(const std::string&, bool) override { return {}; }
    Result<void> trash(const std::string&) override { return {}; }
    Result<std::string> read(const std::string&, std::uint64_t) override { return std::string(); }
    Result<void> write(const std::string&, std::string) override { return {}; }
    vfs::Capabilities capabilities() const override { return {}; }
    Result<vfs::VfsEntry> stat(const std::string& p) override {
        return std::unexpected(vfs::VfsError(vfs::VfsErrorKind::NotFound, p));
    }
};

}  // namespace zorvik::app_tests
