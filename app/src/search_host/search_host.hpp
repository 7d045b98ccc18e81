// The search host: runs one search of the search dialog in the separate
// search program. It writes the request as a manifest into a fresh temporary
// folder, starts the program, turns its JSON lines into updates for the main
// window, restarts it past a file it died on (five times at most), and stops
// it when the search's cancel flag is set.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "search_host/search_job.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::search_host {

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
