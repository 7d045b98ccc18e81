// The local-disk bodies of the copy and move jobs: the preparing scan, the
// copy worker that walks each item, the copy of one file, the rename of a
// moved item and the removal of a move's sources. All of them block. They
// live in copy_scan.cpp, local_copy.cpp (the tree walk), file_copy.cpp and
// local_move.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "ops/job.hpp"
#include "ops/throttle.hpp"

namespace zorvik::ops {

class CopyJournal;

// What a copy or move asks of whoever started it at a few of its steps. A
// job that sets none (the program never does) gets these answers; a test
// gives its own to drive a move into its copy fallback without a second
// file system, to hold a copy half-way, or to take the other of two ways
// the system may leave open.
class CopySteps {
public:
    virtual ~CopySteps() = default;
    // An errno that a rename answers instead of renaming (0: rename).
    virtual int rename_failure() const { return 0; }
    // Runs before each step of the chunk loop.
    virtual void before_chunk() const {}
    // False: a complete unnamed file is linked in through /proc, as on a
    // kernel that refuses to link it by its descriptor alone.
    virtual bool link_by_descriptor() const { return true; }
    // The process's creation mask when it changed after the copy engine
    // first read it (nothing: the one read then).
    virtual std::optional<mode_t> creation_mask() const { return std::nullopt; }
};

using TextResult = std::expected<void, std::string>;

// Files up to this size are copied in one go; larger ones in 1 MiB chunks.
inline constexpr std::uint64_t kWholeFileCopyMax = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kCopyChunk = std::uint64_t{1024} * 1024;

struct ScanTotals {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
    // Room the copy takes on the first item's target file system: the
    // allocated size of the files that come from other file systems (a copy
    // within one may share its blocks, and keeps holes either way).
    std::uint64_t disk_bytes = 0;
    friend bool operator==(const ScanTotals&, const ScanTotals&) = default;
};

// Counters of one copy worker, shared by all its items.
struct CopyCounters {
    std::uint64_t bytes_done = 0;
    std::uint64_t files_done = 0;
    bool reported = false;  // the last change has been sent
};

// Refuses an item whose target is its own source (same path or the same
// file) or lies inside the source folder. Nothing is written.
TextResult check_copy_target(const std::string& source, const std::string& target);

// Counts what a copy will do. Fails with the system's text when a source's
// metadata cannot be read or a folder cannot be walked, and refuses items
// that would copy onto or into themselves. A set `stop` flag (when given)
// ends the count early with what was found so far. `item_stats` (when
// given) gets each item's own metadata (links not followed), in item order.
std::expected<ScanTotals, std::string> scan_sources(const std::vector<CopyItem>& items,
                                                    const std::atomic<bool>* stop = nullptr,
                                                    std::vector<struct stat>* item_stats = nullptr);

// What a copy took from its sources, so that a move removes exactly that:
// each file and link it copied, known by device, inode and modification
// time (a file changed after it was copied is not the one that was copied).
class CopyLedger {
public:
    void add(const struct stat& st);
    bool contains(const struct stat& st) const;
    // Makes contains() fast; called once the copy is over.
    void seal();

private:
    struct Id {
        dev_t dev;
        ino_t ino;
        std::int64_t mtime_s;
        std::int64_t mtime_ns;
        friend auto operator<=>(const Id&, const Id&) = default;
    };
    static Id id_of(const struct stat& st);
    std::vector<Id> ids_;
};

// A ledger of what a local tree (or file) holds now: its regular files, by
// the same identities a copy records. `files` gets their number. Used when
// another program takes the files (the plugin of an add-local batch).
CopyLedger ledger_of_tree(const std::string& path, std::uint64_t& files);

// Copies every item, sending progress into `events`. Entries that cannot be
// copied and are skipped on purpose (pipes, sockets, devices) are appended
// to `skipped` when given. A stop ends it with success. `item_stats`: the
// items' metadata from the scan just before, saving a query per item. A
// move (which passes a ledger) keeps the modification times and modes of
// files and folders, as `mv` does.
TextResult copy_worker(const std::vector<CopyItem>& items, const CancelFlags& flags, const EventSender& events,
                       std::vector<std::string>* skipped = nullptr, CopyLedger* ledger = nullptr,
                       const std::vector<struct stat>* item_stats = nullptr, const CopySteps* steps = nullptr);

// Copies one file. `known_size` saves a metadata query when the caller has
// it; `make_parent` creates the target's missing parent folders. A stopped
// copy returns success (its partial target removed only with remove_partial).
// With `keep_times` the copy gets the source's modification time and mode.
// With a `journal` a small new file is written under its own name, noted
// there while it is written; without, it is linked in once complete.
TextResult copy_file(const std::string& source, const std::string& target, bool overwrite, CopyCounters& counters,
                     const std::string& label, const CancelFlags& flags, const EventSender& events,
                     ProgressThrottle& throttle, std::optional<std::uint64_t> known_size = std::nullopt,
                     bool make_parent = true, bool keep_times = false, CopyJournal* journal = nullptr,
                     const CopySteps* steps = nullptr);

// One rename of a moved item; an existing target is replaced only when
// `overwrite` is set (atomically, for a file). Error: errno.
std::expected<void, int> rename_item(const std::string& source, const std::string& target, bool overwrite,
                                     const CopySteps* steps = nullptr);

// Removes each item's source (folders with everything below them, links
// not followed) and drops trash records of items that were in a trash.
// With a ledger only what it lists goes, and a folder only once it is
// empty: anything that appeared in a source while it was copied stays, and
// `kept` (when given) names the first folder kept for that reason.
TextResult delete_sources(const std::vector<CopyItem>& items, const CancelFlags& flags,
                          const CopyLedger* ledger = nullptr, std::string* kept = nullptr);

// Creates a folder and its missing parents (0777 less umask); an existing
// folder is fine. Error: the system's text.
TextResult create_folders(const std::string& path);


}  // namespace zorvik::ops
