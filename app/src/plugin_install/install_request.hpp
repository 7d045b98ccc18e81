// What the window's state knows of installing a plugin program: the chosen
// file's digest and size, where it is installed, the request and its
// outcome. No I/O here: the digest, the install and the removal are in
// plugin_install.hpp, which the composition root hands to the window.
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

}  // namespace zorvik::plugin_install
