// Helpers of the trash view's listing: path ordering by components.
#pragma once

#include <string>
#include <vector>

namespace zorvik::vfs {

// Sorts by path components ("/a/b" before "/a-b").
void sort_paths(std::vector<std::string>& paths);

}  // namespace zorvik::vfs
