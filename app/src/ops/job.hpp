// The types of one file operation as the transfer queue hands it to the
// engine: the job kinds and their items, the events a running job reports,
// its outcome and the pair of cancel flags shared with the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zorvik/base/channel.hpp"
#include "zorvik/vfs/vfs.hpp"

namespace zorvik::trash {
class RecordsAhead;
}  // namespace zorvik::trash

namespace zorvik::ops {

using vfs::VfsPtr;

// One item of a local copy or move: `target` is the full path the item will
// have; `overwrite` lets an existing target file be replaced.
struct CopyItem {
    std::string source;
    std::string target;
    bool overwrite = false;
    friend bool operator==(const CopyItem&, const CopyItem&) = default;
};

// One item of a copy or move between two file systems.
struct VfsTransferItem {
    std::string source;
    std::string destination;
    VfsPtr source_vfs;
    VfsPtr destination_vfs;
    bool is_move = false;
    bool overwrite = false;
};

class CopySteps;
// `steps`: see CopySteps (local_copy.hpp); the program sets none.
struct CopyJob {
    std::vector<CopyItem> items;
    std::shared_ptr<const CopySteps> steps = nullptr;
};
struct MoveJob {
    std::vector<CopyItem> items;
    std::shared_ptr<const CopySteps> steps = nullptr;
};
struct VfsTransferJob {
    std::vector<VfsTransferItem> items;
};
// Local delete: `permanent` removes for good, otherwise the paths go to the trash.
struct DeleteJob {
    std::vector<std::string> paths;
    bool permanent = false;
    // Trash records written ahead for the chain this job runs in.
    std::shared_ptr<trash::RecordsAhead> ahead;
};
struct VfsDeleteJob {
    std::vector<std::string> paths;
    VfsPtr vfs;
};
struct PackJob {
    std::string archive;
    std::vector<vfs::PackSource> sources;
    std::string password;  // empty: none
    VfsPtr vfs;
    std::uint64_t volume_size = 0;
    std::uint32_t level = 0;
    bool encrypt_names = false;
    std::uint64_t total_files = 0;  // filled in after the selection was scanned
    // The user agreed to replace an archive file already at `archive`: the
    // new one is written beside it and replaces it once complete.
    bool overwrite = false;
};

// Kinds 0 to 5 in this order. A request holds many items; a job holds one
// item (or one pack).
using TransferJob = std::variant<CopyJob, MoveJob, VfsTransferJob, DeleteJob, VfsDeleteJob, PackJob>;
using TransferRequest = TransferJob;

struct JobOutcome {
    enum class Kind : std::uint8_t { Done, Failed, Cancelled };
    Kind kind = Kind::Done;
    std::string message;  // Failed only

    static JobOutcome done() { return {Kind::Done, {}}; }
    static JobOutcome failed(std::string message) { return {Kind::Failed, std::move(message)}; }
    static JobOutcome cancelled() { return {Kind::Cancelled, {}}; }
    bool is_done() const { return kind == Kind::Done; }
    bool is_failed() const { return kind == Kind::Failed; }
    bool is_cancelled() const { return kind == Kind::Cancelled; }
    friend bool operator==(const JobOutcome&, const JobOutcome&) = default;
};

struct Preparing {
    std::uint64_t files_found = 0;
    std::uint64_t bytes_found = 0;
    friend bool operator==(const Preparing&, const Preparing&) = default;
};
struct Totals {
    std::uint64_t total_bytes = 0;
    std::uint64_t total_files = 0;
    friend bool operator==(const Totals&, const Totals&) = default;
};
struct Progress {
    std::string current;
    std::uint64_t bytes_done = 0;
    std::uint64_t files_done = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
};
struct Finished {
    JobOutcome outcome;
    friend bool operator==(const Finished&, const Finished&) = default;
};

using OpEvent = std::variant<Preparing, Totals, Progress, Finished>;
using EventReceiver = base::Receiver<OpEvent>;

// The sending side of a job's channel. Sending does not change what the
// handle is, so it is allowed through a const reference.
// It either feeds a channel or hands each event to a function on the
// sending thread (a worker that runs many jobs in a row and reports them
// together); the function answers false when nobody listens any more.
class EventSender {
public:
    using Handler = std::function<bool(OpEvent)>;
    EventSender() = default;
    explicit EventSender(base::Sender<OpEvent> tx) : tx_(std::move(tx)) {}
    explicit EventSender(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}
    // Waits while the channel is full; false when the receiver is gone.
    bool send(OpEvent event) const {
        if (handler_) return (*handler_)(std::move(event));
        return tx_.send(std::move(event));
    }
    base::TrySend try_send(OpEvent event) const {
        if (handler_) return (*handler_)(std::move(event)) ? base::TrySend::Sent : base::TrySend::Closed;
        return tx_.try_send(std::move(event));
    }

private:
    mutable base::Sender<OpEvent> tx_;
    std::shared_ptr<const Handler> handler_;
};

// A job channel of `bound` events.
inline std::pair<EventSender, EventReceiver> make_event_channel(std::size_t bound) {
    auto [tx, rx] = base::make_channel<OpEvent>(bound);
    return {EventSender(std::move(tx)), std::move(rx)};
}

// Both flags start false and are only ever switched to true by the window.
struct CancelFlags {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> remove_partial = std::make_shared<std::atomic<bool>>(false);

    bool stopped() const { return stop->load(std::memory_order_acquire); }
    bool removing_partial() const { return remove_partial->load(std::memory_order_acquire); }
};

// Bound of the window channel and of every worker channel.
inline constexpr std::size_t kEventChannelBound = 64;

// The label of a path in events and logs: its last component as text, "?"
// when it has none.
std::string item_label(const std::string& path);

// The op value that names a job in log events ("copy", "vfs_move", ...).
std::string op_name(const TransferJob& job);

}  // namespace zorvik::ops
