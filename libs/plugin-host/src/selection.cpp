/*
 * Decides which plugin manifest handles a file, by extension and MIME type, and where its program
 * lies. select_plugin_for_file() uses the matching helpers in two passes, extension first and MIME
 * type alone second. The functions that return manifests give pointers into the caller's vector,
 * so that vector must stay alive and unchanged while they are used. Where several manifests fit,
 * their order in the vector decides.
 */
#include "zorvik/plugin_host/selection.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "zorvik/base/path.hpp"

namespace zorvik::plugin_host {

namespace {

// Changes only A to Z, whatever the locale, so the bytes of non-ASCII UTF-8 characters stay as
// they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// A viewer's lists are returned in place, while a packer's are copied into scratch. The result is
// therefore valid only until the next call with the same scratch. Null means another kind or a
// manifest without that section.
const ContentSpec* lists_of(const PluginManifest& m, PluginKind kind, ContentSpec& scratch) {
    if (m.kind != kind) return nullptr;
    if (kind == PluginKind::Viewer) return m.viewer ? &*m.viewer : nullptr;
    if (kind == PluginKind::Packer) {
        if (!m.packer) return nullptr;
        scratch.extensions = m.packer->extensions;
        scratch.mime = m.packer->mime;
        return &scratch;
    }
    return nullptr;
}

}  // namespace

// An entry may be written with or without leading dots and may contain dots itself. It matches a
// file whose whole name equals it, such as "Makefile", or a name that ends in a dot and the entry.
// An entry that is empty or only dots matches names ending in a dot.
bool extension_matches_any(const std::vector<std::string>& extensions, std::string_view file_name) {
    const std::string name = ascii_lower(file_name);
    for (const std::string& entry : extensions) {
        std::string_view e = entry;
        while (!e.empty() && e.front() == '.') e.remove_prefix(1);
        const std::string ext = ascii_lower(e);
        if (name == ext) return true;
        // The size test keeps the index from wrapping. For "a.tar.gz" and "tar.gz" it is 8 - 6 - 1
        // = 1, the dot; "foogz" does not match "gz", as 'o' stands there.
        if (name.size() > ext.size() && name.ends_with(ext) && name[name.size() - ext.size() - 1] == '.')
            return true;
    }
    return false;
}

bool mime_matches(std::string_view pattern, std::string_view mime) {
    if (pattern.ends_with("/*")) {
        std::string_view type = pattern.substr(0, pattern.size() - 2);
        std::string_view mime_type = mime.substr(0, mime.find('/'));
        return ascii_iequal(type, mime_type);
    }
    return ascii_iequal(pattern, mime);
}

bool mime_matches_any(const std::vector<std::string>& patterns, std::string_view mime) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return mime_matches(p, mime); });
}

// An absolute path is used as it stands. A relative one is taken beside the manifest if a regular
// file is there, and otherwise from the fallback directory, where its existence is not checked.
std::string resolve_plugin_exe(const PluginManifest& manifest, const std::string& fallback_dir) {
    if (manifest.exe.starts_with('/')) return manifest.exe;
    std::string beside = base::path_join(manifest.manifest_dir, manifest.exe);
    struct stat st;
    if (!manifest.manifest_dir.empty() && ::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return beside;
    return base::path_join(fallback_dir, manifest.exe);
}

bool plugin_disabled(const PluginManifest& manifest, const std::vector<std::string>& disabled_plugins) {
    return std::find(disabled_plugins.begin(), disabled_plugins.end(), manifest.id) != disabled_plugins.end();
}

const PluginManifest* select_plugin_for_file(const std::vector<PluginManifest>& manifests, PluginKind kind,
                                             std::string_view file_name, std::string_view mime,
                                             const std::vector<std::string>& disabled_plugins) {
    ContentSpec scratch;
    for (const PluginManifest& m : manifests) {
        if (plugin_disabled(m, disabled_plugins)) continue;
        const ContentSpec* lists = lists_of(m, kind, scratch);
        if (!lists || !extension_matches_any(lists->extensions, file_name)) continue;
        // The generic type says nothing about the content, so the extension alone is enough here.
        if (mime == "application/octet-stream" || mime_matches_any(lists->mime, mime)) return &m;
        // Only the first extension match counts. If a.zip has the type application/pdf and the
        // first zip plugin does not list that type, later zip plugins are not tried by extension;
        // the second pass looks for one that lists the PDF type.
        break;
    }
    for (const PluginManifest& m : manifests) {
        if (plugin_disabled(m, disabled_plugins)) continue;
        const ContentSpec* lists = lists_of(m, kind, scratch);
        if (lists && mime_matches_any(lists->mime, mime)) return &m;
    }
    return nullptr;
}

// Disabled plugins are found too, and the first of several manifests with the same kind and id
// wins.
const PluginManifest* find_plugin_by_id(const std::vector<PluginManifest>& manifests, PluginKind kind,
                                        std::string_view id) {
    for (const PluginManifest& m : manifests)
        if (m.kind == kind && m.id == id) return &m;
    return nullptr;
}

std::vector<const PluginManifest*> connectable_vfs_plugins(const std::vector<PluginManifest>& manifests) {
    std::vector<const PluginManifest*> out;
    for (const PluginManifest& m : manifests)
        if (m.kind == PluginKind::Vfs && m.connection) out.push_back(&m);
    return out;
}

std::vector<const PluginManifest*> pack_capable_packers(const std::vector<PluginManifest>& manifests,
                                                        const std::vector<std::string>& disabled_plugins) {
    std::vector<const PluginManifest*> out;
    for (const PluginManifest& m : manifests)
        if (m.kind == PluginKind::Packer && m.packer && m.packer->can_pack && !plugin_disabled(m, disabled_plugins))
            out.push_back(&m);
    return out;
}

}  // namespace zorvik::plugin_host
