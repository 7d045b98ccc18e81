// Reading config.toml at start (never failing: every problem ends in the
// defaults) and writing the whole configuration back after each change, one
// writer at a time, the newest snapshot winning.
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.hpp"

namespace zorvik::config {

// The home folder as text, or "/" when no home folder is known.
std::string default_tab_location();

// The defaults of every key; each tab list holds the default tab location.
Config default_config();

// Reads the file (or gives the defaults), completes the tab lists and active
// indices, and replaces non-finite or out-of-range geometry by its defaults.
// A file that exists but cannot be parsed is remembered, so that the first
// save moves it aside before replacing it.
Config load_config(const std::optional<std::string>& path);

// Puts geometry values that no window can use back to their defaults:
// non-finite floats, and sizes that are negative or absurdly large.
void sanitize_config(Config& config);

// Success, or the text of the error that stopped the save.
using SaveResult = std::expected<void, std::string>;

// Creates the folder, moves an unparsable old file aside, and replaces the
// file atomically (temporary file, fsync, rename). Blocking.
SaveResult write_config_file(const std::string& path, const Config& config);

// Serialises saves of one process: at most one write runs at a time, and a
// snapshot still waiting is replaced by a newer one, whose write then answers
// both callers.
class ConfigSaver {
public:
    // The blocking write of one snapshot.
    using WriteFn = std::function<SaveResult(const std::string&, const Config&)>;

    explicit ConfigSaver(WriteFn write = write_config_file);
    ~ConfigSaver();  // waits for the running and the waiting save
    ConfigSaver(const ConfigSaver&) = delete;
    ConfigSaver& operator=(const ConfigSaver&) = delete;

    // Queues a save; `done` runs on a pool thread with the result of the write
    // that covered this snapshot. `sequence` (from take_save_sequence when the
    // snapshot was taken; 0: none) keeps an older snapshot that arrives late
    // from ever being written after a newer one of the same path.
    void save(std::string path, Config snapshot, std::function<void(SaveResult)> done,
              std::uint64_t sequence = 0);
    // Blocks until nothing is running or waiting.
    void wait_idle();

    static ConfigSaver& shared();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The number of a snapshot being taken now; later snapshots get larger ones.
std::uint64_t take_save_sequence();

// Saves `snapshot` to `path` in the background through the shared saver.
std::future<SaveResult> save_config_task(std::string path, Config snapshot, std::uint64_t sequence = 0);

}  // namespace zorvik::config
