// Where the bytes of the manifest form come from: the AccessManifest that the
// main program wrote, a local file mapped, or a file of an archive or network
// share copied through its file-system plugin in 4 MiB pieces into a private
// copy that is mapped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "source.hpp"

namespace zorvik::viewer {

enum class SourceKind : std::uint8_t { LocalMmap, PluginChunk };

struct AccessManifest {
    SourceKind kind = SourceKind::LocalMmap;
    std::string vfs_path;
    std::string display_name;
    std::uint64_t size = 0;
    std::optional<std::string> plugin_exe;
    std::vector<std::string> plugin_args;
    std::optional<std::string> password;
    std::optional<std::string> renderer_plugin_exe;
};

// Parses the manifest's JSON text; the error reads like "missing field `size`".
std::expected<AccessManifest, std::string> parse_access_manifest(const std::string& text);

struct LoadedSource {
    std::string title;
    std::string label;
    std::optional<std::string> renderer;
    Bytes bytes;
};

using LoadResult = std::variant<std::shared_ptr<const LoadedSource>, std::string>;

struct LoadOptions {
    // Folders whose programs may be started as file-system plugins.
    std::vector<std::string> plugin_dirs;
    std::chrono::milliseconds spawn_timeout{8000};
};

// The folders of plugin programs next to the viewer and in the user's
// configuration folder.
std::vector<std::string> known_plugin_dirs();

// Name of the plugin copy beside the manifest.
inline constexpr const char* kCopyName = "viewer-data.bin";
// Largest piece asked of a plugin at once.
inline constexpr std::uint64_t kCopyChunk = 4u << 20;

// The whole load of the manifest form. Blocking (run on the pool). The
// manifest is removed once read; it must be the user's own and writable by
// nobody else, as must its folder.
LoadResult load_source(const std::string& manifest_path, const LoadOptions& options);

}  // namespace zorvik::viewer
