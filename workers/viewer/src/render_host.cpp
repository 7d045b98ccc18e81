/*
 * Runs a renderer process and exchanges files and pictures with it through shared memory, using a
 * socket only for the short messages. A session is started first, which listens, spawns the
 * renderer and checks its greeting; each render or batch then fills the input segment, sends one
 * request and copies the answer out of the output segment. Every segment is owned by an object
 * that removes its name, and is also noted in a process-wide table so that an abrupt exit can
 * remove it. Errors come back as text, and early returns clean up through destructors.
 */
#include "render_host.hpp"

#include "source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "zorvik/base/os_error.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/base/unix_socket.hpp"
#include "zorvik/plugin_protocol/wire.hpp"

namespace zorvik::viewer {

namespace pp = plugin_protocol;

// The names of the segments that exist, so that an exit in the middle of a
// render can remove them: a fixed table, written without locks.
struct LiveName {
    // A slot goes from free to claimed to ready and back to free. Claimed means the path is still
    // being written, so nobody may read it yet.
    static constexpr int kFree = 0, kClaimed = 1, kReady = 2;
    std::atomic<int> state{kFree};
    char path[64] = {};
};

namespace {

std::atomic<std::uint64_t> g_render_counter{0};

// A session holds at most two segments at a time, so sixteen slots cover eight sessions at once.
std::array<LiveName, 16> g_live;

// Notes a segment's path for remove_live_segments. Null means the path does not fit with its
// terminating zero or the table is full; the segment still works then, and its owner still removes
// the name, but an abrupt exit would not. A path such as "/zv-ri-1234-0" takes 14 of the 64 bytes.
LiveName* remember_live(const std::string& path) {
    if (path.size() >= sizeof(LiveName::path)) return nullptr;
    for (auto& slot : g_live) {
        int expected = LiveName::kFree;
        // The exchange lets just one thread win a free slot, so two renders starting together
        // cannot write the same path.
        if (slot.state.compare_exchange_strong(expected, LiveName::kClaimed, std::memory_order_acquire)) {
            std::memcpy(slot.path, path.c_str(), path.size() + 1);
            // The release store publishes the finished path; it pairs with the acquire load in
            // remove_live_segments, which therefore never sees half a name.
            slot.state.store(LiveName::kReady, std::memory_order_release);
            return &slot;
        }
    }
    return nullptr;
}

// The limit as the error text writes it: "8s", or "250ms" below a second.
std::string limit_text(std::chrono::milliseconds d) {
    // Only whole seconds use the short form: 8000 gives "8s", but 1500 gives "1500ms".
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

// Polls until the deadline, not for a fixed time, so repeated signals cannot stretch the wait.
int poll_retrying(pollfd* fds, nfds_t n, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait forever, so a deadline already past becomes 0, a
        // single look without waiting.
        const int r = ::poll(fds, n, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (r >= 0 || errno != EINTR) return r;
    }
}

}  // namespace

// The process id and the render number keep names apart between viewers and between sessions of
// one viewer; process 1234 with number 0 gets "zv-rv-1234-0" as its socket.
RenderNames render_names(std::uint64_t pid, std::uint64_t n) {
    return {fmt::format("zv-rv-{}-{}", pid, n), fmt::format("zv-ri-{}-{}", pid, n), fmt::format("zv-ro-{}-{}", pid, n)};
}

std::uint64_t next_render_number() { return g_render_counter.fetch_add(1); }

// The source gives up its mapping and its table slot, so its destructor neither unmaps the memory
// nor frees a slot that now belongs to the new object.
OwnedSegment::OwnedSegment(OwnedSegment&& other) noexcept
    : path_(std::move(other.path_)),
      base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      fd_(std::move(other.fd_)),
      live_(std::exchange(other.live_, nullptr)) {}

OwnedSegment& OwnedSegment::operator=(OwnedSegment&& other) noexcept {
    if (this != &other) {
        // What this object held goes first, or its mapping and name would be lost when the fields
        // are overwritten; the check above keeps a self-assignment from destroying its own
        // segment.
        release();
        path_ = std::move(other.path_);
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
        fd_ = std::move(other.fd_);
        live_ = std::exchange(other.live_, nullptr);
    }
    return *this;
}

OwnedSegment::~OwnedSegment() { release(); }

// Only unlinks: mappings and slots stay as they are, so a render still running on another thread
// keeps its memory. It takes no lock because it is also called from a signal handler, which may
// have interrupted any code.
void remove_live_segments() {
    for (auto& slot : g_live) {
        if (slot.state.load(std::memory_order_acquire) == LiveName::kReady) ::shm_unlink(slot.path);
    }
}

// Can be called repeatedly, since each field is cleared once its resource is gone. A segment that
// failed halfway through creation is handled too: only the parts it got are undone.
void OwnedSegment::release() {
    if (base_) ::munmap(base_, size_);
    base_ = nullptr;
    size_ = 0;
    if (!path_.empty()) ::shm_unlink(path_.c_str());
    path_.clear();
    if (live_) {
        // The slot is freed only after the unlink, so the table covers the name for as long as it
        // exists.
        live_->state.store(LiveName::kFree, std::memory_order_release);
        live_ = nullptr;
    }
    fd_.reset();
}

std::expected<OwnedSegment, std::string> create_segment(const std::string& name, std::size_t size) {
    OwnedSegment seg;
    // The renderer opens the same object: it puts a "/" before a bare name.
    const std::string path = name.starts_with('/') ? name : "/" + name;
    // O_EXCL makes an existing object an error instead of sharing it, and mode 0600 keeps other
    // users out.
    seg.fd_.reset(::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!seg.fd_) {
        if (errno == EEXIST) return std::unexpected(std::string("shared memory: MappingIdExists"));
        return std::unexpected(fmt::format("shared memory: MapCreateFailed ({})", errno));
    }
    seg.path_ = path;  // from here on the name is ours to remove
    seg.live_ = remember_live(path);
    if (::ftruncate(seg.fd_.get(), static_cast<off_t>(size)) != 0)
        return std::unexpected(fmt::format("shared memory: UnknownOsError ({})", errno));
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, seg.fd_.get(), 0);
    // MAP_FAILED is not null, so `base_` is set only after this check; otherwise release would try
    // to unmap it. The early return still removes the name.
    if (base == MAP_FAILED) return std::unexpected(fmt::format("shared memory: MapCreateFailed ({})", errno));
    seg.base_ = base;
    seg.size_ = size;
    return seg;
}

// Everything one session owns. It is created before the first step of start, so a failure at any
// point tears down whatever exists by then.
struct RenderSession::Parts {
    RenderNames names;
    RenderLimits limits;
    base::Child child;
    base::UniqueFd conn;
    // Kept from one request to the next: the output, and the input while it
    // holds the whole file (a batch goes on from the same segment).
    OwnedSegment out;
    OwnedSegment in;
    // The bytes actually read into `in`, which may be fewer than asked for when the file shrank.
    std::uint64_t in_length = 0;
    bool in_whole = false;
    std::uint64_t next_id = 1;

