// Plugin processes: the per-program PluginHost and the PluginProcess record
// shared by the file systems a plugin serves. A record starts its plugin
// program on the first request (socket, child, handshake, capability query,
// secret delivery), runs requests one at a time with per-kind time-outs,
// restarts once after a lost connection, and is stopped when idle, when its
// last handle goes (in the background) or when the host goes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/base/process.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/vfs/vfs.hpp"
#include "zorvik/plugin_protocol/messages.hpp"

namespace zorvik::plugin_host {

namespace proto = zorvik::plugin_protocol;

using Clock = std::chrono::steady_clock;

// The time-out of a request, by its kind (120 s or 3600 s).
std::chrono::seconds request_timeout_for(proto::OpKind kind);

// True for the requests that change nothing and stand on their own (List,
// Stat, Read, ReadRange, StatTree, QueryCaps, OpenReadStream, DownloadLocal,
// whose local file a new process writes anew): only these are sent again
// when the connection broke after the request was written.
bool request_is_retryable(proto::OpKind kind);

// True for the requests that may change something in the plugin's file
// system (Mkdir, Rename, Remove, Trash, Write, WriteChunk, Pack, UploadLocal,
// AddLocal): one that was lost half-way may have been carried out.
bool request_changes_data(proto::OpKind kind);

// The text, or its first n bytes (moved back to a character boundary)
// followed by "…".
std::string truncate_with_ellipsis(std::string text, std::size_t n);

// Settings of a host, copied into every record it registers. Tests shorten
// the time-outs and inject the clock of the idle check.
struct HostOptions {
    std::chrono::milliseconds spawn_timeout{8000};
    // Read time-out while waiting for Hello after the plugin connected.
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(3600)};
    // How long a plugin has to exit after its socket is closed.
    std::chrono::milliseconds stop_grace{2000};
    std::chrono::seconds idle_threshold{60};
    // Time-out of a request; empty: request_timeout_for.
    std::function<std::chrono::milliseconds(proto::OpKind)> request_timeout;
    // The monotonic clock of last_used and the idle check; empty: steady_clock.
    std::function<Clock::time_point()> clock;
};

// A live plugin process: the child and its connected socket.
struct RunningPlugin {
    base::Child child;
    base::UniqueFd socket;
};

// Callback of Progress messages: (items done, item name).
using RequestProgress = std::function<void(std::uint64_t, const std::string&)>;
// Callback of the ItemDone messages of a batch request.
using ItemDoneCallback = std::function<void(const proto::PluginMessage::ItemDone&)>;

// What a caller gives a request beside its op.
struct CallOptions {
    const RequestProgress* progress = nullptr;
    const ItemDoneCallback* item_done = nullptr;
    // When this turns true while the request runs, the plugin is sent a
    // Cancel of it (once), and its answer is still awaited: a plugin that
    // stops answers at once, one that cannot stop answers when done.
    const std::atomic<bool>* stop = nullptr;
};

class PluginHost;

class PluginProcess : public std::enable_shared_from_this<PluginProcess> {
public:
    // A record not registered with any host (a forked connection).
    static std::shared_ptr<PluginProcess> create(std::string exe, std::vector<std::string> args,
                                                 HostOptions options = {});
    // Shuts the record down for good; a live process is handed to the
    // background stopper, so this never waits for the plugin.
    ~PluginProcess();
    PluginProcess(const PluginProcess&) = delete;
    PluginProcess& operator=(const PluginProcess&) = delete;

    // Runs one request (starting the process when none runs). Blocks; never
    // call it on the GUI thread.
    vfs::VfsResult<proto::Reply> call(const proto::Op& op, const CallOptions& options = {});

    const std::string& exe() const { return exe_; }
    const std::vector<std::string>& args() const { return args_; }
    const HostOptions& options() const { return options_; }
    std::chrono::milliseconds spawn_timeout() const { return options_.spawn_timeout; }
    // File name of exe, lossy UTF-8 (the whole path when it has none).
    std::string display_name() const;

    vfs::Capabilities capabilities() const;
    void set_capabilities(const vfs::Capabilities& caps);
    std::optional<std::string> unlock_password() const;
    void set_unlock_password(std::optional<std::string> password);

    Clock::time_point last_used() const;
    // Process id of the most recent child (0 before the first start).
    pid_t pid() const { return pid_.load(); }
    // How many processes were started for this record: a change tells a
    // caller that state the plugin held (an open read stream) is gone.
    std::uint64_t starts() const { return starts_.load(); }
    // Socket name of the most recent start attempt (for logs and tests).
    std::string socket_name() const;
    bool shutting_down() const { return shutting_down_.load(); }
    // The failure of a start that ended while the plugin was opening its
    // input; once set, no further process is started for this record.
    std::optional<vfs::VfsError> open_failure() const;
    // True when a process is in the slot (false while the slot is busy).
    bool has_process();

    // Shuts the record down for good: no further start; a live process is
    // stopped in the background; one stuck in a request is killed.
    void shutdown();

    // Stops the process now when it has been idle for the threshold, unless
    // a request runs. True when one was stopped.
    bool reap_if_idle(Clock::time_point now);

