/*
 * Builds an AppEnv by assigning it one callable after another, which forward to the modules that
 * do the work and in places adapt the arguments or the result. Building it does little by itself:
 * the keyring object is made and the packaged-run question is asked, and the rest runs when a
 * callable is invoked. The closures that reach plugins share ownership of the plugin host and each
 * tests it for null, so an environment without a host can still be built and called.
 */
#include "env/default_env.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "app/app.hpp"
#include "config/load_save.hpp"
#include "crash/crash_report.hpp"
#include "drives/drive_action.hpp"
#include "drives/drive_list.hpp"
#include "ops/dir_size.hpp"
#include "plugin_install/plugin_install.hpp"
#include "search_host/search_host.hpp"
#include "ops/transfer_queue.hpp"
#include "ops/target_check.hpp"
#include "env/viewer_staging.hpp"
#include "shell/shell_task.hpp"
#include "single_instance/single_instance.hpp"
#include "vfs/local_vfs.hpp"
#include "vfs/mime.hpp"
#include "vfs/trash_list.hpp"
#include "watch/drive_watch.hpp"
#include "watch/folder_watch.hpp"
#include "zorvik/plugin_host/remote_vfs.hpp"
#include "zorvik/self_update/update.hpp"

namespace zorvik::env {

// The host is captured by value in the closures below, so it stays alive as long as the returned
// environment or a copy of one of those closures does. The caller may drop its own pointer.
app::AppEnv default_app_env(const std::shared_ptr<plugin_host::PluginHost>& host) {
    app::AppEnv e;
    e.new_local_vfs = [] { return vfs::VfsPtr(vfs::LocalVfs::shared()); };
    e.sniff_mime = [](const std::string& p) { return vfs::sniff_mime(p); };
    e.prepare_viewer_manifest = [](vfs::Vfs& v, const std::string& p) { return prepare_viewer_manifest(v, p); };
    e.stage_for_viewer = [](vfs::Vfs& v, const std::string& p) { return stage_for_viewer(v, p); };
    // Without a host the result is a null VfsPtr, so a caller has to test it before use.
    e.open_archive = [host](const std::string& exe, const std::string& archive) -> vfs::VfsPtr {
        if (!host) return nullptr;
        return plugin_host::RemoteVfs::open_archive(*host, exe, archive);
    };
    e.keyring = std::make_shared<connection::SecretServiceKeyring>();
    // The values and the base URL are taken by value and moved on to the plugin host, so the
    // closure keeps no copy of them. A missing host gives a null VfsPtr here too.
    e.connect_vfs = [host](const std::string& exe, std::vector<std::string> values, std::string base_url,
                           const std::vector<bool>& secret_fields) -> vfs::VfsPtr {
        if (!host) return nullptr;
        return plugin_host::RemoteVfs::connect(*host, exe, std::move(values), std::move(base_url), secret_fields);
    };
    e.reap_idle_plugins = [host] {
        if (host) host->reap_idle();
    };
    e.now = [] { return std::chrono::steady_clock::now(); };
    // The value is copied at once because the pointer from std::getenv can be invalidated by a
    // later change of the environment. A variable set to nothing gives an empty string, an unset
    // one gives no value.
    e.getenv = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
    e.spawn = [](const base::SpawnOptions& o) { return base::spawn(o); };
    e.home_dir_or_root = [] { return config::default_tab_location(); };
    // stat follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
    // examined, for example a dangling link, is reported as not being one.
    e.is_local_dir = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    e.path_exists = [](const std::string& p) { return ops::path_exists(p); };
    e.is_regular_file = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    // The whole st_mode is returned, file type bits included, so a caller that wants only the
    // permissions must mask it. No value means that stat failed.
    e.local_mode = [](const std::string& p) -> std::optional<std::uint32_t> {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return std::nullopt;
        return static_cast<std::uint32_t>(st.st_mode);
    };
    e.run_chain = [](ops::StartedJob j, const ops::ChainSink& sink) { ops::run_chain(std::move(j), sink); };
    e.dir_size = [](ops::DirSizeJob j) { return ops::dir_size_task(std::move(j)); };
    e.check_targets = [](std::vector<ops::VfsTransferItem> items, std::uint8_t a, std::uint8_t b) {
        return ops::target_check_task(std::move(items), a, b);
    };
    // Blocks until the command ends. The line is passed as a copy, not moved, because the failure
    // branch still needs it to say which command did not run.
    e.run_shell = [](std::string line, std::string dir) {
        auto task = shell::run_shell_command_task(line, std::move(dir), {});
        auto r = task->wait();
        if (!r) return app::msg::ShellCommandDone{std::move(line), std::nullopt};
        return app::msg::ShellCommandDone{std::move(r->command_line), std::move(r->output)};
    };
    // Waits for the save to finish and turns the result round: no value means success, a string is
    // the error text.
    e.save_config = [](const std::string& path, const config::Config& c,
                       std::uint64_t sequence) -> std::optional<std::string> {
        auto r = config::save_config_task(path, c, sequence).get();
        if (!r) return r.error();
        return std::nullopt;
    };
    e.load_drives = [] { return drives::load_drive_list(); };
    e.drive_action = [](const std::string& device, bool eject) { return drives::drive_action(device, eject); };
    e.list_trash = [](const std::vector<std::string>& mounts) { return vfs::list_trash(mounts); };
    e.wall_clock = [] { return std::chrono::system_clock::now(); };
    // The updater settings are read afresh for every request.
    e.check_update = [] { return self_update::check_for_update(self_update::build_updater_config(app::kProgramVersion)); };
    // Runs the whole download inside the call and passes the progress callback straight through,
    // so progress is reported while the caller waits.
    e.download_update = [](const self_update::Offer& o,
                           const std::function<void(const self_update::DownloadProgress&)>& progress) {
        return self_update::apply_update(o, self_update::build_updater_config(app::kProgramVersion), progress);
    };
    e.relaunch = [](const self_update::DownloadedUpdate& u) { return self_update::relaunch_blocking(u); };
    e.report_task_exception = [](const std::string& what) { crash::report_panic(what); };
    e.watch_drives = [](const std::function<bool()>& changed, const std::function<bool()>& stopped) {
        watch::run_drive_watch(changed, stopped);
    };
    e.watch_folder = [](const std::string& folder, const std::function<bool(watch::FolderEvent)>& report,
                        const std::function<bool()>& stopped) { watch::run_folder_watch(folder, report, stopped); };
    // Only a packaged run guards a single instance; the program does not
    // change while it runs, so this is asked once.
    if (single_instance::is_packaged_run())
        e.listen_for_instances = [](const std::function<bool()>& focus, const std::function<bool()>& stopped) {
            // The socket path is worked out when the listener starts, not when the environment is
            // built. Outside a packaged run this member keeps its default value, so code that
            // starts the listener has to allow for that.
            single_instance::instance_listener(single_instance::instance_socket_path(), focus, stopped);
        };
    e.digest_plugin_file = [](const std::string& p) { return plugin_install::digest_file(p); };
    e.install_plugin = [](const plugin_install::InstallRequest& r) { return plugin_install::install_plugin(r); };
    e.remove_plugin_files = [](const std::string& folder) { plugin_install::remove_plugin_files(folder); };
    // A created log is moved under shared ownership and handed over together with its path. The
    // path is read through the pointer after the move, since the moved-from result must no longer
    // be used.
    e.create_search_log = []() -> std::expected<search_host::SearchLogFile, std::string> {
        auto made = search_host::SearchLog::create();
        if (!made) return std::unexpected(std::move(made.error()));
        auto log = std::make_shared<const search_host::SearchLog>(std::move(*made));
        return search_host::SearchLogFile{log->path(), log};
    };
    e.run_search = [](search_host::SearchJob job) { search_host::run_search_job(std::move(job)); };
    e.stop_plugins = [host] {
        if (host) host->shutdown_all();
    };
    return e;
}

}  // namespace zorvik::env
