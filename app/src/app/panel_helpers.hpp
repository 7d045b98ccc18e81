// Small selections over panels, listings and plugin lists that the commands
// and dialogs of the main window share: marked paths, directory names, copy
// pairs, packer choices, pasted paths, comparison sides, scroll offsets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/tab.hpp"
#include "zorvik/plugin_host/manifest.hpp"

namespace zorvik::app {

// The final component before its last dot (the whole name when it has no
// dot or only a leading one; ".." for ".."); nothing without a component.
std::optional<std::string> path_file_stem(const std::string& path);
// The text after the last dot; nothing without one, for a leading-dot-only
// name, for "..", or without a final component.
std::optional<std::string> path_extension(const std::string& path);

// (source, target) for copying `sources` into `folder`; a source copied into
// its own folder gets the first free "Copy" name. Sources without a file
// name are skipped.
std::vector<std::pair<std::string, std::string>> copy_pairs(const std::vector<std::string>& sources,
                                                            const std::string& folder, const std::string& suffix,
                                                            const std::function<bool(const std::string&)>& exists);

// One row of a multi-rename plan as the rename step reads it.
struct RenamePlanRow {
    std::string old_name;
    std::string new_name;
    bool conflict = false;
};
// (folder/old, folder/new) for each row that changes and does not clash.
std::vector<std::pair<std::string, std::string>> changed_rows_paths(const std::vector<RenamePlanRow>& rows,
                                                                    const std::string& folder);

struct MarkedEntry {
    std::string name;
    std::optional<vfs::FileTime> mtime;
    friend bool operator==(const MarkedEntry&, const MarkedEntry&) = default;
};
// The marked entries of the tab's listing, in listing order.
std::vector<MarkedEntry> marked_entries(const Tab& tab);

// One side of a folder comparison row.
struct CompareSide {
    std::string name;
    std::optional<vfs::FileTime> mtime;
    std::uint64_t size = 0;
    friend bool operator==(const CompareSide&, const CompareSide&) = default;
};
std::optional<CompareSide> compare_side_record(const VfsEntry* entry);
// Every non-directory entry of a listing, in listing order.
std::vector<CompareSide> collect_file_entries(const std::vector<VfsEntry>& entries);

// Marked paths (location joined with the name) in listing order;
// `files_only` leaves directories out.
std::vector<std::string> marked_paths(const Tab& tab, bool files_only);
// What a command, a drag of rows and the drag indicator act on: with marks,
// the marked entries of the whole listing in listing order (hidden and
// filtered ones included, a marked name without an entry gives nothing);
// without marks, the cursor entry; else nothing.
std::vector<std::string> marked_or_cursor(const Tab& tab);
// Names of the directories shown, in display order.
std::vector<std::string> shown_dir_names(const Tab& tab);
// Directory names whose lower-cased form begins with `typed_lower`.
std::vector<std::string> dir_completions(const std::vector<VfsEntry>& entries, const std::string& typed_lower);
// The folder under the cursor; nothing on "..", on a file or without entry.
std::optional<std::string> cursor_dir_path(const Tab& tab);

// The trimmed lines of a text that name an existing local path, in order.
std::vector<std::string> existing_path_lines(std::string_view text,
                                             const std::function<bool(const std::string&)>& exists);

struct PackerChoice {
    std::string id;
    std::string name;
    std::string extension;
    std::vector<std::string> compression_levels;
    bool supports_password = false;
    bool supports_chunking = false;
    bool supports_encrypt_names = false;
    friend bool operator==(const PackerChoice&, const PackerChoice&) = default;
};
// Enabled packer plugins that can create archives, in manifest order.
std::vector<PackerChoice> packer_choices(const std::vector<plugin_host::PluginManifest>& manifests,
                                         const std::vector<std::string>& disabled_plugins);
// Manifests whose id is not in `ids`, in order.
std::vector<plugin_host::PluginManifest> manifests_not_in(const std::vector<plugin_host::PluginManifest>& manifests,
                                                          const std::vector<std::string>& ids);
// Ids of the manifests that live in `folder` (compared as paths).
std::vector<std::string> manifest_ids_in(const std::vector<plugin_host::PluginManifest>& manifests,
                                         const std::string& folder);

struct SyncRow {
    std::string name;
    std::uint8_t direction = 2;  // 0 left to right, 1 right to left, 2 nothing
};
struct SyncCopyPair {
    std::string source;
    std::string destination;
    bool left_to_right = true;
    friend bool operator==(const SyncCopyPair&, const SyncCopyPair&) = default;
};
std::vector<SyncCopyPair> sync_copy_pairs(const std::vector<SyncRow>& rows, const std::string& left,
                                          const std::string& right);

class App;
// The sides, in the given order, whose active tab shows a local folder that
// is no longer a directory (links followed); archives and shares never count.
std::vector<std::uint8_t> vanished_local_sides(const App& app, const std::vector<std::uint8_t>& sides,
                                               const std::function<bool(const std::string&)>& is_dir);

// The offset that shows `row` in a list; nothing when it is fully visible.
std::optional<float> scroll_row_into_view(std::uint64_t row, float row_height, float offset, float viewport_height);

}  // namespace zorvik::app
