// A file system in memory for App tests: folders as lists of entries.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvik/base/path.hpp"
#include "zorvik/vfs/vfs.hpp"

namespace zorvik::app_tests {

// A listed folder exists (stat finds it) and lists its entries; nothing else
// exists. Every change is recorded in `calls` as text ("mkdir /a", "rename
// /a /b", "remove /a", "trash /a") and fails with `fail_changes` when that is
// set, or with "refused" when its text starts with `fail_prefix`. `fail_lists`
// makes every listing fail; `lists` counts the listings of each folder.
class MemVfs : public vfs::Vfs {
public:
    template <class T>
    using Result = vfs::VfsResult<T>;

    explicit MemVfs(std::string scheme = "file", bool can_trash = false, std::string base_url = {})
        : scheme_(std::move(scheme)), base_url_(std::move(base_url)), trash_(can_trash) {}

    std::map<std::string, std::vector<vfs::VfsEntry>> dirs;
    std::map<std::string, int> lists;
    std::vector<std::string> calls;
    std::optional<vfs::VfsError> fail_changes;
    std::optional<vfs::VfsError> fail_lists;
    std::string fail_prefix;

    std::string scheme() const override { return scheme_; }
    std::string base_url() const override { return base_url_; }
    Result<std::vector<vfs::VfsEntry>> list(const std::string& path) override {
        if (fail_lists) return std::unexpected(*fail_lists);
        std::string p = path;
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        ++lists[p];
        auto it = dirs.find(p);
        if (it == dirs.end()) return std::unexpected(vfs::VfsError(vfs::VfsErrorKind::NotFound, path));
        return it->second;
    }
    Result<void> mkdir(const std::string& p) override { return change("mkdir " + p); }
    Result<void> rename(const std::string& a, const std::string& b) override { return change("rename " + a + " " + b); }
    Result<void> remove(const std::string& p, bool) override { return change("remove " + p); }
    Result<void> trash(const std::string& p) override { return change("trash " + p); }
    Result<std::string> read(const std::string&, std::uint64_t) override { return std::string(); }
    Result<void> write(const std::string&, std::string) override { return {}; }
    vfs::Capabilities capabilities() const override {
        vfs::Capabilities c;
        c.can_trash = trash_;
        return c;
    }
    Result<vfs::VfsEntry> stat(const std::string& p) override {
        if (dirs.count(p)) return vfs::VfsEntry{base::path_file_name(p).value_or(p), std::nullopt, 0, 040755, true, false};
        return std::unexpected(vfs::VfsError(vfs::VfsErrorKind::NotFound, p));
    }

private:
    Result<void> change(std::string what) {
        const bool fail = !fail_prefix.empty() && what.starts_with(fail_prefix);
        calls.push_back(std::move(what));
        if (fail_changes) return std::unexpected(*fail_changes);
        if (fail) return std::unexpected(vfs::VfsError(vfs::VfsErrorKind::Io, "refused"));
        return {};
    }

    std::string scheme_;
    std::string base_url_;
    bool trash_;
};

}  // namespace zorvik::app_tests
