#include "app/viewer_launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/temp_manifest.hpp"
#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/temp_dir.hpp"

namespace zorvik::app {

std::string viewer_theme_arg(const config::Config& config) {
    if (config.theme == "custom") return config.custom_base == "light" ? "light" : "dark";
    return config.theme;
}

std::vector<std::string> viewer_direct_args(const std::string& path, const std::optional<std::string>& renderer,
                                            const std::string& theme) {
    std::vector<std::string> a{path};
    if (renderer) {
        a.push_back("--plugin");
        a.push_back(*renderer);
    }
    a.push_back("--theme");
    a.push_back(theme);
    return a;
}

std::vector<std::string> viewer_manifest_args(const std::string& manifest, const std::string& theme) {
    return {"--manifest", manifest, "--theme", theme};
}

namespace {

void remove_staging(std::optional<std::string>& staging) {
    if (!staging) return;
    const std::string dir = std::exchange(staging, std::nullopt).value();
    if (int err = base::remove_tree(dir); err != 0)
        log::warn("zorvik::viewer", "failed to clean viewer staging dir",
                  {{"error", base::os_error_text(err)}, {"dir", base::display_lossy(dir)}});
}

}  // namespace

bool viewer_process_alive(ViewerProcess& viewer) {
    if (viewer.child.running() && !viewer.child.try_wait()) return true;
    remove_staging(viewer.staging);
    return false;
}

void reap_viewers(std::vector<ViewerProcess>& viewers) {
    std::erase_if(viewers, [](ViewerProcess& v) { return !viewer_process_alive(v); });
}

void kill_viewers(std::vector<ViewerProcess>& viewers) {
    for (auto& v : viewers) {
        if (v.child.running()) v.child.kill_and_wait();
        if (v.staging) (void)base::remove_tree(*v.staging);
        v.staging.reset();
    }
    viewers.clear();
}

std::expected<ViewerManifest, std::string> prepare_viewer_manifest(vfs::Vfs& vfs, const std::string& path) {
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
    m["password"] = spawn->password ? nlohmann::ordered_json(*spawn->password) : nlohmann::ordered_json(nullptr);
    auto written = util::write_temp_manifest("zorvik-viewer-", m);
    if (!written) return std::unexpected(written.error());
    log::debug(
        "zorvik::app::viewer", "prepared manifest for viewer",
        {{"orig", base::display_lossy(path)}, {"manifest", written->manifest}, {"size", std::to_string(entry->size)}});
    return ViewerManifest{path, written->manifest, written->folder};
}

std::expected<StagedFile, std::string> stage_for_viewer(
    vfs::Vfs& vfs, const std::string& path,
    const std::function<std::string(std::string_view, std::string_view)>& mime_of) {
    auto bytes = vfs.read(path, kStageCap);
    if (!bytes) return std::unexpected(bytes.error().text());
    if (bytes->size() > kStageCap)
        return std::unexpected(fmt::format("{}: plugin returned {} bytes, more than the requested cap of {}",
                                           base::display_lossy(path), bytes->size(), kStageCap));
    std::string name = base::path_file_name(path).value_or(std::string());
    if (name.empty()) name = "file";
    const std::string mime = mime_of ? mime_of(*bytes, name) : std::string("application/octet-stream");
    auto dir = base::TempDir::create("zorvik-viewer-");
    if (!dir) return std::unexpected(base::os_error_text(dir.error()));
    const std::string staged = base::path_join(dir->path(), name);
    // Private like the folder: the copy may hold what only its owner may read.
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(base::last_os_error_text());
    auto w = base::write_all(fd, *bytes);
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
    return StagedFile{path, staged, dir->release(), mime};
}

std::optional<std::vector<std::string>> split_command(std::string_view s) {
    std::vector<std::string> words;
    std::string cur;
    bool in_word = false;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const char c = s[i];
        if (!in_word) {
            if (c == ' ' || c == '\t' || c == '\n') {
                ++i;
                continue;
            }
            if (c == '#') {
                while (i < n && s[i] != '\n') ++i;
                continue;
            }
            in_word = true;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            words.push_back(std::move(cur));
            cur.clear();
            in_word = false;
            ++i;
        } else if (c == '\'') {
            const std::size_t end = s.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            cur.append(s.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (c == '"') {
            ++i;
            for (;;) {
                if (i >= n) return std::nullopt;
                const char d = s[i];
                if (d == '"') {
                    ++i;
                    break;
                }
                if (d == '\\') {
                    if (i + 1 >= n) return std::nullopt;
                    const char e = s[i + 1];
                    if (e == '"' || e == '$' || e == '`' || e == '\\') {
                        cur += e;
                        i += 2;
                    } else if (e == '\n') {
                        i += 2;
                    } else {
                        cur += '\\';
                        ++i;
                    }
                    continue;
                }
                cur += d;
                ++i;
            }
        } else if (c == '\\') {
            if (i + 1 >= n) {
                cur += '\\';
                ++i;
            } else if (s[i + 1] == '\n') {
                i += 2;
            } else {
                cur += s[i + 1];
                i += 2;
            }
        } else {
            cur += c;
            ++i;
        }
    }
    if (in_word) words.push_back(std::move(cur));
    return words;
}

}  // namespace zorvik::app
