// The local delete job's blocking worker (trash or remove for good) and the
// clean-up that drops a .trashinfo record when an item leaves a trash's
// files folder. The job around them (channels, events, outcome) is the
// file-operation engine's.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace zorvik::trash {

// Called before each path is handled: (the path, paths done so far).
using DeleteProgress = std::function<void(const std::string& path, std::uint64_t files_done)>;

class RecordsAhead;

// For each path in order: stop set -> success with the rest untouched;
// progress(path, i); then remove for good (permanent) or move to the trash
// (through `ahead` when given, which may hold the records of these paths;
// a batch of several paths writes its records ahead itself otherwise).
// The first failure ends the batch with its text, which names the file it
// is about: "<path>: " and the system's error text, or "Error during a
// `trash` operation: " and the trash's description.
std::expected<void, std::string> trash_or_delete_batch(const std::vector<std::string>& paths,
                                                       const std::atomic<bool>& stop,
                                                       const DeleteProgress& progress, bool permanent,
                                                       RecordsAhead* ahead = nullptr);

// Removes the path itself (a directory with its tree, never following
// links; a link is removed, not its target), then remove_trash_info.
// Error: the path that could not go (the path itself or an entry inside it)
// and the system's error text ("<path>: msg (os error N)").
std::expected<void, std::string> remove_permanently(const std::string& path);

// When `path` lay in the files folder of a trash (parent "files", whose
// parent is named "Trash", begins with ".Trash", or is the numeric folder of
// a shared $topdir/.Trash), removes that trash's info/<name>.trashinfo.
// Never fails.
void remove_trash_info(const std::string& path);

}  // namespace zorvik::trash
