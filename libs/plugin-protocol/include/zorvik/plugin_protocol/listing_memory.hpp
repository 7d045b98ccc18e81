// Listings a network plugin keeps for a short while, so that the requests of
// one copy or delete (is the target there, make its folder, how large is the
// file) are answered without asking the server once per file. A folder the
// user opens is always listed anew; what the plugin itself changes is marked
// and asked of the server again. Paths are canonical ("/a/b").
#pragma once

#include <chrono>
#include <functional>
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

    explicit ListingMemory(Clock::duration reuse = kReuse) : reuse_(reuse) {}

    struct Folder {
        Clock::time_point listed;
        std::map<std::string, WireEntry> entries;  // the first entry of each name
        std::set<std::string> changed;             // names the plugin changed since
        bool surely_folder = false;                // listed as a folder or made by the plugin
        std::size_t answered = 0;                  // questions answered from it
        Clock::time_point used;                    // when the last one was
    };

    // Keeps the entries of `dir`, replacing what was kept of it.
    Folder& remember(const std::string& dir, const std::vector<WireEntry>& entries, bool surely_folder);
    // What is kept of `dir` while it is fresh, else nothing.
    Folder* fresh(const std::string& dir);
    // What is known of one path: its entry, "not there", or "ask the server".
    enum class Known { Entry, Missing, Ask };
    Known lookup(const std::string& path, WireEntry& out);
    // lookup(), but when the parent's listing ran out while in use (see
    // take_renewal), `relist` lists the parent again first (true when it
    // did, and the listing was remembered).
    Known lookup_or_relist(const std::string& path, WireEntry& out,
                           const std::function<bool(const std::string& dir)>& relist);
    // Whether `path` is a folder that surely exists.
    bool known_folder(const std::string& path);
    // The plugin changed `path`: `gone` when it no longer exists. Folders
    // kept at or below it are forgotten.
    void changed(const std::string& path, bool gone);
    // The server answered for one path.
    void learned(const std::string& path, const WireEntry& entry);
    // Drops what is kept of `dir` itself.
    void forget(const std::string& dir) { folders_.erase(dir); }
    void clear() {
        folders_.clear();
        renew_.clear();
    }

private:
    // Whether the listing of `dir` ran out while a job was still being
    // answered from it, at least as often as listing it again costs: one
    // listing then answers the job's next questions, where asking name by
    // name costs a request each (and a scan of the folder on some servers).
    // True once per run-out, shortly after it.
    bool take_renewal(const std::string& dir);
    void answered(Folder& f);
    // Drops a folder whose time is up, noting it for renewal when it was in use.
    void expire(std::map<std::string, Folder>::iterator it, Clock::time_point now);

    Clock::duration reuse_;
    std::map<std::string, Folder> folders_;
    std::map<std::string, Clock::time_point> renew_;  // folder, when it ran out
};

}  // namespace zorvik::plugin_protocol
