#include "zorvik/plugin_protocol/download_batch.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "zorvik/base/process.hpp"
#include "zorvik/plugin_protocol/packer.hpp"

namespace zorvik::plugin_protocol {

namespace {

// How long a wait for a writer goes between two looks at a cancel.
constexpr std::chrono::milliseconds kCancelLook{50};
// How many items are told of between two looks at a cancel while the
// writers keep ahead.
constexpr std::size_t kLookEvery = 32;
// The most shared entries read into memory before the writers copy them.
constexpr std::size_t kLoadItems = 128;
constexpr std::uint64_t kLoadBytes = 32u << 20;

// Copies `count` items on `writers` threads, each as `copy(at)` does it, and
// tells of each in turn through `told(at, outcome)` on this thread, which
// looks for the host's cancel meanwhile. Cancelled: each writer stops after
// the item it is on, and what was finished but not told of yet goes to
// `untold(at, outcome)`. Without threads the items are copied here, one by one.
template <class Copy, class Told, class Untold>
PluginResult<void> copy_on_writers(std::size_t count, unsigned writers, const ProgressSink& progress,
                                   std::atomic<bool>* cancel_seen, const Copy& copy, const Told& told,
                                   const Untold& untold) {
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<std::optional<PluginResult<void>>> outcomes(count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    // The item this thread waits for, if it waits: only its writer wakes it.
    std::size_t awaited = count;
    auto work = [&] {
        for (std::size_t at; !stop.load(std::memory_order_relaxed) && (at = next.fetch_add(1)) < count;) {
            auto outcome = copy(at);
            std::lock_guard lock(mutex);
            outcomes[at] = std::move(outcome);
            if (at == awaited) finished.notify_one();
        }
    };
    std::vector<std::jthread> threads;
    try {
        while (threads.size() < writers) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads: those started do the work; with none, this one does.
    }
    if (threads.empty()) {
        for (std::size_t at = 0; at < count; ++at) {
            if (progress.cancelled()) return std::unexpected(cancelled_error());
            told(at, copy(at));
        }
        return {};
    }
    std::size_t at = 0, since_look = 0;
    bool cancelled = false;
    std::unique_lock lock(mutex);
    while (at < count && !cancelled) {
        awaited = at;
        const bool ready = finished.wait_for(lock, kCancelLook, [&] { return outcomes[at].has_value(); });
        awaited = count;
        if (!ready || ++since_look == kLookEvery) {
            since_look = 0;
            lock.unlock();
            cancelled = progress.cancelled();
            lock.lock();
            continue;
        }
        auto outcome = std::move(*outcomes[at]);
        lock.unlock();
        told(at++, outcome);
        lock.lock();
    }
    lock.unlock();
    if (cancelled && cancel_seen != nullptr) cancel_seen->store(true);
    stop.store(true);
    threads.clear();  // joined
    if (!cancelled) return {};
    for (; at < count; ++at)
        if (outcomes[at]) untold(at, *outcomes[at]);
    return std::unexpected(cancelled_error());
}

}  // namespace

PluginResult<void> write_batch_file(const DownloadItem& item, const std::function<PluginResult<void>(int fd)>& write) {
    if (!item.create) {
        auto out = open_local_target(item.local_destination, 0, false);
        if (!out) return std::unexpected(std::move(out.error()));
        if (auto w = write(out->get()); !w) return w;
        return close_local_target(*out);
    }
    // A file made without a name goes by itself when the copy fails.
    bool unnamed = false;
    auto out = create_batch_target(item, unnamed);
    if (!out) return std::unexpected(std::move(out.error()));
    auto done = write(out->get());
    if (done) done = close_local_target(*out, &item, unnamed);
    if (!done && !unnamed) ::unlink(item.local_destination.c_str());
    return done;
}

PluginError batch_size_error(std::uint64_t entry_size, std::uint64_t listed_size) {
    return PluginError::other(fmt::format("the entry holds {} bytes, its listed size is {}", entry_size, listed_size));
}

PluginResult<void> copy_batch(const Op::DownloadBatch& request, std::size_t count,
                              const std::function<const BatchPlace&(std::size_t)>& place,
                              const ProgressSink& progress, const BatchCopy& how) {
    auto cancelled = [&] {
        if (how.on_cancel) how.on_cancel();
        return std::unexpected(cancelled_error());
    };
    const unsigned writers = how.writers >= 2 ? std::min(how.writers, base::usable_processors()) : how.writers;
    for (std::size_t k = 0; k < count;) {
        // Stopped: the items not told of are not copied.
        if (progress.cancelled()) return cancelled();
        std::size_t run = k;
        while (run < count && place(run).shared) ++run;
        if (run - k >= 2 && writers >= 2) {
            if (how.load) {
                // Read first, a few MiB at a time, in order.
                std::size_t loaded = k;
                for (std::uint64_t bytes = 0; loaded < run && loaded - k < kLoadItems && bytes < kLoadBytes; ++loaded) {
                    how.load(loaded);
                    bytes += place(loaded).size;
                }
                if (progress.cancelled()) return cancelled();
                run = loaded;
            }
            auto tell = [&](std::size_t at, const PluginResult<void>& outcome) {
                progress.item_done(place(k + at).index, outcome);
            };
            // Finished as the host cancelled: a file the host was still to
            // name is taken back (it has stopped); the rest is told of.
            auto untold = [&](std::size_t at, const PluginResult<void>& outcome) {
                const DownloadItem& asked = request.items[place(k + at).index];
                if (outcome && asked.create && asked.publish_as.empty()) {
                    ::unlink(asked.local_destination.c_str());
                    return;
                }
                tell(at, outcome);
            };
            if (auto r = copy_on_writers(
                    run - k, writers, progress, how.cancel_seen, [&](std::size_t at) { return how.copy(k + at); },
                    tell, untold);
                !r) {
                return cancelled();
            }
            k = run;
            continue;
        }
        if (how.before) how.before(k);
        auto done = how.copy(k);
        if (!done && progress.cancelled()) return cancelled();
        progress.item_done(place(k).index, done);
        ++k;
    }
    return {};
}

}  // namespace zorvik::plugin_protocol
