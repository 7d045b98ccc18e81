// Directory sizes of the local disk: one measuring job sums the apparent
// sizes of the regular files below a folder unless it is told to stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zorvik::ops {

// The pair of flags of one side's size run; a job reads only `stop`.
struct DirSizeFlags {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> second = std::make_shared<std::atomic<bool>>(false);
};

struct DirSizeJob {
    std::string name;             // as listed in the panel, returned unchanged
    std::uint64_t generation = 0;
    std::uint8_t side = 0;
    std::string path;             // the panel's folder joined with the name
    DirSizeFlags flags;
};

// What a job answers; the window wraps it in its own message.
struct DirSizeDone {
    std::optional<std::uint64_t> total;  // none when stopped or failed
    std::string name;
    std::uint64_t generation = 0;
    std::uint8_t side = 0;
};

// Blocking. Links are not followed (except a starting path that is one);
// unreadable parts are skipped; nothing when the stop flag was seen set.
std::optional<std::uint64_t> sum_directory(const std::string& path, const std::atomic<bool>& stop);

// Runs sum_directory on the blocking pool and answers once.
DirSizeDone dir_size_task(DirSizeJob job);

}  // namespace zorvik::ops
