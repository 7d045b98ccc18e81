/*
 * Starts plugin executables as child processes and exchanges requests with them over a Unix
 * socket. A call on a PluginProcess takes the running slot, starts a child if the slot is empty,
 * writes the request and reads messages until the matching response; depending on how an exchange
 * fails, the child is stopped and the request may go once to a new one. A start runs in a fixed
 * order: listen, create the child on the spawner thread, accept its connection, check its
 * greeting, then read its capabilities and send it a remembered password. The running slot's mutex
 * is held for the whole of a call, so the small pieces of state have mutexes of their own, and
 * shutdown can reach a stuck child through a separate kill handle. PluginHost keeps weak
 * references to the records and sweeps them for idle plugins or shuts them down together.
 */
#include "zorvik/plugin_host/plugin_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "zorvik/base/channel.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/unix_socket.hpp"
#include "zorvik/plugin_protocol/wire.hpp"

namespace zorvik::plugin_host {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "plugin_host";
// Progress and ItemDone messages are counted apart, so one request may bring up to this many of
// each.
constexpr std::uint64_t kMaxProgressPerRequest = 1'000'000;
// How often a request with a stop flag looks at it while it waits.
constexpr std::chrono::milliseconds kStopPollSlice{50};
// How long a request that killed the plugin on its retry too is refused.
constexpr std::chrono::seconds kFatalRequestPause{60};
constexpr std::size_t kStderrReadSize = 4096;
// A longer line is not dropped but logged in pieces of this size: 20,000 bytes without a newline
// come out as 8192, 8192 and 3616.
constexpr std::size_t kStderrLineCap = 8192;
// Counted for one child process, in raw bytes of its lines. The check comes before a line is
// logged, so the last line may run past the cap.
constexpr std::size_t kStderrLogCap = 1u << 20;

// One counter for the whole program: every start attempt gets its own name.
std::atomic<std::uint64_t> g_socket_counter{0};

// Gives an empty string when the path has no file name, unlike display_name(), which falls back to
// the whole path.
std::string exe_file_name(const std::string& exe) {
    auto name = base::path_file_name(exe);
    return name ? base::display_lossy(*name) : std::string{};
}

// Durations the way the messages show them: "8s", "1.5s", "250ms".
std::string duration_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    if (ms > 1000) {
        // The remainder is padded to three digits before the zeros at its end go: 1050 ms gives
        // "050", then "05", so "1.05s". Without the padding it would read "1.5s". The trimming
        // loop ends because a remainder of 0 has already returned above.
        std::string frac = fmt::format("{:03}", ms % 1000);
        while (frac.back() == '0') frac.pop_back();
        return fmt::format("{}.{}s", ms / 1000, frac);
    }
    return fmt::format("{}ms", ms);
}

void set_thread_name(std::thread& t, const std::string& name) {
    // The kernel keeps at most 15 bytes of a thread's name.
    std::string shortened = name.substr(0, 15);
    ::pthread_setname_np(t.native_handle(), shortened.c_str());
}

// ---- the spawner thread --------------------------------------------------

using SpawnReply = std::expected<base::Child, int>;

// The reply carries either the child or the errno of the failed spawn, so the thread that submits
// a job can wait on its own channel.
struct SpawnJob {
    base::SpawnOptions options;
    base::Sender<SpawnReply> reply;
};

// Every plugin child is created by this one long-lived thread: a plugin's
// parent-death signal follows the thread that created it, so a pool thread
// that ends would take its plugins with it.
class Spawner {
public:
    static Spawner* get() {
        // The initialiser runs once, even with several threads calling. A failed start is
        // remembered as null too, so later calls do not try again and plugin starts fail from then
        // on.
        static Spawner* instance = [] {
            auto* s = new Spawner();  // lives until the program ends
            if (!s->start()) {
                delete s;
                return static_cast<Spawner*>(nullptr);
            }
            return s;
        }();
        return instance;
    }

    // The result says only that the job is queued; whether the child could be created comes
    // through the reply channel.
    bool submit(SpawnJob job) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
        wake_.notify_one();
        return true;
    }

