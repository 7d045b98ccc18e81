// Background work of dialogs that end in file-system calls: unlocking an
// archive, creating a folder, checking pack sources for links, renaming one
// entry and changing permission bits. Each function blocks, takes owned
// inputs and returns the one answer that the window wraps in its message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ops/job.hpp"

namespace zorvik::ops {

struct UnlockResult {
    enum class Outcome : std::uint8_t { Unlocked, WrongPassword, Failed };
    std::string location;
    Outcome outcome = Outcome::Failed;
    std::string error;  // Failed only: the error's text
    VfsPtr vfs;
    std::uint8_t side = 0;
};

// "Reload the panel of `side` and put its cursor on `path`"; `error`: the
// file system refused, with its text.
struct ReloadAndSelect {
    std::uint8_t side = 0;
    std::string path;
    std::optional<std::string> error;
};

struct PackScanResult {
    std::vector<std::string> link_paths;  // at most 5, in walk order, UTF-8 only
    std::uint64_t link_count = 0;
    std::uint64_t file_count = 0;
};

struct AttributesResult {
    std::string folder;
    std::vector<std::pair<std::string, std::string>> failures;  // (path, error text)
    std::uint8_t side = 0;
};

inline constexpr std::size_t kPackScanKeptLinks = 5;

UnlockResult unlock_archive_task(VfsPtr vfs, std::string password, std::string location, std::uint8_t side);
ReloadAndSelect make_folder_task(const VfsPtr& vfs, std::string path, std::uint8_t side);
PackScanResult scan_pack_sources_task(const std::vector<std::string>& paths);
// With `overwrite` the existing target is replaced so that a crash never
// loses it and the new one both: on the local disk in one step (a folder's
// old tree is removed after the names are exchanged); elsewhere it is set
// aside under a temporary name beside it (".zorvik-part-<hex>-<name>") and
// put back when the rename fails, removed only after it succeeded.
ReloadAndSelect rename_entry_task(const VfsPtr& vfs, std::string old_path, std::string new_path, bool overwrite,
                                  std::uint8_t side);
AttributesResult set_permissions_task(const VfsPtr& vfs, std::vector<std::string> paths, std::uint32_t mode,
                                      std::string folder, std::uint8_t side);

}  // namespace zorvik::ops
