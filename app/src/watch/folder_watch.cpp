#include "watch/folder_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"

namespace zorvik::watch {

namespace {

// Changes of the folder's own entries and of the folder itself. Access and
// metadata events (IN_ACCESS, IN_OPEN, IN_CLOSE_*, IN_ATTRIB) are not asked
// for, so reading a file or touching its times wakes nobody.
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

int rank(FolderEvent e) { return static_cast<int>(e); }

std::string watch_error_text(int err) {
    if (err == ENOSPC) return "OS file watch limit reached.";
    return base::os_error_text(err);
}

}  // namespace

std::optional<FolderEvent> classify_mask(std::uint32_t mask) {
    if (mask & IN_Q_OVERFLOW) return FolderEvent::Overflow;
    if (mask & IN_UNMOUNT) return FolderEvent::Unmounted;
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) return FolderEvent::Gone;
    if (mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY)) return FolderEvent::Changed;
    return std::nullopt;
}

FolderEvent stronger(FolderEvent a, FolderEvent b) { return rank(a) >= rank(b) ? a : b; }

std::expected<FolderWatch, std::string> FolderWatch::open(const std::string& path) {
    base::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) {
        const int err = errno;
        log::warn(kLogTarget, "fs watcher: failed to create watcher", {{"error", watch_error_text(err)}});
        return std::unexpected(watch_error_text(err));
    }
    if (::inotify_add_watch(fd.get(), path.c_str(), kWatchMask) < 0) {
        const int err = errno;
        log::warn(kLogTarget, "fs watcher: failed to watch path", {{"path", path}, {"error", watch_error_text(err)}});
        return std::unexpected(watch_error_text(err));
    }
    return FolderWatch(std::move(fd));
}

std::optional<FolderEvent> FolderWatch::wait(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n <= 0) return std::nullopt;
    std::optional<FolderEvent> out;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        ssize_t got = ::read(fd_.get(), buf, sizeof buf);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            break;  // EAGAIN: the queue is empty
        }
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event ev;
            std::memcpy(&ev, buf + off, sizeof ev);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            if (auto kind = classify_mask(ev.mask)) out = out ? stronger(*out, *kind) : *kind;
        }
    }
    return out;
}

void run_folder_watch(const std::string& path, const std::function<bool(FolderEvent)>& report,
                      const std::function<bool()>& stopped, std::chrono::milliseconds tick) {
    auto watch = FolderWatch::open(path);
    if (!watch) return;
    // Changes are told at most once per tick: a burst of them (many files
    // copied into the folder) costs the window one message per tick. Within
    // a tick of the last report the watcher sleeps instead of waiting on the
    // queue, so the burst's events queue up without waking anybody (every
    // wake-up is paid for by the process making the changes) and are read
    // at the tick in one go. The folder going away is told at once, or at
    // the end of such a sleep.
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now() - tick;
    while (!stopped()) {
        auto held = watch->wait(tick);
        while (held) {
            const bool ends = *held == FolderEvent::Gone || *held == FolderEvent::Unmounted;
            const auto now = Clock::now();
            if (!ends && now - last < tick) {
                std::this_thread::sleep_for(last + tick - now);
                if (stopped()) return;
                if (auto more = watch->wait(std::chrono::milliseconds(0))) held = stronger(*held, *more);
                continue;
            }
            if (!report(*held)) return;
            if (ends) return;
            last = now;
            held.reset();
        }
    }
}

}  // namespace zorvik::watch
