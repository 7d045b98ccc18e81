// Plugin manifests: the TOML file beside every plugin program that says what
// the plugin is, how to start it and what it handles, and their discovery in
// the user plugin folder and the shipped plugin folder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::plugin_host {

enum class PluginKind : std::uint8_t { Vfs, Viewer, Packer };
enum class FieldKind : std::uint8_t { Text, Number, Secret };

struct PackerSpec {
    std::vector<std::string> extensions;
    std::vector<std::string> mime;
    bool can_pack = false;
    std::vector<std::string> compression_levels;
    bool supports_password = false;
    bool supports_chunking = false;
    bool supports_encrypt_names = false;
    std::optional<std::string> icon;  // exactly one character (UTF-8)
    friend bool operator==(const PackerSpec&, const PackerSpec&) = default;
};

struct ContentSpec {
    std::vector<std::string> extensions;
    std::vector<std::string> mime;
    friend bool operator==(const ContentSpec&, const ContentSpec&) = default;
};

struct FieldSpec {
    std::string key;
    std::string label;
    FieldKind kind = FieldKind::Text;
    std::string default_value;  // the manifest key `default`
    bool required = false;
    friend bool operator==(const FieldSpec&, const FieldSpec&) = default;
};

struct ConnectionSpec {
    std::vector<FieldSpec> fields;  // in command-line order
    friend bool operator==(const ConnectionSpec&, const ConnectionSpec&) = default;
};

struct PluginManifest {
    std::string id;
    std::string name;
    std::optional<std::string> version;
    PluginKind kind = PluginKind::Packer;
    std::string exe;
    std::optional<ConnectionSpec> connection;
    std::optional<ContentSpec> viewer;
    std::optional<PackerSpec> packer;
    // The folder that holds the manifest file (not read from the file).
    std::string manifest_dir;
    friend bool operator==(const PluginManifest&, const PluginManifest&) = default;
};

// The reader's error: its message with the position it refers to.
struct ManifestError {
    std::string message;
};

// Reads one manifest text. `manifest_dir` stays empty.
std::expected<PluginManifest, ManifestError> parse_plugin_manifest(std::string_view text);

// The one file name discovery never reads: a build tool's own TOML file that
// may lie beside a manifest in a plugin's source folder.
inline constexpr std::string_view kExcludedBuildManifestName = "Cargo.toml";

// Every manifest of the user plugin folder (when given), then of the folder
// "plugins" inside `base_dir`, walked down to four levels; the first manifest
// of each id wins. Never fails: problems are logged and the file left out.
std::vector<PluginManifest> load_plugin_manifests(const std::string& base_dir,
                                                  const std::optional<std::string>& user_plugin_dir);

}  // namespace zorvik::plugin_host
