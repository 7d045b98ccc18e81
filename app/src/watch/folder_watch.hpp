// The folder watcher: one non-recursive inotify watch on a local folder.
// Each wake-up reads every queued event and reports at most one outcome:
// the folder's entries changed, the watch queue overflowed (a full reload is
// due), or the folder itself went away (removed, moved or unmounted).
// Reading a file and metadata-only changes (mode, times, owner) count as
// nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "zorvik/base/unique_fd.hpp"

namespace zorvik::watch {

inline constexpr std::string_view kLogTarget = "zorvik::app::watch";

enum class FolderEvent : std::uint8_t {
    Changed,    // entries created, removed, renamed or written
    Overflow,   // events were lost: the whole folder must be read again
    Gone,       // the folder was removed or moved away
    Unmounted,  // the file system holding it was unmounted
};

// What one inotify event mask means; nothing for an irrelevant one.
std::optional<FolderEvent> classify_mask(std::uint32_t mask);

// The stronger of two outcomes (Unmounted > Gone > Overflow > Changed).
FolderEvent stronger(FolderEvent a, FolderEvent b);

class FolderWatch {
public:
    // Error: the log text ("fs watcher: failed to ..."), and the reason.
    static std::expected<FolderWatch, std::string> open(const std::string& path);

    int fd() const { return fd_.get(); }
    // Waits at most `timeout` for events and reads all that are queued.
    // Nothing when none was relevant.
    std::optional<FolderEvent> wait(std::chrono::milliseconds timeout);

private:
    explicit FolderWatch(base::UniqueFd fd) : fd_(std::move(fd)) {}
    base::UniqueFd fd_;
};

// The body of a folder-watcher source: reports every relevant wake-up until
// `stopped()` turns true, `report` returns false, or the folder went away
// (reported first). Failures to watch are logged and end it at once.
void run_folder_watch(const std::string& path, const std::function<bool(FolderEvent)>& report,
                      const std::function<bool()>& stopped,
                      std::chrono::milliseconds tick = std::chrono::milliseconds(100));

}  // namespace zorvik::watch
