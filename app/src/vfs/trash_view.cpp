#include "vfs/trash_view.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "trash/freedesktop_trash.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::vfs {

namespace {

// Components of a path as path comparison sees them: a leading "/" is one
// component, empty and "." components (past the first) are dropped.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (!path.empty() && path.front() == '/') {
        out.emplace_back(path.substr(0, 1));
        i = 1;
    }
    bool first = out.empty();
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (!part.empty() && (part != "." || first)) out.push_back(part);
        if (!part.empty()) first = false;
        i = j + 1;
    }
    return out;
}

}  // namespace

std::string trash_files_dir() { return base::path_join(trash::home_trash_dir(), "files"); }

void sort_paths(std::vector<std::string>& paths) {
    std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        const auto ca = components(a);
        const auto cb = components(b);
        return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
    });
}

std::optional<DirListing> DirListing::open(const std::string& path, int* error) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        if (error) *error = errno;
        return std::nullopt;
    }
    return DirListing(std::move(fd), path);
}

std::optional<DirEntryRecord> read_dir_next_entry(DirListing& listing) {
    if (!listing.fd_) return std::nullopt;
    if (auto e = listing.reader_.next(listing.fd_.get()))
        return DirEntryRecord{std::string(e->name), base::path_join(listing.path_, e->name)};
    listing.fd_.reset();  // the end, or a failed read: nothing more
    return std::nullopt;
}

}  // namespace zorvik::vfs