private:
    bool start() {
        try {
            std::thread t([this] { loop(); });
            set_thread_name(t, "plugin-spawner");
            // The detached thread keeps using this object, so the object must not be deleted once
            // start() has returned true.
            t.detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    // Jobs are carried out one after another in the order they came. The lock covers only taking a
    // job from the queue, so other threads can submit while a spawn is under way.
    [[noreturn]] void loop() {
        for (;;) {
            SpawnJob job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job.reply.send(base::spawn(job.options));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<SpawnJob> queue_;
};

// ---- background stops ----------------------------------------------------

struct StopTracker {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t pending = 0;
};

StopTracker& stop_tracker() {
    static StopTracker* t = new StopTracker();  // used by detached threads until exit
    return *t;
}

// Returns -1 with errno set on failure. A pidfd names one exact process, so a pid that has been
// given to another process cannot be hit by mistake.
int sys_pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// ---- the connection wait -------------------------------------------------

struct AcceptOutcome {
    base::UniqueFd socket;
    int error = 0;       // accept failed with this errno
    bool timed_out = false;
};

// Accepts the one connection of a start: only from the child we started
// (same uid, its pid); any other peer is closed and the wait goes on until
// the deadline.
AcceptOutcome accept_plugin_connection(int listener, pid_t child_pid, std::optional<Clock::time_point> deadline,
                                       const std::string& plugin) {
    AcceptOutcome out;
    for (;;) {
        // A negative wait makes poll() wait without limit, which is what a start without a
        // deadline gets.
        int wait_ms = -1;
        if (deadline) {
            // Rounding up keeps the last fraction of a millisecond: with 0.4 ms left the wait is 1
            // ms, where rounding down would give 0 and report the timeout early.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) {
                out.timed_out = true;
                return out;
            }
            wait_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        }
        pollfd p{listener, POLLIN, 0};
        int rc = ::poll(&p, 1, wait_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            out.error = errno;
            return out;
        }
        if (rc == 0) continue;  // the deadline is checked above
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // The connection can vanish between poll() and accept4(), or a signal can interrupt
            // the call. Neither is a fault of the listener, so the wait goes on against the same
            // deadline.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            out.error = errno;
            return out;
        }
        // Owning the descriptor from here on means that the continue below closes a refused
        // connection.
        base::UniqueFd conn(fd);
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel supplies these credentials, not the peer. The pid must be the child's own, so
        // a connection made by a helper process that the plugin started is refused as well.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid() ||
            cred.pid != child_pid) {
            log::warn(kTarget, "refused a plugin connection from a process we did not start",
                      {{"plugin", plugin}, {"peer_pid", std::to_string(cred.pid)}, {"peer_uid", std::to_string(cred.uid)}});
            continue;
        }
        out.socket = std::move(conn);
        return out;
    }
}




}  // namespace

// ---- free functions ------------------------------------------------------

std::chrono::seconds request_timeout_for(proto::OpKind kind) {
    using K = proto::OpKind;
    // The value limits the silence before the next message, not the whole request, because
    // await_reply() starts its clock again after each message. Kinds not listed get the hour.
    switch (kind) {
        case K::List:
        case K::QueryCaps:
        case K::ReadRange:
        case K::Unlock:
        case K::Stat:
        case K::ReadStreamNext:
        case K::CloseReadStream:
        case K::StatTree: return 120s;
        default: return 3600s;
    }
}

bool request_is_retryable(proto::OpKind kind) {
    using K = proto::OpKind;
    // A listed kind must give a usable result in a fresh process. OpenReadStream qualifies because
    // the new process opens its own stream; ReadStreamNext and CloseReadStream do not, as they
    // need one opened earlier. Kinds not listed are not sent again once they have been written.
    switch (kind) {
        case K::List:
        case K::Stat:
        case K::Read:
        case K::ReadRange:
        case K::StatTree:
        case K::QueryCaps:
        case K::OpenReadStream:
        case K::DownloadLocal: return true;
        default: return false;
    }
}

bool request_changes_data(proto::OpKind kind) {
    using K = proto::OpKind;
    // Decides only how call() words a lost connection. A kind not listed here is reported as
    // "nothing was changed", so a new kind that changes data must be added.
    switch (kind) {
        case K::Mkdir:
        case K::Rename:
        case K::Remove:
        case K::Trash:
        case K::Write:
        case K::WriteChunk:
        case K::Pack:
        case K::UploadLocal:
        case K::AddLocal: return true;
        default: return false;
    }
}

std::string truncate_with_ellipsis(std::string text, std::size_t n) {
    if (text.size() <= n) return text;
    // Steps back from the cut while it points inside a UTF-8 character. For "aé", bytes 61 C3 A9,
    // and n = 2, text[2] is a continuation byte and k drops to 1, which gives "a…". The ellipsis
    // adds three bytes, so the result can be up to n + 3 bytes long.
    std::size_t k = n;
    while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    text.resize(k);
    text += "\xE2\x80\xA6";
    return text;
}

std::expected<proto::Reply, ExchangeFailure> exchange_request(int socket, std::uint64_t request_id,
                                                              const proto::Op& op, const CallOptions& options,
                                                              std::chrono::milliseconds timeout) {
    (void)proto::set_socket_timeouts(socket, timeout, timeout);
    const auto start = Clock::now();
    proto::PluginMessage request = proto::PluginMessage::Request{request_id, op};
    // A failed write is reported as not sent, which lets call() pass even a request that changes
    // data to a new process. If the write ran out of time, the failure is marked as timed out and
    // call() does not retry.
    if (auto w = proto::write_message(socket, request); !w) {
        return std::unexpected(ExchangeFailure{Clock::now() - start >= timeout || w.error().timed_out(), false});
    }
    return await_reply(socket, request_id, options, timeout);
}

