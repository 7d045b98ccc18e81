/*
 * Reports when drives may have come or gone, from two sources: block device names created or
 * deleted in the device folder, and changes of the mount table. Each source has its own thread
 * that only raises a shared counter. The calling thread waits on that counter, lets a burst
 * settle, and calls the report function itself, so reports never overlap. It runs until it is told
 * to stop, the report function returns false, or no source could be started; both threads are
 * joined before it returns.
 */
#include "watch/drive_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "watch/folder_watch.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::watch {

namespace {

// Takes what follows "sd" or "vd": "a" and "a1" pass, "1" and "a1x" do not. The end of the text is
// tested separately because is_all_digits refuses an empty text.
bool is_lower_letters_then_digits(std::string_view rest) {
    std::size_t i = 0;
    while (i < rest.size() && rest[i] >= 'a' && rest[i] <= 'z') ++i;
    if (i == 0) return false;
    return i == rest.size() || is_all_digits(rest.substr(i));
}

// The unbounded signal queue of the drive watcher: a counter and a flag.
struct SignalQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t count = 0;
    bool closed = false;
    // Returns false once the queue is closed, which tells the mount table thread to end.
    bool signal() {
        std::lock_guard l(mutex);
        if (closed) return false;
        ++count;
        cv.notify_all();
        return true;
    }
};

}  // namespace

bool is_all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Splits at the first match and drops the separator. Both halves are views into `text` and live no
// longer than it does.
std::optional<std::pair<std::string_view, std::string_view>> split_once_char(std::string_view text, char c) {
    std::size_t at = text.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    return std::pair{text.substr(0, at), text.substr(at + 1)};
}

bool is_digits_or_partition(std::string_view text) {
    // Once a 'p' is found both sides need digits: "0" and "0p1" pass, "0p" and "0boot0" do not.
    if (auto parts = split_once_char(text, 'p')) return is_all_digits(parts->first) && is_all_digits(parts->second);
    return is_all_digits(text);
}

bool is_block_device_name(std::string_view name) {
    if (name.starts_with("sd") || name.starts_with("vd")) return is_lower_letters_then_digits(name.substr(2));
    if (name.starts_with("sr")) return is_all_digits(name.substr(2));
    if (name.starts_with("mmcblk")) return is_digits_or_partition(name.substr(6));
    if (name.starts_with("nvme")) {
        // "nvme0n1p2" leaves "0n1p2", split into "0" and "1p2", which passes. The controller
        // "nvme0" has no 'n' after its number and is refused, as it is no disk.
        auto parts = split_once_char(name.substr(4), 'n');
        return parts && is_all_digits(parts->first) && is_digits_or_partition(parts->second);
    }
    return false;
}

// One matching name is enough for the whole event; only the last path component is looked at.
bool block_device_event_filter(NotifyKind kind, const std::vector<std::string>& paths) {
    if (kind != NotifyKind::Create && kind != NotifyKind::Remove) return false;
    for (const auto& p : paths) {
        std::string_view path = p;
        std::size_t slash = path.rfind('/');
        std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (name.empty()) continue;
        if (is_block_device_name(name)) return true;
    }
    return false;
}

void mount_table_watch_thread(int fd, const std::function<bool()>& signal, const std::function<bool()>& stopped,
                              std::chrono::milliseconds tick) {
    // The thread owns the descriptor from here on, and it is closed on every way out.
    base::UniqueFd owned(fd);
    std::vector<char> buffer(std::size_t{64} * 1024);
    while (!stopped()) {
        // A mount table file always counts as readable, so waiting for POLLIN would return at
        // once; a change shows as POLLPRI and POLLERR. The tick limits how long a stop request
        // goes unnoticed.
        pollfd p{fd, POLLPRI | POLLERR, 0};
        int n = ::poll(&p, 1, static_cast<int>(tick.count()));
        if (n < 0) {
            if (errno == EINTR) continue;
            log::warn(kLogTarget, "drive watcher: poll on /proc/self/mounts failed",
                      {{"error", base::last_os_error_text()}});
            return;
        }
        if (n == 0) continue;
        // Reading the table to its end acknowledges the change notice.
        if (::lseek(fd, 0, SEEK_SET) == 0)
            while (::read(fd, buffer.data(), buffer.size()) > 0) {
            }
        if (!signal()) return;
    }
}

