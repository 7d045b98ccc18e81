// What the App needs of the world, injected so that every arm of the update
// can be driven by a test runtime; app/src/env builds the real one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/messages.hpp"

namespace zorvik::app {

// ------------------------------------------------------------ environment

// What the App needs of the world. Every member has a working default
// (default_app_env); tests replace the ones they observe.
struct AppEnv {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<std::optional<std::string>(const std::string&)> getenv;
    std::function<std::expected<base::Child, int>(const base::SpawnOptions&)> spawn;
    std::function<VfsPtr()> new_local_vfs;
    std::function<std::string()> home_dir_or_root;
    std::function<bool(const std::string&)> is_local_dir;
    // Metadata of a local path can be read (following links).
    std::function<bool(const std::string&)> path_exists;
    // The mode word of a local path, nothing when it cannot be read.
    std::function<std::optional<std::uint32_t>(const std::string&)> local_mode;
    // Runs a started job and the rest of its request on the calling thread,
    // reporting into the sink.
    std::function<void(ops::StartedJob, const ops::ChainSink&)> run_chain;
    // Measures one directory (blocking, run on the pool).
    std::function<ops::DirSizeDone(ops::DirSizeJob)> dir_size;
    // Checks the targets of a transfer on another file system (blocking).
    std::function<ops::TargetsChecked(std::vector<ops::VfsTransferItem>, std::uint8_t, std::uint8_t)> check_targets;
    // Runs a command line through the shell in a folder (blocking).
    std::function<msg::ShellCommandDone(std::string, std::string)> run_shell;
    // A regular file (links followed) is at the path.
    std::function<bool(const std::string&)> is_regular_file;
    // A file of a plugin file system made ready for the viewer (blocking, run
    // on the pool): the AccessManifest of one that reads in ranges, else a
    // private copy.
    std::function<std::expected<ViewerManifest, std::string>(vfs::Vfs&, const std::string&)> prepare_viewer_manifest;
    std::function<std::expected<StagedFile, std::string>(vfs::Vfs&, const std::string&)> stage_for_viewer;
    // The content type of a local file (a short read, run on the pool).
    std::function<std::string(const std::string&)> sniff_mime;
    // A plugin file system over an archive: the plugin program and the path.
    std::function<VfsPtr(const std::string& exe, const std::string& archive)> open_archive;
    // Stops the plugin processes that have been idle long enough (blocking).
    std::function<void()> reap_idle_plugins;
    // Writes a configuration snapshot (blocking); the error text on failure.
    // The number orders snapshots: one older than a written one is skipped.
    std::function<std::optional<std::string>(const std::string&, const config::Config&, std::uint64_t)> save_config;
    // The drive bar's list (blocking: the mount table and lsblk).
    std::function<std::vector<drives::Drive>()> load_drives;
    // Mounts (false) or ejects (true) a device (blocking: lsblk, udisksctl).
    std::function<drives::DriveActionResult(const std::string&, bool)> drive_action;
    // The trash view's entries for the given mount points (blocking, run on
    // the pool).
    std::function<vfs::TrashListing(const std::vector<std::string>&)> list_trash;
    // The wall clock (for the time of the last update check).
    std::function<std::chrono::system_clock::time_point()> wall_clock;
    // Self-update (blocking, run on the pool), with this build's updater
    // settings: the check, the download with its progress, and the
    // replacement and restart (which returns only when it failed).
    std::function<self_update::CheckResult()> check_update;
    std::function<std::expected<self_update::DownloadedUpdate, self_update::UpdateError>(
        const self_update::Offer&, const std::function<void(const self_update::DownloadProgress&)>&)>
        download_update;
    std::function<self_update::UpdateError(const self_update::DownloadedUpdate&)> relaunch;
    // Writes the crash report of an exception a background task threw (the
    // program goes on).
    std::function<void(const std::string& what)> report_task_exception;
    // Stops every plugin process (before the program is replaced).
    std::function<void()> stop_plugins;
    // Plugin programs the user adds (blocking, run on the pool): the size
    // and digest of a chosen file, the install, and the removal of an
    // installed plugin's folder.
    std::function<plugin_install::PickedPluginFile(const std::string&)> digest_plugin_file;
    std::function<plugin_install::InstallResult(const plugin_install::InstallRequest&)> install_plugin;
    std::function<void(const std::string& folder)> remove_plugin_files;
    // A search (blocking, run on the pool): the log of its failures, in a
    // private folder, and the run of the search program to its end.
    std::function<std::expected<search_host::SearchLogFile, std::string>()> create_search_log;
    std::function<void(search_host::SearchJob)> run_search;
    // The outside sources' bodies (each blocks until `stopped()` or its
    // report says no): the drive watcher, reporting each settled change of
    // the devices and mounts; the folder watcher of one local folder; and
    // the single-instance listener, reporting each later launch's focus
    // request. The listener is empty when the run does not guard a single
    // instance.
    std::function<void(const std::function<bool()>& changed, const std::function<bool()>& stopped)> watch_drives;
    std::function<void(const std::string& folder, const std::function<bool(watch::FolderEvent)>& report,
                       const std::function<bool()>& stopped)>
        watch_folder;
    std::function<void(const std::function<bool()>& focus, const std::function<bool()>& stopped)> listen_for_instances;
    // The desktop keyring of saved connections' secrets.
    connection::KeyringPtr keyring;
    // A plugin file system over a network connection: the plugin program,
    // the connection values in field order, the base URL and which values are
    // secrets (those reach the plugin only through Unlock).
    std::function<VfsPtr(const std::string& exe, std::vector<std::string> values, std::string base_url,
                         std::vector<bool> secret_fields)>
        connect_vfs;
};

// The "no side" of a job's refresh sides.
using ops::kNoSide;
// The side numbers a job keeps for the panels it reloads when it ends.
ops::Refresh job_refresh(std::optional<PanelSide> first, std::optional<PanelSide> second);

}  // namespace zorvik::app