    // The segments go first, the connection next; the child is killed last.
    ~Parts() {
        out.release();
        in.release();
        conn.reset();
        if (child.running()) (void)child.kill_and_wait();
    }
};

RenderSession::RenderSession(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// The moves and the destructor are defined here because the header only declares Parts, and
// unique_ptr needs the complete type to delete it.
RenderSession::RenderSession(RenderSession&&) noexcept = default;
RenderSession& RenderSession::operator=(RenderSession&&) noexcept = default;
RenderSession::~RenderSession() = default;

// Listens before spawning, so the renderer can connect as soon as it runs; the socket name is its
// only argument. The session is handed out only after a greeting with exactly this protocol
// version.
std::expected<RenderSession, std::string> RenderSession::start(const std::string& renderer,
                                                               const RenderLimits& limits) {
    using Fail = std::unexpected<std::string>;
    auto parts = std::make_unique<Parts>();
    parts->names = render_names(static_cast<std::uint64_t>(::getpid()), next_render_number());
    parts->limits = limits;

    auto listener = base::listen_abstract(parts->names.socket, 1);
    if (!listener) return Fail("listen: " + listener.error());

    base::SpawnOptions o;
    o.argv = {renderer, parts->names.socket};
    o.stdin_mode = base::Stdio::Inherit;
    auto spawned = base::spawn(o);
    if (!spawned) return Fail(fmt::format("spawn {}: {}", renderer, base::os_error_text(spawned.error())));
    // Whatever happens below, the renderer serves this session only.
    parts->child = std::move(*spawned);
    base::Child& child = parts->child;

    // Wait for the connection, and notice a renderer that ends before it
    // connects rather than waiting out the whole limit.
    {
        const auto deadline = std::chrono::steady_clock::now() + limits.connect_timeout;
        // A pidfd becomes readable when its process ends. Without one, only the listener is polled
        // and an early end shows up as the timeout.
        pollfd fds[2] = {{listener->get(), POLLIN, 0}, {child.pidfd(), POLLIN, 0}};
        const int r = poll_retrying(fds, child.pidfd() >= 0 ? 2 : 1, deadline);
        if (r < 0) return Fail(fmt::format("accept: {}", base::last_os_error_text()));
        // The connection is looked at first, so a renderer that connected and then ended is still
        // accepted and fails at the handshake instead. A poll result of 0 falls through to the
        // timeout text.
        if (!(fds[0].revents & POLLIN)) {
            if (r > 0 && (fds[1].revents & POLLIN)) {
                auto status = child.try_wait();
                return Fail(fmt::format("viewer plugin ended before it connected ({})",
                                        status ? base::exit_status_text(*status) : std::string("unknown status")));
            }
            return Fail(fmt::format("viewer plugin did not connect within {}", limit_text(limits.connect_timeout)));
        }
        int fd;
        do {
            fd = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return Fail(fmt::format("accept: {}", base::last_os_error_text()));
        parts->conn.reset(fd);
        // One connection is all a session takes; closing the listener stops further ones.
        listener->reset();
    }
    const int conn = parts->conn.get();
    (void)pp::set_socket_timeouts(conn, limits.io_timeout, limits.io_timeout);

    auto hello = pp::read_message(conn);
    if (!hello) return Fail(fmt::format("handshake read: {}", hello.error().text()));
    const auto* h = *hello ? (*hello)->get_if<pp::PluginMessage::Hello>() : nullptr;
    if (!h) return Fail(std::string("plugin did not send a handshake"));
    if (h->protocol_version != pp::kProtocolVersion)
        return Fail(
            fmt::format("plugin version mismatch: plugin={} host={}", h->protocol_version, pp::kProtocolVersion));
    return RenderSession(std::move(parts));
}

// One exchange with the renderer: prepare the segments, send, read one answer. `refused` becomes
// true only when the renderer itself replies with an error, which tells render that a longer
// beginning may help; a broken connection or a failed read leaves it false.
std::expected<RenderAnswer, std::string> RenderSession::request(const RenderInput& input, std::uint64_t length,
                                                                bool cut, std::uint32_t frame_limit,
                                                                std::uint32_t first_frame,
                                                                std::uint64_t animation_budget, bool& refused) {
    using Fail = std::unexpected<std::string>;
    Parts& p = *parts_;
    refused = false;
    const bool whole = !cut;
    // The input is reused only when it holds the whole file and the whole file is wanted again. If
    // a 1000-byte file gave only 900 bytes, `in_length` is 900, so the next request for 1000 reads
    // it again.
    if (!p.in.data() || p.in_length != length || !p.in_whole || !whole) {
        // A segment of another length (or a beginning again) under the same name.
        p.in.release();
        // The old segment had to go first, since creation fails on an existing name. An empty file
        // still gets one byte because mmap rejects a length of 0; the request carries the true
        // length, 0.
        auto in = create_segment(p.names.input, static_cast<std::size_t>(std::max<std::uint64_t>(length, 1)));
        if (!in) return Fail(fmt::format("shm in: {}", in.error()));
        auto filled = input.fill({in->data(), static_cast<std::size_t>(length)});
        if (!filled) return Fail(fmt::format("read: {}", filled.error()));
        // Kept only once filled: after a failed read the local segment removes itself and `p.in`
        // stays empty, so the next request starts over.
        p.in = std::move(*in);
        p.in_length = *filled;
        p.in_whole = whole;
    }
    if (!p.out.data()) {
        auto out = create_segment(p.names.output, kRenderOutputCapacity);
        if (!out) return Fail(fmt::format("shm out: {}", out.error()));
        p.out = std::move(*out);
    }

    const std::uint64_t id = p.next_id++;
    pp::Op::Render render{p.names.input, p.in_length, p.names.output, kRenderOutputCapacity,
                          frame_limit,   cut,         first_frame,    animation_budget};
    if (auto w = pp::write_message(p.conn.get(), pp::PluginMessage::Request{id, pp::Op(render)}); !w)
        return Fail(fmt::format("send render: {}", w.error().text()));

    auto answer = pp::read_message(p.conn.get());
    if (!answer) return Fail(fmt::format("read response: {}", answer.error().text()));
    const auto* response = *answer ? (*answer)->get_if<pp::PluginMessage::Response>() : nullptr;
    if (response && response->request_id == id) {
        // Copies the output out, since the next request writes into the same segment. The count
        // comes from the other process, so it is limited to the mapping before anything is read.
        auto taken = [&](std::uint64_t written) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>({written, kRenderOutputCapacity, p.out.size()}));
            return std::string(p.out.data(), n);
        };
        if (const auto* done = response->reply.get_if<pp::Reply::Rendered>())
            return RenderAnswer{taken(done->bytes_written), cut};
        // Only a render with a limit, or a batch, may stop short of the last frame.
        if (const auto* part = response->reply.get_if<pp::Reply::RenderedPart>();
            part && (frame_limit != 0 || cut || animation_budget != 0))
            return RenderAnswer{taken(part->bytes_written), true};
        // The connection is still usable after this reply, so the same session can send another
        // request.
        if (const auto* err = response->reply.get_if<pp::Reply::Error>()) {
            refused = true;
            return Fail(fmt::format("plugin error: {}", err->message));
        }
    }
    return Fail(std::string("unexpected response from plugin"));
}

std::expected<RenderAnswer, std::string> RenderSession::render(const RenderInput& input, std::uint32_t frame_limit) {
    // The first frames of an animation come from the beginning of a long
    // file, as a rule; a renderer that cannot use it gets a longer one, and
    // at last the whole file.
    bool refused = false;
    if (frame_limit != 0) {
        const std::uint64_t whole = input.size();
        // For a file of 100,000,000 bytes the beginnings are 262,144, then 4,194,304, then
        // 67,108,864 bytes; the last exceeds a sixteenth of the file, so the length becomes the
        // whole and the loop ends. Dividing rather than multiplying in the test avoids overflow.
        for (std::uint64_t length = kFirstFramesInput; length < whole;
             length = length <= whole / kFirstFramesGrowth ? length * kFirstFramesGrowth : whole) {
            // Only a refusal is worth a longer beginning; success and any other failure end the
            // search here.
            auto first = request(input, length, true, frame_limit, 0, 0, refused);
            if (first || !refused) return first;
        }
    }
    return request(input, input.size(), false, frame_limit, 0, 0, refused);
}

// Asks without a frame limit and from the whole file, so consecutive batches find the input
// segment already filled. A refusal is an ordinary failure here, as there is no longer input to
// try.
std::expected<RenderAnswer, std::string> RenderSession::batch(const RenderInput& input, std::uint32_t first_frame,
                                                              std::uint64_t animation_budget) {
    bool refused = false;
    auto answer = request(input, input.size(), false, 0, first_frame, animation_budget, refused);
    // After the last batch the segments are of no more use.
    if (!answer || !answer->more_frames) release_segments();
    return answer;
}

void RenderSession::release_segments() {
    parts_->out.release();
    parts_->in.release();
}

// The size is fixed at opening: a file that grows later is read only up to it. A file of exactly
// `cap` bytes is accepted.
std::expected<RenderInput, std::string> RenderInput::of_file(const std::string& path, std::uint64_t cap) {
    struct stat st {};
    auto opened = open_regular_file(path, st);
    if (!opened) return std::unexpected(base::os_error_text(opened.error()));
    RenderInput input;
    input.file_ = std::make_shared<const base::UniqueFd>(std::move(*opened));
    if (static_cast<std::uint64_t>(st.st_size) > cap)
        return std::unexpected(fmt::format("file is larger than the renderer limit of {} bytes", cap));
    input.size_ = static_cast<std::uint64_t>(st.st_size);
    return input;
}

std::expected<std::size_t, std::string> RenderInput::fill(std::span<char> into) const {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size_));
    if (!file_) {
        std::memcpy(into.data(), bytes_.data(), std::min(want, bytes_.size()));
        return std::min(want, bytes_.size());
    }
    std::size_t got = 0;
    while (got < want) {
        ssize_t n;
        do {
            // pread takes its own offset, so copies of this input that share the descriptor do not
            // disturb each other's position. It may return less than asked, hence the loop.
            n = ::pread(file_->get(), into.data() + got, want - got, static_cast<off_t>(got));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(base::last_os_error_text());
        // The file ended before its recorded size; the shorter count is returned as a success, and
        // request passes it on as the input length.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace zorvik::viewer