// Reads until the response to request_id arrives, handing progress and finished items to the
// callbacks on the way. The timeout starts anew with each message: at 120 s, a plugin that reports
// every 100 s does not time out. The socket's own timeouts must already be set by the caller,
// since they bound the blocking read.
std::expected<proto::Reply, ExchangeFailure> await_reply(int socket, std::uint64_t request_id,
                                                         const CallOptions& options, std::chrono::milliseconds timeout) {
    std::uint64_t progress_seen = 0;
    std::uint64_t items_seen = 0;
    bool cancel_sent = false;
    for (;;) {
        const auto waited_from = Clock::now();
        // Once the cancel is sent this block is skipped, and the plugin still has to answer: the
        // read below waits for its response under the normal timeout.
        if (options.stop && !cancel_sent) {
            // The wait goes in slices, so that a stop reaches the plugin
            // within one of them.
            for (;;) {
                if (options.stop->load(std::memory_order_acquire)) {
                    // A lost cancel only leaves the plugin working to its end.
                    (void)proto::write_message(socket, proto::PluginMessage::Cancel{request_id});
                    cancel_sent = true;
                    break;
                }
                pollfd p{socket, POLLIN, 0};
                const int rc = ::poll(&p, 1, static_cast<int>(kStopPollSlice.count()));
                // Data, a hangup or a real poll() error all leave the loop, and the read below
                // finds out which it was. An empty slice or a signal only leads to the timeout
                // check.
                if (rc > 0 || (rc < 0 && errno != EINTR)) break;
                if (Clock::now() - waited_from >= timeout) return std::unexpected(ExchangeFailure{true});
            }
        }
        auto msg = proto::read_message(socket);
        if (!msg) {
            bool timed_out = Clock::now() - waited_from >= timeout || msg.error().timed_out();
            // The reader refuses such a message from its header on.
            const bool too_large = msg.error().kind == proto::ProtocolError::Kind::Decode &&
                                   msg.error().text().starts_with("message too large");
            return std::unexpected(ExchangeFailure{timed_out, true, too_large});
        }
        // A read that succeeds but brings no message counts as a lost connection, not as a
        // timeout, so call() does not treat the plugin as hung.
        if (!*msg) return std::unexpected(ExchangeFailure{false});
        proto::PluginMessage& m = **msg;
        if (auto* p = m.get_if<proto::PluginMessage::Progress>()) {
            // Going over the limit is reported as a timeout, so that call() stops the plugin and
            // does not send the request again.
            if (progress_seen >= kMaxProgressPerRequest) return std::unexpected(ExchangeFailure{true});
            ++progress_seen;
            // Progress for another request id still counts towards the limit, but does not reach
            // the callback.
            if (options.progress && *options.progress && p->request_id == request_id)
                (*options.progress)(p->items_done, truncate_with_ellipsis(std::move(p->item_name), 256));
            continue;
        }
        if (auto* d = m.get_if<proto::PluginMessage::ItemDone>()) {
            if (items_seen >= kMaxProgressPerRequest) return std::unexpected(ExchangeFailure{true});
            ++items_seen;
            if (options.item_done && *options.item_done && d->request_id == request_id) (*options.item_done)(*d);
            continue;
        }
        // A response with another id, or any other kind of message, is not skipped: the two sides
        // are out of step, and the exchange fails.
        if (auto* r = m.get_if<proto::PluginMessage::Response>(); r && r->request_id == request_id)
            return std::move(r->reply);
        return std::unexpected(ExchangeFailure{false});
    }
}

// The socket is closed first, so a plugin that sees its connection end can exit by itself within
// the grace time. Otherwise it is killed. The caller is blocked meanwhile.
void stop_plugin(RunningPlugin plugin, std::chrono::milliseconds grace) {
    plugin.socket.reset();
    if (!plugin.child.wait(grace)) plugin.child.kill_and_wait();
}

