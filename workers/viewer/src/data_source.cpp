#include "data_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/plugin_host/remote_vfs.hpp"

namespace zorvik::viewer {

namespace {

using nlohmann::json;

std::expected<std::string, std::string> field_string(const json& o, const char* key, bool required) {
    auto it = o.find(key);
    if (it == o.end()) {
        if (required) return std::unexpected(fmt::format("missing field `{}`", key));
        return std::string();
    }
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", it->type_name()));
    return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> field_optional(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", it->type_name()));
    return std::optional<std::string>(it->get<std::string>());
}

std::expected<SourceKind, std::string> parse_kind(const json& v) {
    std::string name;
    if (v.is_string()) {
        name = v.get<std::string>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        name = v.begin().key();
    } else {
        return std::unexpected(std::string("expected value"));
    }
    if (name == "local_mmap") return SourceKind::LocalMmap;
    if (name == "plugin_chunk") return SourceKind::PluginChunk;
    return std::unexpected(fmt::format("unknown variant `{}`, expected `local_mmap` or `plugin_chunk`", name));
}

// The manifest and its folder belong to us and nobody else may write them:
// anyone who could would choose what the viewer starts.
std::optional<std::string> check_private(const struct stat& st, const char* what) {
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return fmt::format("{} is not owned by the user or is writable by others", what);
    return std::nullopt;
}

std::expected<std::string, std::string> read_manifest(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(base::last_os_error_text());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(base::os_error_text(err));
    }
    if (auto bad = check_private(st, "the manifest")) {
        ::close(fd);
        return std::unexpected(*bad);
    }
    struct stat dst {};
    std::string dir = base::path_parent(path);
    if (dir.empty()) dir = ".";
    if (::stat(dir.c_str(), &dst) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(base::os_error_text(err));
    }
    if (auto bad = check_private(dst, "the manifest's folder")) {
        ::close(fd);
        return std::unexpected(*bad);
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(base::os_error_text(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string canonical_or_empty(const std::string& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    return ec ? std::string() : c.string();
}

bool in_known_folder(const std::string& exe, const std::vector<std::string>& dirs) {
    const std::string real = canonical_or_empty(exe);
    if (real.empty()) return false;
    for (const auto& d : dirs) {
        const std::string rd = canonical_or_empty(d);
        if (!rd.empty() && base::path_within(real, rd) && real != rd) return true;
    }
    return false;
}

std::string plugin_label(const std::optional<std::string>& exe) {
    if (!exe) return "via plugin (streaming)";
    auto name = base::path_file_name(*exe);
    if (!name || name->empty()) return "via plugin (streaming)";
    return fmt::format("via {} (streaming)", base::display_lossy(*name));
}

}  // namespace

std::expected<AccessManifest, std::string> parse_access_manifest(const std::string& text) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!doc.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct AccessManifest", doc.type_name()));
    AccessManifest m;
    auto kind = doc.find("kind");
    if (kind == doc.end()) return std::unexpected(std::string("missing field `kind`"));
    auto k = parse_kind(*kind);
    if (!k) return std::unexpected(k.error());
    m.kind = *k;
    auto vfs_path = field_string(doc, "vfs_path", true);
    if (!vfs_path) return std::unexpected(vfs_path.error());
    m.vfs_path = *vfs_path;
    auto name = field_string(doc, "display_name", true);
    if (!name) return std::unexpected(name.error());
    m.display_name = *name;
    auto size = doc.find("size");
    if (size == doc.end()) return std::unexpected(std::string("missing field `size`"));
    if (!size->is_number_unsigned())
        return std::unexpected(fmt::format("invalid type: {}, expected u64", size->type_name()));
    m.size = size->get<std::uint64_t>();
    auto exe = field_optional(doc, "plugin_exe");
    if (!exe) return std::unexpected(exe.error());
    m.plugin_exe = *exe;
    if (auto args = doc.find("plugin_args"); args != doc.end()) {
        if (!args->is_array())
            return std::unexpected(fmt::format("invalid type: {}, expected a sequence", args->type_name()));
        for (const auto& a : *args) {
            if (!a.is_string())
                return std::unexpected(fmt::format("invalid type: {}, expected a string", a.type_name()));
            m.plugin_args.push_back(a.get<std::string>());
        }
    }
    auto pw = field_optional(doc, "password");
    if (!pw) return std::unexpected(pw.error());
    m.password = *pw;
    auto renderer = field_optional(doc, "renderer_plugin_exe");
    if (!renderer) return std::unexpected(renderer.error());
    m.renderer_plugin_exe = *renderer;
    return m;
}

std::vector<std::string> known_plugin_dirs() {
    std::vector<std::string> dirs;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) dirs.push_back((self.parent_path() / "plugins").string());
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/')
        dirs.push_back(std::string(x) + "/zorvik/plugins");
    else if (const char* h = std::getenv("HOME"); h && h[0] == '/')
        dirs.push_back(std::string(h) + "/.config/zorvik/plugins");
    return dirs;
}

LoadResult load_source(const std::string& manifest_path, const LoadOptions& options) {
    auto text = read_manifest(manifest_path);
    if (!text) return fmt::format("read manifest: {}", text.error());
    ::unlink(manifest_path.c_str());
    auto parsed = parse_access_manifest(*text);
    if (!parsed) return fmt::format("parse manifest: {}", parsed.error());
    const AccessManifest& m = *parsed;
    auto out = std::make_shared<LoadedSource>();
    out->title = m.display_name;
    // Only programs of the plugin folders are started as renderers.
    if (m.renderer_plugin_exe) {
        if (!in_known_folder(*m.renderer_plugin_exe, options.plugin_dirs))
            return fmt::format("renderer plugin is not in a known plugin folder: {}",
                               base::display_lossy(*m.renderer_plugin_exe));
        out->renderer = m.renderer_plugin_exe;
    }

    if (m.kind == SourceKind::LocalMmap) {
        auto bytes = map_file(m.vfs_path);
        if (!bytes) return fmt::format("map source: {}", bytes.error());
        out->label = "local";
        out->bytes = *bytes;
        return std::shared_ptr<const LoadedSource>(out);
    }

    out->label = plugin_label(m.plugin_exe);
    const std::string exe = m.plugin_exe.value_or(std::string());
    if (!in_known_folder(exe, options.plugin_dirs))
        return fmt::format("open plugin source: vfs: plugin program is not in a known plugin folder: {}",
                           base::display_lossy(exe));
    auto host = plugin_host::PluginHost::create(options.spawn_timeout);
    auto process = host->add_process(exe, m.plugin_args);
    auto vfs = std::make_shared<plugin_host::RemoteVfs>(process, std::string(), false);
    if (m.password) {
        auto un = vfs->unlock(*m.password);
        if (!un) return fmt::format("open plugin source: vfs: {}", un.error().text());
    }

    std::string dir = base::path_parent(manifest_path);
    if (manifest_path.empty() || manifest_path == "/") return std::string("manifest has no parent dir");
    if (dir.empty()) dir = ".";
    const std::string copy = base::path_join(dir, kCopyName);
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fmt::format("stream plugin source: io: {}", base::last_os_error_text());
    std::uint64_t offset = 0;
    while (offset < m.size) {
        const std::uint64_t n = std::min(m.size - offset, kCopyChunk);
        auto chunk = vfs->read_range(m.vfs_path, offset, n);
        if (!chunk) {
            ::close(fd);
            return fmt::format("stream plugin source: vfs: {}", chunk.error().text());
        }
        if (chunk->empty()) break;
        if (auto w = base::write_all(fd, *chunk); !w) {
            ::close(fd);
            return fmt::format("stream plugin source: io: {}", base::os_error_text(w.error()));
        }
        offset += chunk->size();
    }
    ::close(fd);
    vfs.reset();
    process.reset();
    host.reset();
    auto bytes = map_file(copy);
    // The map keeps the bytes: the copy itself need not outlive this load.
    ::unlink(copy.c_str());
    if (!bytes) return fmt::format("map temp: {}", bytes.error());
    out->bytes = *bytes;
    return std::shared_ptr<const LoadedSource>(out);
}

}  // namespace zorvik::viewer
