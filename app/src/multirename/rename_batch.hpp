// The multi-rename batch: renames pairs of paths one after the other in one
// file system. Renames that depend on each other (a swap, a chain a→b→c) go
// through temporary names in the same folder, so that no file is replaced
// and none is lost halfway; the outcome lists every rename that failed and
// every file left under another name than the one it was meant to get.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "zorvik/vfs/vfs.hpp"

namespace zorvik::multirename {

struct RenamePair {
    std::string from;
    std::string to;
};

struct BatchOutcome {
    struct Failure {
        std::string from;
        std::string to;
        std::string error;
        // Where the file is now: `from`, or a temporary name it could not
        // leave (then `stranded` is set).
        std::string now_at;
        bool stranded = false;
    };
    std::vector<Failure> failures;
    std::size_t attempted = 0;
};

// Runs the batch. `rename` is the file system's rename; tests inject faults
// through it. Names are never overwritten by the batch itself: the file
// system refuses a rename onto an existing name.
BatchOutcome run_multi_rename_batch(vfs::Vfs& vfs, const std::vector<RenamePair>& pairs);

}  // namespace zorvik::multirename
