// The App's viewer and editor arms: the view command's routes (local file,
// manifest for a range-readable plugin, staged copy), the viewer list, the
// edit command's MIME task and editor choice, and the editor start.
#include <filesystem>

#include "app/app.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/temp_dir.hpp"
#include "zorvik/plugin_host/selection.hpp"

namespace zorvik::app {

namespace {

std::string viewer_program(const std::string& program_dir) {
    return base::path_join(program_dir.empty() ? application_folder() : program_dir, "zorvik_viewer");
}

}  // namespace

std::optional<std::string> App::viewer_renderer(const std::string& name, const std::string& mime) const {
    const auto* m = plugin_host::select_plugin_for_file(manifests, plugin_host::PluginKind::Viewer, name, mime,
                                                        config.disabled_plugins);
    if (!m) return std::nullopt;
    return plugin_host::resolve_plugin_exe(*m, program_dir);
}

void App::spawn_viewer(std::vector<std::string> args, std::optional<std::string> staging, std::string_view failure) {
    reap_viewers(viewers);
    const std::string exe = viewer_program(program_dir);
    base::SpawnOptions o;
    o.argv = {exe};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // The pipe's write end stays with us: its end tells the viewer to go.
    o.stdin_mode = base::Stdio::Pipe;
    auto child = env.spawn ? env.spawn(o) : std::unexpected(ENOSYS);
    if (!child) {
        log::warn("zorvik::viewer", failure, {{"error", base::os_error_text(child.error())}, {"exe", exe}});
        if (staging) (void)base::remove_tree(*staging);
        return;
    }
    viewers.push_back(ViewerProcess{std::move(*child), std::move(staging)});
}

AppTask App::view_files(const std::vector<std::string>& paths) {
    const Tab& tab = active_tab();
    VfsPtr vfs = tab.vfs;
    if (!vfs) return AppTask::none();
    if (vfs->scheme() == "file") {
        // The content types pick the renderers; they are read on the pool.
        return AppTask::run([sniff = env.sniff_mime, paths]() -> Message {
            msg::ViewerMimes m;
            for (const auto& p : paths)
                m.files.emplace_back(p, sniff ? sniff(p) : std::string("application/octet-stream"));
            return m;
        });
    }
    const bool ranges = vfs->capabilities().can_read_range;
    std::vector<AppTask> tasks;
    for (const auto& p : paths) {
        if (ranges)
            tasks.push_back(AppTask::run([prepare = env.prepare_viewer_manifest, vfs, p]() -> Message {
                if (!prepare) return msg::ViewerManifestReady{std::unexpected(std::string("no viewer staging"))};
                return msg::ViewerManifestReady{prepare(*vfs, p)};
            }));
        else
            tasks.push_back(AppTask::run([stage = env.stage_for_viewer, vfs, p]() -> Message {
                if (!stage) return msg::ViewerFileStaged{std::unexpected(std::string("no viewer staging"))};
                return msg::ViewerFileStaged{stage(*vfs, p)};
            }));
    }
    return AppTask::batch(std::move(tasks));
}

AppTask App::on(msg::ViewerMimes& m) {
    const std::string theme = viewer_theme_arg(config);
    for (const auto& [path, mime] : m.files) {
        const std::string name = base::path_file_name(path).value_or(path);
        spawn_viewer(viewer_direct_args(path, viewer_renderer(name, mime), theme), std::nullopt,
                     "failed to spawn viewer");
    }
    return AppTask::none();
}

AppTask App::on(msg::ViewerManifestReady& m) {
    if (!m.result) {
        dialog = dialog::Alert{i18n::tr("alert-view-failed"),
                               i18n::tr_args("alert-view-manifest-body", {{"error", m.result.error()}})};
        return AppTask::none();
    }
    spawn_viewer(viewer_manifest_args(m.result->manifest, viewer_theme_arg(config)), m.result->folder,
                 "failed to spawn viewer (manifest path)");
    return AppTask::none();
}

AppTask App::on(msg::ViewerFileStaged& m) {
    if (!m.result) {
        dialog = dialog::Alert{i18n::tr("alert-view-failed"),
                               i18n::tr_args("alert-view-stage-body", {{"error", m.result.error()}})};
        return AppTask::none();
    }
    const std::string name = base::path_file_name(m.result->staged).value_or(m.result->staged);
    spawn_viewer(viewer_direct_args(m.result->staged, viewer_renderer(name, m.result->mime), viewer_theme_arg(config)),
                 m.result->folder, "failed to spawn viewer");
    return AppTask::none();
}

AppTask App::on(msg::EditWithMime& m) {
    if (const auto* e = config::find_editor_entry(config.editors, m.mime)) return launch_editor(e->command, m.path);
    dialog = dialog::EditorChoice{m.path, m.mime, {}};
    return AppTask::focus_input(std::string(kDialogInputId));
}

AppTask App::launch_editor(const std::string& command, const std::string& path) {
    auto words = split_command(command);
    // No editor set (an empty command, or a comment only): nothing to start.
    if (words && words->empty()) return AppTask::none();
    if (!words || words->front().empty()) {
        dialog = dialog::Alert{i18n::tr("alert-editor-launch-failed"),
                               i18n::tr_args("alert-editor-parse-body", {{"command", command}})};
        return AppTask::none();
    }
    base::SpawnOptions o;
    o.argv = std::move(*words);
    o.argv.push_back(path);
    o.stdin_mode = base::Stdio::Null;
    o.stdout_mode = base::Stdio::Null;
    o.stderr_mode = base::Stdio::Null;
    o.new_process_group = true;
    auto child = env.spawn ? env.spawn(o) : std::unexpected(ENOSYS);
    if (!child) {
        dialog = dialog::Alert{i18n::tr("alert-editor-launch-failed"),
                               i18n::tr_args("alert-editor-run-body",
                                             {{"command", command}, {"error", base::os_error_text(child.error())}})};
        return AppTask::none();
    }
    // The editor runs on its own; it is only reaped when it ends.
    children_.push_back(std::move(*child));
    return AppTask::none();
}

}  // namespace zorvik::app
