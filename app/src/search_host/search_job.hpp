// What the window's state knows of a search: the job it hands to the search
// host, the updates that come back, and the search log it is given. No I/O
// here: running the search program and making the log are in search_host.hpp,
// which the composition root hands to the window.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "zorvik/base/channel.hpp"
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

// The search log of one search: its path, and what keeps its private folder
// (the folder goes when the last copy of `keep` is dropped).
struct SearchLogFile {
    std::string path;
    std::shared_ptr<const void> keep;
};

}  // namespace zorvik::search_host
