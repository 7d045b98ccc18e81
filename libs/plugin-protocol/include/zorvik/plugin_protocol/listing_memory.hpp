// Listings a network plugin keeps for a short while, so that the requests of
// one copy or delete (is the target there, make its folder, how large is the
// file) are answered without asking the server once per file. A folder the
// user opens is always listed anew; what the plugin itself changes is marked
// and asked of the server again. Paths are canonical ("/a/b").
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zorvik/plugin_protocol/messages.hpp"

namespace zorvik::plugin_protocol {

class ListingMemory {
public:
    using Clock = std::chrono::steady_clock;
    // Long enough for the requests of one job, which come one after another.
    static constexpr std::chrono::seconds kReuse{10};

    struct Folder {
        Clock::time_point listed;
        std::map<std::string, WireEntry> entries;  // the first entry of each name
        std::set<std::string> changed;             // names the plugin changed since
        bool surely_folder = false;                // listed as a folder or made by the plugin
    };

    // Keeps the entries of `dir`, replacing what was kept of it.
    Folder& remember(const std::string& dir, const std::vector<WireEntry>& entries, bool surely_folder);
    // What is kept of `dir` while it is fresh, else nothing.
    Folder* fresh(const std::string& dir);
    // What is known of one path: its entry, "not there", or "ask the server".
    enum class Known { Entry, Missing, Ask };
    Known lookup(const std::string& path, WireEntry& out);
    // Whether `path` is a folder that surely exists.
    bool known_folder(const std::string& path);
    // The plugin changed `path`: `gone` when it no longer exists. Folders
    // kept at or below it are forgotten.
    void changed(const std::string& path, bool gone);
    // The server answered for one path.
    void learned(const std::string& path, const WireEntry& entry);
    // Drops what is kept of `dir` itself.
    void forget(const std::string& dir) { folders_.erase(dir); }
    void clear() { folders_.clear(); }

private:
    std::map<std::string, Folder> folders_;
};

}  // namespace zorvik::plugin_protocol