void stop_plugin_in_background(RunningPlugin plugin, std::chrono::milliseconds grace) {
    StopTracker& t = stop_tracker();
    {
        std::lock_guard lock(t.mutex);
        // Counted before the thread exists: a wait_for_background_stops() called right after this
        // function must not find zero while the stop has yet to begin.
        ++t.pending;
    }
    auto finish = [&t] {
        std::lock_guard lock(t.mutex);
        --t.pending;
        t.done.notify_all();
    };
    // Shared, because the plugin must outlive a failed thread start. Moved straight into the
    // thread's closure, it would be lost with it, and the catch block would have nothing to kill.
    auto shared = std::make_shared<RunningPlugin>(std::move(plugin));
    try {
        std::thread([shared, grace, finish] {
            stop_plugin(std::move(*shared), grace);
            finish();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to wait in: kill at once, which never blocks for long.
        shared->socket.reset();
        shared->child.kill_and_wait();
        finish();
    }
}

// Returns false if stops are still pending at the limit. The count covers the whole program, so
// the stops of other hosts are waited for too.
bool wait_for_background_stops(std::chrono::milliseconds limit) {
    StopTracker& t = stop_tracker();
    std::unique_lock lock(t.mutex);
    return t.done.wait_for(lock, limit, [&] { return t.pending == 0; });
}

// Runs on its own thread for as long as the pipe is open, and owns the descriptor. It goes on
// reading after the log cap is reached, since a pipe nobody empties would fill up and block the
// plugin in its next write.
void forward_plugin_stderr(const std::string& display_name, base::UniqueFd fd) {
    std::size_t logged = 0;
    bool suppressed = false;
    std::string line;
    auto complete = [&] {
        // Skips blank lines, and makes the call after the loop harmless when the output ended with
        // a newline.
        if (line.empty()) return;
        if (logged < kStderrLogCap) {
            std::string text(base::trim_end_space(base::display_lossy(line)));
            log::warn(kTarget, text, {{"plugin", display_name}});
            logged += line.size();
        } else if (!suppressed) {
            suppressed = true;
            log::warn(kTarget, "further plugin output suppressed", {{"plugin", display_name}});
        }
        line.clear();
    };
    char buf[kStderrReadSize];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                complete();
                continue;
            }
            line.push_back(buf[i]);
            if (line.size() >= kStderrLineCap) complete();
        }
    }
    // Logs a last line that had no newline, such as the final words of a plugin that crashed.
    complete();
}

// ---- PluginProcess -------------------------------------------------------

PluginProcess::PluginProcess(std::string exe, std::vector<std::string> args, HostOptions options)
    : exe_(std::move(exe)), args_(std::move(args)), options_(std::move(options)) {
    // Counts creation as a use, so that the idle time of a new record starts here.
    last_used_ = now();
}

std::shared_ptr<PluginProcess> PluginProcess::create(std::string exe, std::vector<std::string> args,
                                                     HostOptions options) {
    return std::shared_ptr<PluginProcess>(new PluginProcess(std::move(exe), std::move(args), std::move(options)));
}

// Dropping the last reference ends the plugin. The stop normally runs in the background, so the
// destructor does not sit through the grace time.
PluginProcess::~PluginProcess() { shutdown(); }

std::string PluginProcess::display_name() const {
    auto name = base::path_file_name(exe_);
    return base::display_lossy(name ? *name : exe_);
}

// Returns a copy under its own mutex. Using running_mutex_ here would make readers wait for a
// running request, which may take as long as its timeout.
vfs::Capabilities PluginProcess::capabilities() const {
    std::lock_guard lock(caps_mutex_);
    return capabilities_;
}

void PluginProcess::set_capabilities(const vfs::Capabilities& caps) {
    std::lock_guard lock(caps_mutex_);
    capabilities_ = caps;
}

std::optional<std::string> PluginProcess::unlock_password() const {
    std::lock_guard lock(password_mutex_);
    return unlock_password_;
}

void PluginProcess::set_unlock_password(std::optional<std::string> password) {
    std::lock_guard lock(password_mutex_);
    unlock_password_ = std::move(password);
}

Clock::time_point PluginProcess::last_used() const {
    std::lock_guard lock(last_used_mutex_);
    return last_used_;
}

std::string PluginProcess::socket_name() const {
    std::lock_guard lock(name_mutex_);
    return socket_name_;
}

// Does not wait for the slot: while a call or a start holds it the answer is false, so false does
// not prove that there is no process.
bool PluginProcess::has_process() {
    std::unique_lock lock(running_mutex_, std::try_to_lock);
    return lock && running_.has_value();
}

vfs::PluginSpawnInfo PluginProcess::spawn_info() const {
    return vfs::PluginSpawnInfo{exe_, args_, unlock_password()};
}

// The replaceable clock drives idle times and the pause after a fatal request. Spawn deadlines and
// exchange timeouts use the real clock.
Clock::time_point PluginProcess::now() const { return options_.clock ? options_.clock() : Clock::now(); }

std::chrono::milliseconds PluginProcess::timeout_of(proto::OpKind kind) const {
    if (options_.request_timeout) return options_.request_timeout(kind);
    return request_timeout_for(kind);
}

void PluginProcess::forget_kill_handle() {
    std::lock_guard lock(kill_mutex_);
    kill_handle_.reset();
}

