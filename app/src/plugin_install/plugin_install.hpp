// Installing a plugin program that did not ship with the application: the
// digest of the chosen file, and the install itself, which copies exactly
// the approved bytes into a folder of its own under the user plugin folder,
// runs the program once so that it writes its manifest, and reads that back.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/plugin_host/manifest.hpp"

namespace zorvik::plugin_install {

// The digest text of a file that could not be read.
inline constexpr std::string_view kHashError = "error computing hash";
// How long the program may take to write its manifest.
inline constexpr std::chrono::milliseconds kManifestTimeout{6000};

struct PickedPluginFile {
    std::string path;
    std::uint64_t size = 0;  // 0 when the metadata cannot be read
    std::string sha256;      // 64 lower-case hex digits, or kHashError
};

// Size and SHA-256 of the file at `path`.
PickedPluginFile digest_file(const std::string& path);

// A digest text that names a SHA-256 (64 lower-case hex digits).
bool is_sha256_text(std::string_view text);

// Where a chosen program is installed: <plugins_dir>/<stem>/<file name>,
// the stem being the file name up to its last dot (the whole name when it
// has none or starts with its only dot). Without a plugin folder the file
// name alone; a source without a file name is used whole.
std::string install_target(const std::optional<std::string>& plugins_dir, const std::string& source);

struct InstallRequest {
    std::string source;
    std::string target;
    // The digest the user approved; the bytes installed must have it.
    std::string approved_sha256;
    // The program's folder, whose "plugins" subfolder holds the shipped plugins.
    std::string base_dir;
    std::optional<std::string> user_plugin_dir;
    std::chrono::milliseconds timeout = kManifestTimeout;
};

using InstallResult = std::expected<std::vector<plugin_host::PluginManifest>, std::string>;

// Deletes an installed plugin's folder: its manifests and its regular files
// (failures are logged), then the folder when that leaves it empty.
void remove_plugin_files(const std::string& folder);

// Blocks until the install has succeeded or failed; a failure leaves
// nothing of what it created behind.
InstallResult install_plugin(const InstallRequest& request);

}  // namespace zorvik::plugin_install
