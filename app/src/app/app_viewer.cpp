// The App's viewer and editor arms: the view command's routes (local file,
// manifest for a range-readable plugin, staged copy), the viewer list, the
// edit command's MIME task and editor choice, and the editor start. The
// programs are started on the pool; their answers hand the processes over.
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

// Opens files in the separate viewer program and in the user's editor. view_files picks one of
// three routes from the tab's file system: local files go by ViewerMimes, range-readable ones by
// ViewerManifestReady, the rest by ViewerFileStaged. All three meet in start_viewer, and
// ViewerStarted adds the running process to viewers. EditWithMime calls launch_editor when an
// editor is set for the type and opens the choice dialog otherwise; a started editor ends up in
// children_. The tasks work on captured copies and answer with messages, leaving App's own state
// to the arms.
std::string viewer_program(const std::string& program_dir) {
    return base::path_join(program_dir.empty() ? application_folder() : program_dir, "zorvik_viewer");
}

}  // namespace

// Gives nullopt when no enabled viewer plugin fits the name and type; viewer_direct_args takes
// that as it is.
std::optional<std::string> App::viewer_renderer(const std::string& name, const std::string& mime) const {
    const auto* m = plugin_host::select_plugin_for_file(manifests, plugin_host::PluginKind::Viewer, name, mime,
                                                        config.disabled_plugins);
    if (!m) return std::nullopt;
    return plugin_host::resolve_plugin_exe(*m, program_dir);
}

// Takes over the staging folder: on success it travels with the ViewerProcess, on failure it is
// removed here. nullopt means there is no folder to clean up.
AppTask App::start_viewer(std::vector<std::string> args, std::optional<std::string> staging,
                          std::string_view failure) {
    // Reaping works on the viewers list, so it is done here and not in the task, which gets just
    // the folder names.
    const std::vector<std::string> ended = reap_viewers(viewers);
    base::SpawnOptions o;
    o.argv = {viewer_program(program_dir)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // The pipe's write end stays with us: its end tells the viewer to go.
    o.stdin_mode = base::Stdio::Pipe;
    // Started on the pool, with the folders of the viewers that have ended
    // removed there too.
    return AppTask::run([spawn = env.spawn, o = std::move(o), staging = std::move(staging),
                         failure = std::string(failure), ended]() mutable -> Message {
        remove_viewer_folders(ended);
        auto child = spawn ? spawn(o) : std::unexpected(ENOSYS);
        if (!child) {
            log::warn("zorvik::viewer", failure, {{"error", base::os_error_text(child.error())}, {"exe", o.argv.front()}});
            // No process was started that could be reaped later, so the folder has to be removed
            // on this path.
            if (staging) (void)base::remove_tree(*staging);
            return msg::ViewerStarted{};
        }
        return msg::ViewerStarted{
            std::make_shared<StartedProgram>(ViewerProcess{std::move(*child), std::move(staging)}, false)};
    });
}

AppTask App::on(msg::ViewerStarted& m) {
    if (m.viewer)
        if (auto v = m.viewer->take()) viewers.push_back(std::move(*v));
    return AppTask::none();
}

AppTask App::view_files(const std::vector<std::string>& paths) {
    const Tab& tab = active_tab();
    // The tasks hold this pointer themselves, so the file system outlives a tab that is closed or
    // changed meanwhile.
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
    // One task for each file, so that a file that fails brings its own alert and the others can
    // still open.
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
    AppTask out;
    for (const auto& [path, mime] : m.files) {
        const std::string name = base::path_file_name(path).value_or(path);
        // These are the user's own files, opened in place. Passing nullopt as staging keeps them
        // out of the clean-up.
        out.add(start_viewer(viewer_direct_args(path, viewer_renderer(name, mime), theme), std::nullopt,
                             "failed to spawn viewer"));
    }
    return out;
}

AppTask App::on(msg::ViewerManifestReady& m) {
    if (!m.result) {
        dialog = dialog::Alert{i18n::tr("alert-view-failed"),
                               i18n::tr_args("alert-view-manifest-body", {{"error", m.result.error()}})};
        return AppTask::none();
    }
    // The manifest's folder goes along as staging, so start_viewer answers for it from here on,
    // also when the start fails.
    return start_viewer(viewer_manifest_args(m.result->manifest, viewer_theme_arg(config)), m.result->folder,
                        "failed to spawn viewer (manifest path)");
}

AppTask App::on(msg::ViewerFileStaged& m) {
    if (!m.result) {
        dialog = dialog::Alert{i18n::tr("alert-view-failed"),
                               i18n::tr_args("alert-view-stage-body", {{"error", m.result.error()}})};
        return AppTask::none();
    }
    const std::string name = base::path_file_name(m.result->staged).value_or(m.result->staged);
    return start_viewer(
        viewer_direct_args(m.result->staged, viewer_renderer(name, m.result->mime), viewer_theme_arg(config)),
        m.result->folder, "failed to spawn viewer");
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
    // No value means the command could not be split; an empty first word, as in a command starting
    // with "", names no program. The empty list was handled above, so front() exists.
    if (!words || words->front().empty()) {
        dialog = dialog::Alert{i18n::tr("alert-editor-launch-failed"),
                               i18n::tr_args("alert-editor-parse-body", {{"command", command}})};
        return AppTask::none();
    }
    base::SpawnOptions o;
    o.argv = std::move(*words);
    // Added after the splitting, so a path with spaces stays one argument: the command vi -R with
    // the path /tmp/a b gives three words, the last being /tmp/a b.
    o.argv.push_back(path);
    o.stdin_mode = base::Stdio::Null;
    o.stdout_mode = base::Stdio::Null;
    o.stderr_mode = base::Stdio::Null;
    // A group of its own keeps signals meant for this program's group, such as Ctrl+C in a
    // terminal, from reaching the editor.
    o.new_process_group = true;
    // The editor runs on its own: started on the pool, only reaped when it
    // ends.
    return AppTask::run([spawn = env.spawn, o = std::move(o), command]() -> Message {
        auto child = spawn ? spawn(o) : std::unexpected(ENOSYS);
        // A null editor marks the failure; the error code is turned into text in the EditorStarted
        // arm.
        if (!child) return msg::EditorStarted{command, nullptr, child.error()};
        return msg::EditorStarted{command, std::make_shared<StartedProgram>(ViewerProcess{std::move(*child), {}}, true), 0};
    });
}

AppTask App::on(msg::EditorStarted& m) {
    if (m.editor) {
        if (auto e = m.editor->take()) children_.push_back(std::move(e->child));
        return AppTask::none();
    }
    dialog = dialog::Alert{i18n::tr("alert-editor-launch-failed"),
                           i18n::tr_args("alert-editor-run-body",
                                         {{"command", m.command}, {"error", base::os_error_text(m.error)}})};
    return AppTask::none();
}

}  // namespace zorvik::app
