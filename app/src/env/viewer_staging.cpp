/*
 * Turns a file of a plugin file system into something on the local disk that the viewer can open.
 * One way writes a JSON manifest naming the plugin program, its arguments and the path inside the
 * file system, so no file content is copied; the other reads the bytes and writes them to a
 * temporary folder. Both report a failure as text.
 */
#include "env/viewer_staging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/temp_manifest.hpp"
#include "vfs/mime.hpp"
#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/temp_dir.hpp"

namespace zorvik::env {

namespace {
// The most of a file the viewer gets as a staged copy.
constexpr std::uint64_t kStageCap = 33554432;
}  // namespace

// The stat comes first, so a missing file is reported before anything is written, and it supplies
// the size. A file system without spawn information is refused, because the manifest has to name a
// plugin to start.
std::expected<app::ViewerManifest, std::string> prepare_viewer_manifest(vfs::Vfs& vfs, const std::string& path) {
    auto entry = vfs.stat(path);
    if (!entry) return std::unexpected(entry.error().text());
    std::string name = base::path_file_name(path).value_or(std::string());
    if (name.empty()) name = "file";
    auto spawn = vfs.plugin_spawn_info();
    if (!spawn) return std::unexpected(std::string("VFS has no plugin spawn info (not a RemoteVfs?)"));
    nlohmann::ordered_json m;
    m["kind"] = "plugin_chunk";
    m["vfs_path"] = base::display_lossy(path);
    m["display_name"] = base::display_lossy(name);
    m["size"] = entry->size;
    m["plugin_exe"] = base::display_lossy(spawn->exe);
    m["plugin_args"] = nlohmann::ordered_json::array();
    for (const auto& a : spawn->args) m["plugin_args"].push_back(base::display_lossy(a));
    // The key is present in either case, with JSON null standing for no password.
    m["password"] = spawn->password ? nlohmann::ordered_json(*spawn->password) : nlohmann::ordered_json(nullptr);
    auto written = util::write_temp_manifest("zorvik-viewer-", m);
    if (!written) return std::unexpected(written.error());
    log::debug(
        "zorvik::app::viewer", "prepared manifest for viewer",
        {{"orig", base::display_lossy(path)}, {"manifest", written->manifest}, {"size", std::to_string(entry->size)}});
    return app::ViewerManifest{path, written->manifest, written->folder};
}

std::expected<app::StagedFile, std::string> stage_for_viewer(vfs::Vfs& vfs, const std::string& path) {
    auto bytes = vfs.read(path, kStageCap);
    if (!bytes) return std::unexpected(bytes.error().text());
    // The cap passed to read is only a request to the plugin, so the reply is measured again.
    // Exactly 33554432 bytes pass, one more is an error.
    if (bytes->size() > kStageCap)
        return std::unexpected(fmt::format("{}: plugin returned {} bytes, more than the requested cap of {}",
                                           base::display_lossy(path), bytes->size(), kStageCap));
    std::string name = base::path_file_name(path).value_or(std::string());
    // The name becomes a real file name below, so a path without a last component needs a
    // substitute.
    if (name.empty()) name = "file";
    const std::string mime = vfs::sniff_mime_bytes(*bytes, name);
    auto dir = base::TempDir::create("zorvik-viewer-");
    if (!dir) return std::unexpected(base::os_error_text(dir.error()));
    const std::string staged = base::path_join(dir->path(), name);
    // Private like the folder: the copy may hold what only its owner may read.
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(base::last_os_error_text());
    auto w = base::write_all(fd, *bytes);
    // Closed before the write result is looked at, so a failed write does not leak the descriptor.
    // The result of close counts as well, since some file systems report a write error only then.
    const int rc = ::close(fd);
    if (!w) return std::unexpected(base::os_error_text(w.error()));
    if (rc != 0) return std::unexpected(base::last_os_error_text());
    if (!base::is_valid_utf8(staged))
        return std::unexpected(fmt::format("non-UTF-8 staged path: {}", base::display_lossy(staged)));
    log::debug("zorvik::app::viewer", "staged for viewer",
               {{"orig", base::display_lossy(path)},
                {"staged", staged},
                {"bytes", std::to_string(bytes->size())},
                {"mime", mime}});
    // release() is called after the last failure return, so the folder is handed over only
    // together with a complete copy.
    return app::StagedFile{path, staged, dir->release(), mime};
}

}  // namespace zorvik::env
