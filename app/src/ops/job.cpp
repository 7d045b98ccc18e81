/*
 * Turns a path or a job into the short text that events and logs carry: the last component of the
 * path, and one fixed name per job kind, refined by its move or permanent flag.
 */
#include "ops/job.hpp"

#include "zorvik/base/overloaded.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::ops {

using base::Overloaded;

std::string item_label(const std::string& path) {
    // Trailing slashes are skipped by path_file_name.
    auto name = base::path_file_name(path);
    if (!name || name->empty()) return "?";
    return base::display_lossy(*name);
}

std::string op_name(const TransferJob& job) {
    // There is no catch-all case, so a kind added to TransferJob does not compile until it has a
    // name here.
    return std::visit(Overloaded{
                          [](const CopyJob&) -> std::string { return "copy"; },
                          [](const MoveJob&) -> std::string { return "move"; },
                          [](const VfsTransferJob& j) -> std::string {
                              // The first item decides for the whole job; an empty list gives
                              // "vfs_copy".
                              return !j.items.empty() && j.items.front().is_move ? "vfs_move" : "vfs_copy";
                          },
                          [](const DeleteJob& j) -> std::string { return j.permanent ? "delete" : "trash"; },
                          [](const VfsDeleteJob&) -> std::string { return "vfs_delete"; },
                          [](const PackJob&) -> std::string { return "pack"; },
                      },
                      job);
}

}  // namespace zorvik::ops
