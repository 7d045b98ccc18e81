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
#include "multirename/rename_batch.hpp"
#include "multirename/rename_plan.hpp"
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

// (folder/old, folder/new) for each multi-rename row that changes and does
// not clash.
std::vector<multirename::RenamePair> changed_rows_paths(const std::vector<multirename::RenameRow>& rows,
                                                        const std::string& folder);

// Marked paths (location joined with the name) in listing order;
// `files_only` leaves directories out.
std::vector<std::string> marked_paths(const Tab& tab, bool files_only);
// What a command, a drag of rows and the drag indicator act on: with marks,
// the marked entries of the whole listing in listing order (hidden and
// filtered ones included, a marked name without an entry gives nothing);
// without marks, the cursor entry; else nothing.
std::vector<std::string> marked_or_cursor(const Tab& tab);
// Directory names whose lower-cased form begins with the lower-cased `typed`,
// in the order of their lower-cased forms.
std::vector<std::string> dir_completions(const std::vector<VfsEntry>& entries, const std::string& typed);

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

class App;
// The sides, in the given order, whose active tab shows a local folder that
// is no longer a directory (links followed); archives and shares never count.
std::vector<std::uint8_t> vanished_local_sides(const App& app, const std::vector<std::uint8_t>& sides,
                                               const std::function<bool(const std::string&)>& is_dir);

}  // namespace zorvik::app