    // What another program needs to start the same plugin.
    vfs::PluginSpawnInfo spawn_info() const;

private:
    PluginProcess(std::string exe, std::vector<std::string> args, HostOptions options);

    vfs::VfsResult<RunningPlugin> spawn();
    std::chrono::milliseconds timeout_of(proto::OpKind kind) const;
    Clock::time_point now() const;
    void forget_kill_handle();
    void take_and_stop(std::optional<RunningPlugin>& slot);

    const std::string exe_;
    const std::vector<std::string> args_;
    const HostOptions options_;

    std::mutex running_mutex_;
    std::optional<RunningPlugin> running_;

    mutable std::mutex last_used_mutex_;
    Clock::time_point last_used_;

    // A request that cost the plugin its connection on its retry too (an
    // answer the plugin dies of, such as a server's endless reply): the same
    // request is not sent to a new process again until `fatal_until_`.
    std::optional<proto::Op> fatal_op_;
    Clock::time_point fatal_until_;

    std::atomic<std::uint64_t> next_request_id_{1};

    mutable std::mutex caps_mutex_;
    vfs::Capabilities capabilities_;

    mutable std::mutex password_mutex_;
    std::optional<std::string> unlock_password_;

    std::atomic<pid_t> pid_{0};
    std::atomic<std::uint64_t> starts_{0};
    std::atomic<bool> shutting_down_{false};

    // A duplicate of the live child's pidfd, so that shutdown can kill a
    // plugin that is stuck in a request without taking the slot's lock and
    // without ever signalling a reused pid.
    mutable std::mutex kill_mutex_;
    std::shared_ptr<base::UniqueFd> kill_handle_;

    mutable std::mutex name_mutex_;
    std::string socket_name_;

    // Set when a started plugin ended before its handshake, i.e. while it
    // opened its archive or connection: that input is what killed it, so the
    // record starts no new process and answers this error instead. Opening
    // the same archive again makes a new record.
    mutable std::mutex open_failure_mutex_;
    std::optional<vfs::VfsError> open_failure_;
};

using PluginProcessPtr = std::shared_ptr<PluginProcess>;

// One per program: the list of every record it registered (weakly held).
class PluginHost {
public:
    static std::shared_ptr<PluginHost> create(std::chrono::milliseconds spawn_timeout);
    static std::shared_ptr<PluginHost> create(HostOptions options);
    // Shuts down every record still alive and waits (bounded by the stop
    // grace period, stops running side by side) for their processes to end.
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // A new record with the host's settings, registered in the list. Starts
    // nothing.
    PluginProcessPtr add_process(std::string exe, std::vector<std::string> args);

    // One idle pass: drops dead entries, stops processes idle for the
    // threshold or more. Returns the number stopped.
    std::size_t reap_idle();

    // Every record alive, shut down for good (the host's destructor does this).
    void shutdown_all();

    const HostOptions& options() const { return options_; }
    // Entries in the list, dead ones included (for tests).
    std::size_t entry_count() const;

private:
    explicit PluginHost(HostOptions options) : options_(std::move(options)) {}
    HostOptions options_;
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<PluginProcess>> processes_;
};

using PluginHostPtr = std::shared_ptr<PluginHost>;

// Outcome of one exchange: the reply, or a failure flagged timed out or not.
// `sent` tells whether the whole request had been written: before that the
// plugin cannot have carried it out.
struct ExchangeFailure {
    bool timed_out = false;
    bool sent = true;
    // The answer came but is larger than the message limit.
    bool too_large = false;
};

// Sends one request and waits for its Response, passing its Progress and
// ItemDone messages to the callbacks of `options` and its stop on to the
// plugin as a Cancel. The time-out bounds each write and each wait for a
// message.
std::expected<proto::Reply, ExchangeFailure> exchange_request(int socket, std::uint64_t request_id,
                                                              const proto::Op& op, const CallOptions& options,
                                                              std::chrono::milliseconds timeout);

// The waiting half of exchange_request, for a request already sent: its
// Response, with its Progress and ItemDone messages passed on as there. The
// caller has set the socket's timeouts.
std::expected<proto::Reply, ExchangeFailure> await_reply(int socket, std::uint64_t request_id,
                                                         const CallOptions& options, std::chrono::milliseconds timeout);

// Closes the socket, waits up to `grace` for the child to exit, then kills
// it; always reaps it.
void stop_plugin(RunningPlugin plugin, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

// Hands a process to the background stopper (never blocks).
void stop_plugin_in_background(RunningPlugin plugin, std::chrono::milliseconds grace);

// Waits until every background stop has ended, at most `limit`. True when
// none is left.
bool wait_for_background_stops(std::chrono::milliseconds limit);

// Body of the standard-error thread: logs the plugin's lines (cut at 8192
// bytes, empty ones skipped) up to 1 MiB, then one notice, and drains the
// pipe to its end. Takes ownership of `fd`.
void forward_plugin_stderr(const std::string& display_name, base::UniqueFd fd);

}  // namespace zorvik::plugin_host