// The caller must hold running_mutex_, and is blocked for up to the stop grace. The slot is reset
// explicitly because an optional that was moved from still counts as filled. The kill handle goes
// before the stop, so shutdown() no longer signals a child that is already being ended.
void PluginProcess::take_and_stop(std::optional<RunningPlugin>& slot) {
    if (!slot) return;
    RunningPlugin plugin = std::move(*slot);
    slot.reset();
    forget_kill_handle();
    stop_plugin(std::move(plugin), options_.stop_grace);
}

std::optional<vfs::VfsError> PluginProcess::open_failure() const {
    std::lock_guard lock(open_failure_mutex_);
    return open_failure_;
}

// Must be called with running_mutex_ held, and leaves it to the caller to store the result in
// running_.
vfs::VfsResult<RunningPlugin> PluginProcess::spawn() {
    if (shutting_down_.load()) return std::unexpected(vfs::VfsError(vfs::VfsErrorKind::Plugin, "plugin host is shutting down"));
    // Once a greeting has failed, this record answers with the same stored error and starts no
    // process.
    if (auto failed = open_failure()) return std::unexpected(std::move(*failed));
    const std::string name = display_name();

    const std::uint64_t n = g_socket_counter.fetch_add(1);
    // The pid keeps programs apart and the counter keeps starts apart: the first start in process
    // 4321 listens on "zv-plugin-4321-0.sock".
    const std::string sock_name = fmt::format("zv-plugin-{}-{}.sock", ::getpid(), n);
    {
        std::lock_guard lock(name_mutex_);
        socket_name_ = sock_name;
    }

    // Listen in the abstract namespace: no file exists anywhere.
    auto listening = base::listen_abstract(sock_name);
    if (!listening) return std::unexpected(vfs::VfsError::io(listening.error()));
    // The listener must exist before the child is created, because the plugin is given this name
    // and may connect at once.
    base::UniqueFd listener = std::move(*listening);

    base::SpawnOptions cmd;
    // A bare file name is a path here, never something to look up in PATH.
    cmd.argv.push_back(exe_.find('/') == std::string::npos ? "./" + exe_ : exe_);
    // The plugin finds the socket name as its first argument, and its own arguments follow.
    cmd.argv.push_back(sock_name);
    cmd.argv.insert(cmd.argv.end(), args_.begin(), args_.end());
    cmd.stdin_mode = base::Stdio::Null;
    cmd.stdout_mode = base::Stdio::Null;
    cmd.stderr_mode = base::Stdio::Pipe;

    std::optional<SpawnReply> reply;
    if (Spawner* spawner = Spawner::get()) {
        // Room for one reply is enough, as the spawner answers each job once. This thread blocks
        // in recv() until then.
        auto [tx, rx] = base::make_channel<SpawnReply>(1);
        if (spawner->submit(SpawnJob{std::move(cmd), std::move(tx)})) reply = rx.recv();
    }
    if (!reply) {
        log::warn(kTarget, "plugin failed to spawn", {{"plugin", name}, {"error", "plugin-spawner thread gone"}});
        return std::unexpected(vfs::VfsError::io("plugin-spawner thread gone"));
    }
    if (!*reply) {
        const int err = reply->error();
        log::warn(kTarget, "plugin failed to spawn", {{"plugin", name}, {"error", base::os_error_text(err)}});
        return std::unexpected(vfs::VfsError::from_errno(err));
    }
    base::Child child = std::move(**reply);

    {
        // A duplicate with its own lifetime: shutdown() can use it from another thread while the
        // child object is moved or reaped here. It is published before the connection wait, so a
        // plugin that hangs in its start can be killed too. If the duplication fails there is no
        // handle, and shutdown() cannot end a busy plugin.
        int dup = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
        std::lock_guard lock(kill_mutex_);
        kill_handle_ = dup >= 0 ? std::make_shared<base::UniqueFd>(dup) : nullptr;
    }
    // The way out for failures once the child exists: it is killed without a grace time and
    // reaped, so no zombie stays behind.
    auto fail_and_reap = [&](vfs::VfsError error) -> vfs::VfsResult<RunningPlugin> {
        forget_kill_handle();
        child.kill_and_wait();
        return std::unexpected(std::move(error));
    };

    try {
        std::thread t(forward_plugin_stderr, name, std::move(child.stderr_pipe()));
        // The prefix takes 14 of the 15 bytes a thread name can have, so only the first byte of
        // the plugin's name shows.
        set_thread_name(t, "plugin-stderr-" + name);
        t.detach();
    } catch (const std::system_error&) {
        // Without a reader the pipe is closed rather than left to fill up and block the plugin.
        child.stderr_pipe().reset();
    }

    std::optional<Clock::time_point> deadline;
    const auto started = Clock::now();
    if (options_.spawn_timeout < Clock::time_point::max() - started) deadline = started + options_.spawn_timeout;
    AcceptOutcome accepted = accept_plugin_connection(listener.get(), child.pid(), deadline, name);
    // A start takes one connection, so nothing further can connect under this name.
    listener.reset();
    if (accepted.error != 0) {
        const std::string text = base::os_error_text(accepted.error);
        log::warn(kTarget, "plugin socket accept failed", {{"plugin", name}, {"error", text}});
        return fail_and_reap(vfs::VfsError(vfs::VfsErrorKind::Plugin, "accept failed: " + text));
    }
    if (!accepted.socket) {
        const std::string timeout = duration_text(options_.spawn_timeout);
        log::warn(kTarget, "plugin did not connect before the spawn timeout", {{"plugin", name}, {"timeout", timeout}});
        return fail_and_reap(vfs::VfsError(vfs::VfsErrorKind::Plugin,
                                      fmt::format("plugin {} did not connect within {}", exe_file_name(exe_), timeout)));
    }
    base::UniqueFd socket = std::move(accepted.socket);

    (void)proto::set_socket_timeouts(socket.get(), options_.handshake_timeout, options_.handshake_timeout);
    // The capability query (always id 0) goes out before the greeting is
    // read: the plugin finds it waiting when it has greeted, and the start
    // costs one round trip instead of two. A plugin that fails its greeting
    // never reads it.
    const bool caps_sent =
        proto::write_message(socket.get(), proto::PluginMessage::Request{0, proto::Op::QueryCaps{}}).has_value();
    auto hello = proto::read_message(socket.get());
    // A read error, an ended connection and a message of another type all give null, and are
    // handled alike below.
    const proto::PluginMessage::Hello* h =
        hello && *hello ? (*hello)->get_if<proto::PluginMessage::Hello>() : nullptr;
    if (!h) {
        socket.reset();
        log::warn(kTarget, "plugin did not send a handshake", {{"plugin", name}});
        vfs::VfsError error(vfs::VfsErrorKind::Plugin, "plugin did not send a handshake");
        // The plugin connected and then died, hung or babbled while opening
        // its input: starting it again for the same input would only repeat
        // the damage, so this record starts no further process.
        {
            std::lock_guard lock(open_failure_mutex_);
            open_failure_ = error;
        }
        return fail_and_reap(std::move(error));
    }
    // Unlike a missing greeting, a wrong version is not stored in open_failure_, so the next call
    // starts the plugin again.
    if (h->protocol_version != proto::kProtocolVersion) {
        const auto v = h->protocol_version;
        socket.reset();
        log::warn(kTarget, "plugin protocol version mismatch",
                  {{"plugin", name},
                   {"plugin_version", std::to_string(v)},
                   {"host_version", std::to_string(proto::kProtocolVersion)}});
        return fail_and_reap(vfs::VfsError(vfs::VfsErrorKind::Plugin, fmt::format("plugin speaks protocol {}, host speaks {}", v,
                                                                        proto::kProtocolVersion)));
    }

    log::debug(kTarget, "plugin spawned", {{"plugin", name}, {"pid", std::to_string(child.pid())}});
    pid_.store(child.pid());
    // Counts only starts that got through the greeting and the version check.
    starts_.fetch_add(1);

    // This failure stands if the query could not be written. A failed query does not fail the
    // start: capabilities_ keeps the value it had.
    std::expected<proto::Reply, ExchangeFailure> caps = std::unexpected(ExchangeFailure{false});
    if (caps_sent) {
        const auto caps_timeout = timeout_of(proto::OpKind::QueryCaps);
        (void)proto::set_socket_timeouts(socket.get(), caps_timeout, caps_timeout);
        caps = await_reply(socket.get(), 0, {}, caps_timeout);
    }
    const proto::Reply::Caps* c = caps ? caps->get_if<proto::Reply::Caps>() : nullptr;
    if (c)
        set_capabilities(c->caps);
    else
        log::warn(kTarget, "plugin capabilities query failed; using defaults", {{"plugin", name}});

    // A remembered password (or a connection's secret) goes to every new process.
    if (auto password = unlock_password()) {
        const std::uint64_t id = next_request_id_.fetch_add(1);
        auto unlocked = exchange_request(socket.get(), id, proto::Op::Unlock{std::move(*password)}, {},
                                         timeout_of(proto::OpKind::Unlock));
        // A password the plugin does not accept, or does not confirm, is forgotten, so later
        // processes are not given it. The start itself still succeeds.
        if (!unlocked || unlocked->kind() != proto::ReplyKind::Ok) set_unlock_password(std::nullopt);
    }
    return RunningPlugin{std::move(child), std::move(socket)};
}