void run_drive_watch(const std::function<bool()>& report, const std::function<bool()>& stopped,
                     const DriveWatchOptions& options) {
    auto queue = std::make_shared<SignalQueue>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // `stopped` is held by reference, so the threads using this must be joined before the function
    // returns.
    const auto finished = [&, done] { return done->load() || stopped(); };

    std::vector<std::thread> producers;
    base::UniqueFd dev(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!dev) {
        log::warn(kLogTarget, "drive watcher: failed to create /dev watcher", {{"error", base::last_os_error_text()}});
    } else if (::inotify_add_watch(dev.get(), options.dev_dir.c_str(), IN_CREATE | IN_DELETE) < 0) {
        log::warn(kLogTarget, "drive watcher: failed to watch /dev; plugged-but-unmounted devices won't auto-appear",
                  {{"error", base::last_os_error_text()}});
        // Without the device watch the mount table thread still runs, so mounts are noticed but a
        // bare plug-in is not.
        dev.reset();
    }
    if (dev) {
        producers.emplace_back([fd = dev.get(), queue, finished, tick = options.tick] {
            alignas(inotify_event) char buf[16 * 1024];
            while (!finished()) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(tick.count())) <= 0) continue;
                ssize_t got;
                // Empties the event queue; this relies on the non-blocking descriptor, as a
                // blocking read would keep the thread from seeing a stop.
                while ((got = ::read(fd, buf, sizeof buf)) > 0) {
                    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                        inotify_event ev;
                        std::memcpy(&ev, buf + off, sizeof ev);
                        const std::string name =
                            ev.len ? std::string(buf + off + sizeof(inotify_event)) : std::string();
                        // Events vary in length: a 16-byte header with a name field of 16 bytes
                        // puts the next event 32 bytes on. The field is padded with zero bytes,
                        // which the string construction above drops.
                        off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
                        const NotifyKind kind = (ev.mask & IN_CREATE)   ? NotifyKind::Create
                                                : (ev.mask & IN_DELETE) ? NotifyKind::Remove
                                                                        : NotifyKind::Other;
                        if (block_device_event_filter(kind, {name})) queue->signal();
                    }
                }
            }
        });
    }
    const int mounts = ::open(options.mounts.c_str(), O_RDONLY | O_CLOEXEC);
    if (mounts < 0) {
        log::warn(kLogTarget, "drive watcher: failed to open /proc/self/mounts",
                  {{"error", base::last_os_error_text()}});
    } else {
        producers.emplace_back([mounts, queue, finished, tick = options.tick] {
            mount_table_watch_thread(
                mounts, [&] { return queue->signal(); }, finished, tick);
        });
    }

    // Waits for a signal, lets the burst settle, takes every signal that came
    // meanwhile and reports once.
    while (!stopped() && !producers.empty()) {
        {
            std::unique_lock l(queue->mutex);
            // The count is tested under the lock, so a signal raised before the wait began is not
            // missed. A timeout only leads back to the stop check.
            if (!queue->cv.wait_for(l, options.tick, [&] { return queue->count > 0; })) continue;
        }
        // Sleeps without the lock so that the threads can go on counting: a stick that adds sdb,
        // sdb1 and a mount within this time gives one report, not three.
        std::this_thread::sleep_for(options.settle);
        {
            std::lock_guard l(queue->mutex);
            // Reset before reporting, not after: a change that arrives while the report runs
            // raises the count again and gets a report of its own.
            queue->count = 0;
        }
        if (!report()) break;
    }
    {
        std::lock_guard l(queue->mutex);
        queue->closed = true;
    }
    // Must be set before the joins, since the loop can also end through report() while stopped()
    // is still false. Each thread sees it within about one tick.
    done->store(true);
    for (auto& t : producers) t.join();
}

}  // namespace zorvik::watch
