// Folder comparison: the files of two listings merged by name, each name
// with a verdict (only on one side, one side newer, same, different) and the
// copy direction it proposes. Pure: it reads no file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvik/vfs/vfs.hpp"

namespace zorvik::compare {

using vfs::FileTime;

struct SyncEntry {
    std::string name;
    std::optional<FileTime> mtime;
    std::uint64_t size = 0;
    friend bool operator==(const SyncEntry&, const SyncEntry&) = default;
};

enum class CompareMode : std::uint8_t { NameSize = 0, NameSizeTime = 1 };
enum class CompareKind : std::uint8_t { LeftOnly = 0, RightOnly = 1, LeftNewer = 2, RightNewer = 3, Same = 4, Differs = 5 };
enum class SyncDirection : std::uint8_t { ToRight = 0, ToLeft = 1, Skip = 2 };

struct CompareRow {
    std::string name;
    std::optional<SyncEntry> left;
    std::optional<SyncEntry> right;
    SyncDirection direction = SyncDirection::Skip;
    CompareKind kind = CompareKind::Same;
    friend bool operator==(const CompareRow&, const CompareRow&) = default;
};

// The sync listing of a folder: its entries that are not folders, in order.
std::vector<SyncEntry> collect_sync_entries(const std::vector<vfs::VfsEntry>& entries);

// One row per name of either side, in byte order of the names; a name
// listed twice on one side keeps its later entry.
std::vector<CompareRow> compare_dirs(const std::vector<SyncEntry>& left, const std::vector<SyncEntry>& right,
                                     CompareMode mode);

// The direction a verdict proposes, and the next one a click gives.
SyncDirection default_direction(CompareKind kind);
SyncDirection next_direction(CompareKind kind, SyncDirection current);

}  // namespace zorvik::compare