// Holds the slot from start to end, including a restart, so requests to one plugin run one at a
// time and a second caller waits here.
vfs::VfsResult<proto::Reply> PluginProcess::call(const proto::Op& op, const CallOptions& options) {
    std::unique_lock lock(running_mutex_);
    const proto::OpKind kind = op.kind();
    const std::string exe_name = exe_file_name(exe_);
    if (!running_) {
        ZORVIK_TRY_ASSIGN(auto started, spawn());
        running_ = std::move(started);
    }
    const auto timeout = timeout_of(kind);
    // Runs only after an answer, so idle time counts from the end of the last successful request;
    // failed ones do not extend it.
    auto touch = [&] {
        std::lock_guard l(last_used_mutex_);
        last_used_ = now();
    };

    auto outcome = exchange_request(running_->socket.get(), next_request_id_.fetch_add(1), op, options, timeout);
    if (outcome) {
        touch();
        return std::move(*outcome);
    }
    // Tested first and not retried for any kind, since a second attempt could hold the slot for
    // the full timeout again.
    if (outcome.error().timed_out) {
        log::warn(kTarget, "plugin timed out; killing it", {{"exe", exe_name}});
        take_and_stop(running_);
        return std::unexpected(vfs::VfsError(vfs::VfsErrorKind::Plugin, fmt::format("plugin {} did not respond in time", exe_name)));
    }
    if (outcome.error().too_large) {
        // The rest of that answer is still in the socket, and a new process
        // would give the same answer: no retry.
        log::warn(kTarget, "plugin answer over the message limit", {{"exe", exe_name}, {"op", std::string(proto::op_kind_name(kind))}});
        take_and_stop(running_);
        return std::unexpected(vfs::VfsError(
            vfs::VfsErrorKind::Plugin,
            fmt::format("the plugin's answer to {} is larger than the {} MiB message limit", proto::op_kind_name(kind),
                        proto::kMaxMessageWords * 8 / (1024 * 1024))));
    }
    if (!request_is_retryable(kind) && outcome.error().sent) {
        // A request that changes something may have been carried out before
        // the connection broke: sending it again could do it twice. One that
        // reads a stream cannot go to a new process, which has no such
        // stream. (A request that could not even be written is sent to the
        // new process.)
        const bool changes = request_changes_data(kind);
        log::warn(kTarget,
                  changes ? "plugin connection lost mid-op; not retrying a request that changes data"
                          : "plugin connection lost mid-op; the request cannot go to a new process",
                  {{"exe", exe_name}, {"op", std::string(proto::op_kind_name(kind))}});
        take_and_stop(running_);
        if (changes)
            return std::unexpected(vfs::VfsError(
                vfs::VfsErrorKind::Plugin,
                fmt::format("plugin connection lost during {}; not retried, as it may have been carried out",
                            proto::op_kind_name(kind))));
        return std::unexpected(vfs::VfsError(
            vfs::VfsErrorKind::Plugin,
            fmt::format("plugin connection lost during {}; nothing was changed", proto::op_kind_name(kind))));
    }
    const auto lost_twice = [&] {
        return vfs::VfsError(vfs::VfsErrorKind::Plugin,
                             fmt::format("plugin connection lost: the plugin stopped twice on this {}", proto::op_kind_name(kind)));
    };
    // The request has already had one attempt above; what it is denied is the restart. If it
    // failed twice at second 0, the same request failing at second 30 ends here, while at second
    // 61 it gets a retry again. The comparison covers the whole request, so the same operation
    // with other arguments is not held back.
    if (fatal_op_ && *fatal_op_ == op && now() < fatal_until_) {
        // The same request killed the plugin and its restart a moment ago.
        take_and_stop(running_);
        return std::unexpected(lost_twice());
    }
    log::warn(kTarget, "plugin connection lost mid-op; respawning and retrying", {{"exe", exe_name}});
    // The order matters: take_and_stop() clears the kill handle and spawn() stores a new one. The
    // other way round, the new plugin's handle would be lost.
    take_and_stop(running_);
    ZORVIK_TRY_ASSIGN(auto restarted, spawn());
    running_ = std::move(restarted);
    auto retry = exchange_request(running_->socket.get(), next_request_id_.fetch_add(1), op, options, timeout);
    if (retry) {
        touch();
        fatal_op_.reset();
        return std::move(*retry);
    }
    // A retry that got no answer in time leaves no unresponsive plugin behind.
    if (retry.error().timed_out) take_and_stop(running_);
    // Only a retry that was written and then lost marks the request as fatal. One that could not
    // be written says nothing about the request itself.
    if (!retry.error().timed_out && retry.error().sent) {
        fatal_op_ = op;
        fatal_until_ = now() + kFatalRequestPause;
    }
    return std::unexpected(vfs::VfsError(vfs::VfsErrorKind::Plugin, "plugin connection lost"));
}

