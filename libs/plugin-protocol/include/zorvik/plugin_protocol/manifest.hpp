// Plugin manifests: writing a plugin's manifests next to its executable. Each
// plugin program carries its own texts (plugin_manifests.hpp, made by the build).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zorvik::plugin_protocol {

// Writes `text` to "<stem>.toml" beside the running executable, prints
// "wrote {}" on standard error and exits with 0; on failure prints
// "error writing manifest: {}" and exits with 1.
[[noreturn]] void write_manifest(std::string_view text);

struct ManifestFile {
    std::string_view file_name;  // "tar-gz.toml"
    std::string_view text;
};

// A plugin program's manifests: one is written as write_manifest does; several
// go under their own file names beside the executable, "wrote {}" for each,
// "error writing {}: {}" and status 1 at the first failure.
[[noreturn]] void write_manifests(std::span<const ManifestFile> files);

// The steps of write_manifest without the exit, for an executable path:
// the path written, or the error text.
std::expected<std::string, std::string> write_manifest_beside(const std::string& exe_path, std::string_view text);

// Creates or truncates `path` (mode 0666 before the umask) and writes `text`
// whole; the error is the OS error text.
std::expected<void, std::string> write_text_file(const std::string& path, std::string_view text);

// The target of /proc/self/exe; the error is the OS error text.
std::expected<std::string, std::string> current_exe_path();

}  // namespace zorvik::plugin_protocol
