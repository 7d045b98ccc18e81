#include "config/load_save.hpp"

#include <map>

#include <atomic>

#include "config/config_read.hpp"
#include "config/toml_write.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <deque>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "dirs/app_dirs.hpp"
#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/base/thread_pool.hpp"
#include "zorvik/base/try.hpp"

namespace zorvik::config {

namespace {

constexpr std::string_view log_target = "zorvik::config";

// Files that were found unparsable by a load and must be kept before the
// first save replaces them.
std::mutex g_unparsable_mutex;
std::set<std::string> g_unparsable;

void remember_unparsable(const std::string& path, bool bad) {
    std::lock_guard lock(g_unparsable_mutex);
    if (bad) g_unparsable.insert(path);
    else g_unparsable.erase(path);
}


std::expected<void, int> create_dirs(const std::string& dir) {
    if (dir.empty()) return {};
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(ENOTDIR);
    }
    std::string parent = base::path_parent(dir);
    if (!parent.empty() && parent != dir) {
        ZORVIK_TRY(create_dirs(parent));
    }
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    return {};
}

std::string utc_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Moves an unparsable file aside once; an error leaves it in place and stops
// the save, so that nothing the user wrote is lost.
std::expected<void, std::string> keep_unparsable(const std::string& path) {
    std::lock_guard lock(g_unparsable_mutex);
    auto it = g_unparsable.find(path);
    if (it == g_unparsable.end()) return {};
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        g_unparsable.erase(it);
        return {};
    }
    std::string base_name = path + ".bad-" + utc_stamp();
    std::string target = base_name;
    for (int n = 1; ::lstat(target.c_str(), &st) == 0; ++n) target = fmt::format("{}.{}", base_name, n);
    if (S_ISLNK(st.st_mode)) {
        // A linked file stays where the link points; the save replaces its
        // content, so keep a copy of that content beside the link.
        auto content = base::read_file(path);
        std::expected<void, int> copied = content ? base::atomic_replace(target, *content, {.new_file_mode = 0600,
                                                                                         .follow_symlink = false})
                                                  : std::expected<void, int>(std::unexpected(content.error()));
        if (!copied) {
            return std::unexpected(fmt::format("could not keep the unparsable config as {}: {}", target,
                                               base::os_error_text(copied.error())));
        }
    } else if (::rename(path.c_str(), target.c_str()) != 0) {
        return std::unexpected(fmt::format("could not keep the unparsable config as {}: {}", target,
                                           base::last_os_error_text()));
    }
    g_unparsable.erase(it);
    log::warn(log_target, "kept the unparsable config before saving",
              {{"path", base::display_lossy(target)}, {"replaced", base::display_lossy(path)}});
    return {};
}

Config defaults_for_load() { return default_config(); }

}  // namespace

std::string default_tab_location() {
    auto home = dirs::home_dir();
    if (!home || home->empty()) return "/";
    return base::display_lossy(*home);
}

Config default_config() {
    Config config;
    std::string home = default_tab_location();
    config.left_tabs = {home};
    config.right_tabs = {home};
    return config;
}

void sanitize_config(Config& c) {
    auto fix = [](float& value, float fallback, float min, float max) {
        if (!std::isfinite(value) || value < min || value > max) value = fallback;
    };
    // Sizes of the window and panels in logical pixels; nothing usable lies
    // outside these bounds.
    constexpr float max_size = 100000.0f;
    // A window size that is not a number (or no size at all) opens the
    // window at its minimum, 800 by 600; a smaller one stays as written and
    // start-up raises it to the minimum.
    auto fix_window = [](float& value, float minimum) {
        if (!std::isfinite(value) || value <= 0.0f) value = minimum;
        if (value > max_size) value = max_size;
    };
    fix_window(c.window_width, 800.0f);
    fix_window(c.window_height, 600.0f);
    fix(c.queue_panel_height, defaults::queue_panel_height, 0.0f, max_size);
    // The split ratio is taken as written; the window limits it when it
    // places the divider.
}