void PluginProcess::shutdown() {
    // Set before the slot is tried: a call that loses its plugin to the kill below then finds the
    // flag in spawn() and fails instead of starting another. Nothing here clears it, so the record
    // starts no more plugins.
    shutting_down_.store(true);
    std::unique_lock lock(running_mutex_, std::try_to_lock);
    if (!lock) {
        // A request (or a start) holds the slot, perhaps stuck on a plugin
        // that does not answer: kill that exact process through its pidfd.
        std::shared_ptr<base::UniqueFd> handle;
        {
            std::lock_guard l(kill_mutex_);
            // The copy keeps the descriptor open while the signal is sent, even if the other
            // thread forgets the handle at that moment.
            handle = kill_handle_;
        }
        if (handle && handle->valid()) {
            log::warn(kTarget, "killing wedged plugin at shutdown",
                      {{"exe", exe_file_name(exe_)}, {"pid", std::to_string(pid_.load())}});
            // The kill breaks the connection, which ends the other thread's blocked read. That
            // thread still owns the slot and does the reaping, so there is nothing to wait for
            // here.
            sys_pidfd_send_signal(handle->get(), SIGKILL);
        }
        return;
    }
    if (running_) {
        RunningPlugin plugin = std::move(*running_);
        running_.reset();
        forget_kill_handle();
        stop_plugin_in_background(std::move(plugin), options_.stop_grace);
    }
}

