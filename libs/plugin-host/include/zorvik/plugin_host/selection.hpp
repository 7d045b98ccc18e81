// Choosing a plugin: matching a file's name and MIME type against the
// manifests' lists, the selection rule of the viewer launch and the archive
// opener, and finding the program a manifest names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/plugin_host/manifest.hpp"

namespace zorvik::plugin_host {

// The name matches an entry when it equals it or ends in "." and the entry
// (leading dots of the entry ignored, ASCII case ignored).
bool extension_matches_any(const std::vector<std::string>& extensions, std::string_view file_name);

// "type/*" matches every subtype of type; anything else the whole text (ASCII
// case ignored).
bool mime_matches(std::string_view pattern, std::string_view mime);
bool mime_matches_any(const std::vector<std::string>& patterns, std::string_view mime);

// An absolute exe as it is; else beside the manifest when a regular file is
// there; else inside `fallback_dir`.
std::string resolve_plugin_exe(const PluginManifest& manifest, const std::string& fallback_dir);

bool plugin_disabled(const PluginManifest& manifest, const std::vector<std::string>& disabled_plugins);

// The manifest chosen for a file of `kind` (Viewer or Packer): the first
// eligible one whose extensions match decides the first pass (taken when the
// MIME type is "application/octet-stream" or its mime list matches), then
// the first eligible one whose mime list matches. Nothing when none fits.
const PluginManifest* select_plugin_for_file(const std::vector<PluginManifest>& manifests, PluginKind kind,
                                             std::string_view file_name, std::string_view mime,
                                             const std::vector<std::string>& disabled_plugins);

// The first manifest of `kind` whose id equals `id`, disabled or not.
const PluginManifest* find_plugin_by_id(const std::vector<PluginManifest>& manifests, PluginKind kind,
                                        std::string_view id);

// Every "vfs" manifest with a [connection] section, disabled ones included.
std::vector<const PluginManifest*> connectable_vfs_plugins(const std::vector<PluginManifest>& manifests);

// Every enabled "packer" manifest with a [packer] section that sets can_pack.
std::vector<const PluginManifest*> pack_capable_packers(const std::vector<PluginManifest>& manifests,
                                                        const std::vector<std::string>& disabled_plugins);

}  // namespace zorvik::plugin_host
