// The loop of a DownloadBatch request, shared by the archive plugins: every
// item's entry found (a missing one, or a file to be made whose entry is not
// its listed size, is told of as failed at once), the entries copied in the
// order the plugin reads best, each told of as it is done (ItemDone), the
// host's cancel seen between items. A cancel ends the request with the
// cancelled error: what was not told of by then was not copied.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "zorvik/plugin_protocol/plugin.hpp"

namespace zorvik::plugin_protocol {

// The writer threads a batch gives its runs of small files at the most, and
// the largest file such a run takes.
inline constexpr unsigned kBatchWriters = 4;
inline constexpr std::uint64_t kSharedCopyMax = 4u << 20;

// One item of a batch as the plugin found it.
struct BatchPlace {
    std::size_t index = 0;    // its place in the request (set by find_batch_entries)
    std::uint64_t size = 0;   // the entry's size, held against a file to be made's listed size
    std::uint64_t order = 0;  // where it comes in the read order (lower first, ties as asked)
    // Small, its data needs no decoding: copied on the writer threads beside
    // the others of its kind, where the kernel's work per file is most of
    // the cost.
    bool shared = false;
};

// With the plugin's own handle on the entry.
template <class Entry>
struct BatchEntry : BatchPlace {
    Entry entry{};
};

// How the loop copies the entries, by their place `at` in the read order.
struct BatchCopy {
    // Copies one entry into its item's file (on a writer thread when shared).
    std::function<PluginResult<void>(std::size_t at)> copy;
    // Before an entry that is not shared is copied, on the request's thread.
    std::function<void(std::size_t at)> before;
    // For a plugin that reads its entries in order: reads a shared entry
    // into memory on the request's thread, in their order, before a writer
    // thread copies it (a failure is the plugin's to keep and answer from
    // `copy`). Shared entries are then read a few MiB at a time, each run
    // copied by the writers while nothing else is read.
    std::function<void(std::size_t at)> load;
    // Once, when a cancel ends the batch.
    std::function<void()> on_cancel;
    // Threads for the runs of shared entries at the most (fewer where the
    // process has fewer processors; below 2: all on this thread).
    unsigned writers = 1;
    // Set once the loop has seen the host's cancel, before it waits for its
    // writers: a writer that waits for data looks at it (only the request's
    // thread may look at the connection).
    std::atomic<bool>* cancel_seen = nullptr;
};

// Writes one item's file with `write(fd)`: into the host's file from its
// start, or, with `create`, into a file it makes (exclusively, with the
// item's mode), which then takes its time and, with `publish_as`, its name
// once whole. A failure leaves no file the batch made.
PluginResult<void> write_batch_file(const DownloadItem& item, const std::function<PluginResult<void>(int fd)>& write);

// The error of an item to be made whose entry is not the size the host listed.
PluginError batch_size_error(std::uint64_t entry_size, std::uint64_t listed_size);

// Copies `count` entries (`place(at)` says which item each is) in their order.
PluginResult<void> copy_batch(const Op::DownloadBatch& request, std::size_t count,
                              const std::function<const BatchPlace&(std::size_t)>& place,
                              const ProgressSink& progress, const BatchCopy& how);

// Finds the entry of each item with `find(item)` (a PluginResult of
// BatchEntry<Entry>), tells of those that fail, and sorts the rest into
// their read order.
template <class Entry, class Find>
std::vector<BatchEntry<Entry>> find_batch_entries(const Op::DownloadBatch& request, const ProgressSink& progress,
                                                  Find&& find) {
    std::vector<BatchEntry<Entry>> found;
    found.reserve(request.items.size());
    for (std::size_t i = 0; i < request.items.size(); ++i) {
        const DownloadItem& asked = request.items[i];
        PluginResult<BatchEntry<Entry>> entry = find(asked);
        if (!entry) {
            progress.item_done(i, std::unexpected(std::move(entry.error())));
            continue;
        }
        // A file to be made for the size the host listed: another size is
        // refused before anything is written.
        if (asked.create && entry->size != asked.size) {
            progress.item_done(i, std::unexpected(batch_size_error(entry->size, asked.size)));
            continue;
        }
        entry->index = i;
        found.push_back(std::move(*entry));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const BatchPlace& a, const BatchPlace& b) { return a.order < b.order; });
    return found;
}

template <class Entry>
PluginResult<void> copy_batch(const Op::DownloadBatch& request, const std::vector<BatchEntry<Entry>>& entries,
                              const ProgressSink& progress, const BatchCopy& how) {
    return copy_batch(
        request, entries.size(), [&](std::size_t at) -> const BatchPlace& { return entries[at]; }, progress, how);
}

}  // namespace zorvik::plugin_protocol
