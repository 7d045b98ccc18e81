/*
 * Sorts paths in place by their component lists; compared as plain strings, "/a-b" would come
 * before "/a/b", because '-' sorts below '/'.
 */
#include "vfs/trash_view.hpp"

#include <algorithm>

#include "zorvik/base/path.hpp"

namespace zorvik::vfs {

void sort_paths(std::vector<std::string>& paths) {
    std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        const auto ca = base::path_components(a);
        const auto cb = base::path_components(b);
        return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
    });
}

}  // namespace zorvik::vfs
