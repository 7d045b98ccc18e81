// The guard of the window's event loop: what file-system work and program
// starts the App does while it handles a message. IoLog records every call
// of the App's file-system seams (the local disk as a Vfs, the probes of
// AppEnv, the starts of programs and archive plugins) that
// happens while `in_update` is set; the test sets it around App::step, so
// work that tasks carry out off the update is not recorded. In the real
// window, EventLoopWatchdog measures how long the GUI thread stays away
// from its event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/env.hpp"
#include "vfs/local_vfs.hpp"

namespace zorvik::app_tests {

struct IoLog {
    std::atomic<bool> in_update{false};
    // In the real window: every call on this thread (the GUI thread) counts
    // as made inside an update.
    std::optional<std::thread::id> gui_thread;
    // Calls whose text starts with one of these are slowed by `delay`, so
    // that one made on the GUI thread stalls its event loop where a
    // watchdog sees it.
    std::vector<std::string> slow;
    std::chrono::milliseconds delay{0};

    void note(std::string what) {
        for (const auto& s : slow)
            if (what.starts_with(s)) std::this_thread::sleep_for(delay);
        const bool on_gui = gui_thread && std::this_thread::get_id() == *gui_thread;
        std::lock_guard l(mutex_);
        if (in_update || on_gui) during_update_.push_back(std::move(what));
        else ++in_tasks_;
    }
    // The calls made inside an update, one line each.
    std::string during_update() {
        std::lock_guard l(mutex_);
        std::string out;
        for (const auto& w : during_update_) out += w + "\n";
        return out;
    }
    std::size_t in_tasks() {
        std::lock_guard l(mutex_);
        return in_tasks_;
    }
    void clear() {
        std::lock_guard l(mutex_);
        during_update_.clear();
        in_tasks_ = 0;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> during_update_;
    std::size_t in_tasks_ = 0;
};

// The local disk, every call noted.
class CountingLocalVfs : public vfs::LocalVfs {
public:
    explicit CountingLocalVfs(std::shared_ptr<IoLog> log) : log_(std::move(log)) {}

    std::optional<NamesFirst> list_names_first(const std::string& p, bool with_names) override {
        log_->note("list " + p);
        return LocalVfs::list_names_first(p, with_names);
    }
    vfs::VfsResult<std::vector<vfs::VfsEntry>> list(const std::string& p) override {
        log_->note("list " + p);
        return LocalVfs::list(p);
    }
    vfs::VfsResult<void> mkdir(const std::string& p) override {
        log_->note("mkdir " + p);
        return LocalVfs::mkdir(p);
    }
    vfs::VfsResult<void> rename(const std::string& a, const std::string& b) override {
        log_->note("rename " + a);
        return LocalVfs::rename(a, b);
    }
    vfs::VfsResult<void> remove(const std::string& p, bool recursive) override {
        log_->note("remove " + p);
        return LocalVfs::remove(p, recursive);
    }
    vfs::VfsResult<void> trash(const std::string& p) override {
        log_->note("trash " + p);
        return LocalVfs::trash(p);
    }
    vfs::VfsResult<std::string> read(const std::string& p, std::uint64_t cap) override {
        log_->note("read " + p);
        return LocalVfs::read(p, cap);
    }
    vfs::VfsResult<void> write(const std::string& p, std::string data) override {
        log_->note("write " + p);
        return LocalVfs::write(p, std::move(data));
    }
    vfs::VfsResult<std::string> read_range(const std::string& p, std::uint64_t offset, std::uint64_t length) override {
        log_->note("read " + p);
        return LocalVfs::read_range(p, offset, length);
    }
    vfs::VfsResult<vfs::VfsEntry> stat(const std::string& p) override {
        log_->note("stat " + p);
        return LocalVfs::stat(p);
    }
    vfs::VfsResult<vfs::TreeStats> stat_tree(const std::string& p) override {
        log_->note("stat_tree " + p);
        return LocalVfs::stat_tree(p);
    }
    vfs::VfsResult<void> set_perms(const std::string& p, std::uint32_t mode) override {
        log_->note("set_perms " + p);
        return LocalVfs::set_perms(p, mode);
    }

private:
    std::shared_ptr<IoLog> log_;
};

namespace detail {
template <class R, class... A>
void noted(std::function<R(A...)>& f, const std::shared_ptr<IoLog>& log, std::string name) {
    if (!f) return;
    f = [inner = std::move(f), log, name = std::move(name)](A... a) -> R {
        log->note(name);
        return inner(std::forward<A>(a)...);
    };
}
}  // namespace detail

// Puts the log on every file-system seam of `env`: the local disk and the
// probes that read it, the MIME sniff, the trash listing, the drive list,
// the update check, download and restart, the plugin file's digest, install
// and removal, and a search's log and run; and on the starts of programs and
// of archive plugins.
// The log lives as long as the tasks that may still note into it.
inline void note_io(app::AppEnv& env, const std::shared_ptr<IoLog>& log) {
    auto local = std::make_shared<CountingLocalVfs>(log);
    env.new_local_vfs = [local] { return vfs::VfsPtr(local); };
    detail::noted(env.is_local_dir, log, "is_local_dir");
    detail::noted(env.path_exists, log, "path_exists");
    detail::noted(env.local_mode, log, "local_mode");
    detail::noted(env.is_regular_file, log, "is_regular_file");
    detail::noted(env.sniff_mime, log, "sniff_mime");
    detail::noted(env.list_trash, log, "list_trash");
    detail::noted(env.load_drives, log, "load_drives");
    detail::noted(env.check_update, log, "check_update");
    detail::noted(env.download_update, log, "download_update");
    detail::noted(env.relaunch, log, "relaunch");
    detail::noted(env.digest_plugin_file, log, "digest_plugin_file");
    detail::noted(env.install_plugin, log, "install_plugin");
    detail::noted(env.remove_plugin_files, log, "remove_plugin_files");
    detail::noted(env.create_search_log, log, "create_search_log");
    detail::noted(env.run_search, log, "run_search");
    detail::noted(env.spawn, log, "spawn");
    detail::noted(env.open_archive, log, "open_archive");
}

}  // namespace zorvik::app_tests

