// The volumes of a RAR set: finding the siblings of an archive by either
// naming scheme ("name.partN.rar", or "name.rar" followed by "name.r00",
// "name.r01", ...), and reading them as one stream.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/base/unique_fd.hpp"

namespace zorvik::rarvane {

// Volumes taken from one set at most.
inline constexpr std::size_t kMaxVolumes = 4096;

// The volume names of the set `path` belongs to, first volume first; `exists`
// says whether a sibling is there. A path that follows neither scheme, or has
// no siblings, is a set of its own. For "name.partN.rar" the set starts at
// part 1 when that is there, else at the path itself.
std::vector<std::string> rar_volume_names(std::string_view path, const std::function<bool(const std::string&)>& exists,
                                          std::size_t max_volumes = kMaxVolumes);

// The volumes read as one stream of bytes, each volume following the last.
class VolumeSet {
public:
    // Finds the siblings of `path` and takes the size of each; the error is
    // the OS error text of the first volume.
    static std::expected<VolumeSet, std::string> open(const std::string& path);
    static std::expected<VolumeSet, std::string> open_paths(const std::vector<std::string>& paths);

    std::uint64_t size() const { return total_; }
    std::size_t count() const { return paths_.size(); }
    const std::vector<std::string>& paths() const { return paths_; }
    // Where volume i ends in the stream.
    std::uint64_t volume_end(std::size_t i) const { return starts_[i] + sizes_[i]; }

    // Reads up to `len` bytes at `offset` of the stream: the count (0 at its
    // end), or an error text. A volume that became shorter is an error.
    std::expected<std::size_t, std::string> read_at(std::uint64_t offset, char* buf, std::size_t len);

private:
    std::vector<std::string> paths_;
    std::vector<std::uint64_t> starts_;  // offset of each volume in the stream
    std::vector<std::uint64_t> sizes_;
    std::uint64_t total_ = 0;
    std::size_t open_index_ = static_cast<std::size_t>(-1);
    base::UniqueFd open_fd_;
};

}  // namespace zorvik::rarvane