Config load_config(const std::optional<std::string>& path) {
    if (!path) return default_config();
    const std::string shown = base::display_lossy(*path);
    auto text = base::read_file(*path);
    if (!text) {
        if (text.error() == ENOENT) {
            remember_unparsable(*path, false);
            return default_config();
        }
        log::warn(log_target, "failed to read config; using defaults",
                  {{"error", base::os_error_text(text.error())}, {"path", shown}});
        return defaults_for_load();
    }
    if (!base::is_valid_utf8(*text)) {
        remember_unparsable(*path, true);
        log::warn(log_target, "failed to read config; using defaults",
                  {{"error", "stream did not contain valid UTF-8"}, {"path", shown}});
        return defaults_for_load();
    }
    Config config;
    try {
        toml::table root = toml::parse(*text, std::string_view(*path));
        auto read = config_from_toml(root);
        if (!read) {
            remember_unparsable(*path, true);
            log::warn(log_target, "failed to parse config; using defaults",
                      {{"error", read.error().text()}, {"path", shown}});
            return defaults_for_load();
        }
        config = std::move(*read);
    } catch (const toml::parse_error& e) {
        remember_unparsable(*path, true);
        const auto& begin = e.source().begin;
        log::warn(log_target, "failed to parse config; using defaults",
                  {{"error", fmt::format("{} at line {}, column {}", e.description(), begin.line, begin.column)},
                   {"path", shown}});
        return defaults_for_load();
    }
    remember_unparsable(*path, false);

    const std::string home = default_tab_location();
    if (config.left_tabs.empty()) config.left_tabs = {config.left_path.value_or(home)};
    if (config.right_tabs.empty()) config.right_tabs = {config.right_path.value_or(home)};
    config.left_path.reset();
    config.right_path.reset();
    if (config.left_active >= config.left_tabs.size()) config.left_active = 0;
    if (config.right_active >= config.right_tabs.size()) config.right_active = 0;
    sanitize_config(config);
    return config;
}

SaveResult write_config_file(const std::string& path, const Config& config) {
    std::string parent = base::path_parent(path);
    if (auto r = create_dirs(parent); !r) return std::unexpected(base::os_error_text(r.error()));
    ZORVIK_TRY_ASSIGN(auto text, config_to_toml(config));
    ZORVIK_TRY(keep_unparsable(path));
    base::ReplaceOptions options;
    options.new_file_mode = static_cast<mode_t>(0666 & ~base::process_umask().value_or(022));
    if (auto r = base::atomic_replace(path, text, options); !r) {
        return std::unexpected(base::os_error_text(r.error()));
    }
    return {};
}

struct ConfigSaver::State {
    struct Pending {
        std::string path;
        Config config;
        std::vector<std::function<void(SaveResult)>> done;
    };
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<Pending> waiting;
    // The newest snapshot number taken in per path.
    std::map<std::string, std::uint64_t> newest;
    bool running = false;
    WriteFn write;
};

ConfigSaver::ConfigSaver(WriteFn write) : state_(std::make_shared<State>()) {
    state_->write = std::move(write);
    // Created first, the pool outlives this saver at exit.
    (void)base::ThreadPool::shared();
}

ConfigSaver::~ConfigSaver() { wait_idle(); }

void ConfigSaver::save(std::string path, Config snapshot, std::function<void(SaveResult)> done,
                       std::uint64_t sequence) {
    std::unique_lock lock(state_->mutex);
    if (sequence != 0) {
        auto& newest = state_->newest[path];
        if (sequence <= newest) {
            // A newer snapshot is written already or waits: this one is covered.
            lock.unlock();
            if (done) done(SaveResult{});
            return;
        }
        newest = sequence;
    }
    if (!state_->waiting.empty() && state_->waiting.back().path == path) {
        // A newer snapshot replaces the one still waiting; its write answers both.
        auto& pending = state_->waiting.back();
        pending.config = std::move(snapshot);
        if (done) pending.done.push_back(std::move(done));
    } else {
        State::Pending pending{std::move(path), std::move(snapshot), {}};
        if (done) pending.done.push_back(std::move(done));
        state_->waiting.push_back(std::move(pending));
    }
    if (state_->running) return;
    state_->running = true;
    lock.unlock();
    base::ThreadPool::shared().spawn([state = state_] {
        std::unique_lock lock(state->mutex);
        while (!state->waiting.empty()) {
            State::Pending pending = std::move(state->waiting.front());
            state->waiting.pop_front();
            WriteFn write = state->write;
            lock.unlock();
            SaveResult result;
            try {
                result = write(pending.path, pending.config);
            } catch (const std::exception& e) {
                result = std::unexpected(fmt::format("save task failed: {}", e.what()));
            } catch (...) {
                result = std::unexpected(std::string("save task failed"));
            }
            for (auto& done : pending.done) done(result);
            lock.lock();
        }
        state->running = false;
        state->idle.notify_all();
    });
}

void ConfigSaver::wait_idle() {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return !state_->running && state_->waiting.empty(); });
}

ConfigSaver& ConfigSaver::shared() {
    static ConfigSaver saver;
    return saver;
}

std::uint64_t take_save_sequence() {
    static std::atomic<std::uint64_t> next{0};
    return ++next;
}

std::future<SaveResult> save_config_task(std::string path, Config snapshot, std::uint64_t sequence) {
    auto promise = std::make_shared<std::promise<SaveResult>>();
    auto future = promise->get_future();
    ConfigSaver::shared().save(
        std::move(path), std::move(snapshot), [promise](SaveResult result) { promise->set_value(std::move(result)); },
        sequence);
    return future;
}

}  // namespace zorvik::config
