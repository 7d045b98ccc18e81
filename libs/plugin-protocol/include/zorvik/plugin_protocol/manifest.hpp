// Plugin manifests: writing a plugin's manifest next to its executable, and
// the manifest texts of the plugin programs that ship with the system.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorvik::plugin_protocol {

// Writes `text` to "<stem>.toml" beside the running executable, prints
// "wrote {}" on standard error and exits with 0; on failure prints
// "error writing manifest: {}" and exits with 1.
[[noreturn]] void write_manifest(std::string_view text);

// The tar plugin's variant: its six manifests under fixed names beside the
// executable, "wrote {}" for each; "error writing {}: {}" and status 1 at the
// first failure.
[[noreturn]] void write_tar_manifests();

// The steps of write_manifest without the exit, for an executable path:
// the path written, or the error text.
std::expected<std::string, std::string> write_manifest_beside(const std::string& exe_path, std::string_view text);

// Creates or truncates `path` (mode 0666 before the umask) and writes `text`
// whole; the error is the OS error text.
std::expected<void, std::string> write_text_file(const std::string& path, std::string_view text);

// The target of /proc/self/exe; the error is the OS error text.
std::expected<std::string, std::string> current_exe_path();

struct ManifestFile {
    std::string_view file_name;  // "tar-gz.toml"
    std::string_view text;
};

// The six tar manifests in the order they are written.
std::span<const ManifestFile> tar_manifests();

// The manifest text a shipped plugin program carries, by its program name
// ("zipvane", "sevenvane", "rarvane", "isovane", "ftpvane"); nothing for a
// name that is not one of them (the tar plugin has tar_manifests()).
std::optional<std::string_view> shipped_manifest(std::string_view exe_name);

}  // namespace zorvik::plugin_protocol
