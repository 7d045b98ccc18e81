// The search host: runs one search of the search dialog in the separate
// search program. It writes the request as a manifest into a fresh temporary
// folder, starts the program, turns its JSON lines into updates for the main
// window, restarts it past a file it died on (five times at most), and stops
// it when the search's cancel flag is set.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvik/base/channel.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/search_protocol/search_protocol.hpp"

namespace zorvik::search_host {

using search_protocol::ContentQuery;
using search_protocol::SearchMode;

struct SearchUpdate {
    enum class Kind { Hit, Failed, Crashed, Done, Cancelled, Error };
    Kind kind;
    std::string text;  // the path (Hit, Failed, Crashed) or the message (Error)
    bool operator==(const SearchUpdate&) const = default;
};

// Buffer of the update channel the caller creates.
inline constexpr std::size_t kUpdateChannelSize = 128;

struct SearchJob {
    std::string program;  // zorvik_search beside the main program
    std::string mask;
    std::string exclude;
    std::string root;
    std::optional<ContentQuery> content;
    std::optional<std::string> log_path;  // the search log; see SearchLog
    std::shared_ptr<std::atomic<bool>> cancel;
    base::Sender<SearchUpdate> updates;
    bool follow_symlinks = false;
    // How long one wait for the program's output (or its exit) lasts before
    // the cancel flag is looked at again.
    std::chrono::milliseconds poll{100};
};

// Runs one search to its end; every outcome goes out as an update. Meant for
// the blocking pool: it blocks while the update channel is full.
void run_search_job(SearchJob job);

// The manifest object of one run, keys in the program's order.
nlohmann::ordered_json search_manifest(const SearchJob& job, const std::vector<std::string>& skip_paths);

using base::same_path;

// A search log of its own in a private folder (mode 0700) of the system
// temporary folder, so that its name cannot be foreseen or taken over by
// another user. The folder goes when the object is dropped.
class SearchLog {
public:
    static std::expected<SearchLog, std::string> create();
    SearchLog(SearchLog&&) noexcept;
    SearchLog& operator=(SearchLog&&) noexcept;
    ~SearchLog();
    const std::string& path() const { return path_; }

private:
    SearchLog(std::string folder, std::string path) : folder_(std::move(folder)), path_(std::move(path)) {}
    std::string folder_;
    std::string path_;
};

// "[{time}] subprocess died (signal={signal}) while scanning {path}\n\n"
std::string crash_entry(std::string_view timestamp, std::optional<int> signal, std::string_view path);

}  // namespace zorvik::search_host