bool PluginProcess::reap_if_idle(Clock::time_point at) {
    // A taken slot means that a request is running, so the plugin is not idle and the sweep moves
    // on without waiting.
    std::unique_lock lock(running_mutex_, std::try_to_lock);
    if (!lock || !running_) return false;
    // Parts of a second are cut off: with a threshold of 60 s, an idle time of 59.9 s counts as 59
    // and the plugin stays. Exactly 60 s is enough to stop it.
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(at - last_used());
    if (idle < options_.idle_threshold) return false;
    log::debug(kTarget, "reaping idle plugin", {{"exe", exe_file_name(exe_)}});
    take_and_stop(running_);
    return true;
}

// ---- PluginHost ----------------------------------------------------------

std::shared_ptr<PluginHost> PluginHost::create(std::chrono::milliseconds spawn_timeout) {
    HostOptions options;
    options.spawn_timeout = spawn_timeout;
    return create(std::move(options));
}

std::shared_ptr<PluginHost> PluginHost::create(HostOptions options) {
    return std::shared_ptr<PluginHost>(new PluginHost(std::move(options)));
}

PluginHost::~PluginHost() {
    // The stops must be started before the wait. The extra second leaves time for the kills that
    // follow once the grace time has run out.
    shutdown_all();
    // The stops run side by side; the program's exit waits for them once.
    wait_for_background_stops(options_.stop_grace + 1000ms);
}

PluginProcessPtr PluginHost::add_process(std::string exe, std::vector<std::string> args) {
    auto record = PluginProcess::create(std::move(exe), std::move(args), options_);
    std::lock_guard lock(mutex_);
    // Stored as a weak reference: the caller owns the record, and its plugin ends when the last
    // owner lets go, even while the host lives on.
    processes_.push_back(record);
    return record;
}

std::size_t PluginHost::reap_idle() {
    std::vector<PluginProcessPtr> snapshot;
    {
        std::lock_guard lock(mutex_);
        // Drops records whose owners are gone, and holds the others by strong references so that
        // they stay alive through the sweep below.
        std::erase_if(processes_, [&](const std::weak_ptr<PluginProcess>& weak) {
            auto strong = weak.lock();
            if (!strong) return true;
            snapshot.push_back(std::move(strong));
            return false;
        });
    }
    const Clock::time_point now = options_.clock ? options_.clock() : Clock::now();
    std::size_t stopped = 0;
    // Done without mutex_, since each stop can block for the grace time and would keep
    // add_process() and the other methods waiting. One reading of the clock serves the whole
    // sweep.
    for (auto& record : snapshot)
        if (record->reap_if_idle(now)) ++stopped;
    return stopped;
}

void PluginHost::shutdown_all() {
    // Held for the whole loop, which works because shutdown() does not wait for a busy plugin and
    // normally leaves the stop of an unused one to a background thread.
    std::lock_guard lock(mutex_);
    for (auto& weak : processes_)
        if (auto record = weak.lock()) record->shutdown();
}

std::size_t PluginHost::entry_count() const {
    std::lock_guard lock(mutex_);
    // Includes records whose owners are already gone, until the next reap_idle() removes them.
    return processes_.size();
}

}  // namespace zorvik::plugin_host
