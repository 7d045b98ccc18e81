/*
 * Serves render requests by mapping the shared-memory segments a request names, running a render
 * step on them and replying with the byte count. run_program connects to the host, serve_renderer
 * sends Hello and answers requests one after another, and render_exchange maps the segments for
 * each. framed adapts a direct step to the framed form that the loop takes. render_in_child is a
 * helper that runs work in a forked process under memory and time limits; the output comes back
 * through shared scratch memory and the outcome through a pipe.
 */
#include "zorvik/plugin_protocol/renderer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include <fmt/format.h>

#include "zorvik/base/os_error.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/image_container.hpp"
#include "zorvik/plugin_protocol/runtime.hpp"

namespace zorvik::plugin_protocol {

// Leaves the source with a null base and zero size, so its destructor unmaps nothing and the
// mapping has one owner.
ShmSegment::ShmSegment(ShmSegment&& other) noexcept
    : name_(std::move(other.name_)), base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ShmSegment& ShmSegment::operator=(ShmSegment&& other) noexcept {
    // Without this check, a self-assignment would unmap the very memory the object goes on
    // holding.
    if (this != &other) {
        if (base_ && size_) ::munmap(base_, size_);
        name_ = std::move(other.name_);
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

ShmSegment::~ShmSegment() {
    if (base_ && size_) ::munmap(base_, size_);
}

// Maps a whole existing segment; its size comes from fstat, not from the caller. An empty segment
// is a success with a null base and size 0, so callers must check the size before they use the
// data.
std::expected<ShmSegment, std::string> open_segment(std::string_view name, SegmentAccess access) {
    auto fail = [](int err) { return std::unexpected(fmt::format("shared memory: {}", base::os_error_text(err))); };
    if (name.size() >= 4096) return fail(ENAMETOOLONG);
    // c_str() would end at the embedded NUL and open a segment with a shorter name.
    if (name.find('\0') != std::string_view::npos) return fail(EINVAL);
    std::string path(name);
    // Portable shm_open names start with a slash, so "abc" is opened as "/abc".
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    bool read_only = access == SegmentAccess::ReadOnly;
    // Closed on every return path; a mapping stays valid after its descriptor is closed.
    base::UniqueFd fd(::shm_open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC, 0));
    if (!fd) return fail(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    void* base = nullptr;
    // mmap rejects a length of zero, so an empty segment skips it.
    if (size > 0) {
        // Not populated up front: a renderer may read only a small part of
        // a large input (an executable's tables, not its debug sections).
        base = ::mmap(nullptr, size, read_only ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (base == MAP_FAILED) return fail(errno);
    }
    return ShmSegment(std::string(name), base, size);
}

namespace {

Reply other_error(std::string text) { return Reply::Error{PluginErrorKind::Other, std::move(text)}; }

// Runs `render` on a view of the input segment, mapped read-only for as
// long as it runs; exceptions become error texts.
template <class Result, class Render>
std::expected<Result, std::string> with_input(const Op::Render& request, const Render& render) {
    auto segment = open_segment(request.input_segment, SegmentAccess::ReadOnly);
    if (!segment) return std::unexpected(fmt::format("open input segment: {}", segment.error()));
    // The view ends at the smaller of mapping and declared length. A 4096-byte segment with
    // input_length 100 gives 100 bytes; with input_length 5000 it gives 4096, since the step must
    // not read past the mapping.
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(segment->size(), request.input_length));
    std::string_view input(n ? segment->data() : "", n);
    try {
        return render(input);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory"));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Without arguments it writes the manifest; otherwise the first argument names the host's socket.
// Each path ends the process.
[[noreturn]] void run_program(int argc, char** argv, std::string_view plugin_id,
                              const std::function<void()>& write_manifest, const FramedRenderStep& step) {
    auto args = collect_args(argc, argv);
    if (args.empty()) {
        write_manifest();
        std::_Exit(0);  // write_manifest does not return
    }
    auto fd = connect_host_socket(args[0]);
    if (!fd) abort_plugin("connect to host socket", fd.error());
    set_parent_death_signal();
    auto result = serve_renderer(fd->get(), plugin_id, step);
    fd->reset();
    if (!result) abort_plugin("serve", result.error().text());
    // std::_Exit does not flush stdio, so buffered output would be lost without these calls.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

}  // namespace

FramedRenderStep framed(DirectRenderStep step) {
    // The returned function owns the step. A direct step does not receive the request and cannot
    // learn that its input was cut, so cut input is refused before it runs. It also cannot
    // announce more frames, hence the fixed false.
    return [step = std::move(step)](std::string_view input, std::span<char> output,
                                    const Op::Render& request) -> std::expected<RenderedFrames, std::string> {
        if (request.input_cut) return std::unexpected(std::string(kNeedsWholeInput));
        ZORVIK_TRY_ASSIGN(auto n, step(input, output));
        return RenderedFrames{n, false};
    };
}

// The output segment is opened first and stays mapped until the reply is built, because `room`
// only points into it. The input mapping lasts just for the step.
Reply render_exchange(const Op::Render& request, const FramedRenderStep& step) {
    auto segment = open_segment(request.output_segment);
    if (!segment) return other_error(fmt::format("open output segment: {}", segment.error()));
    std::span<char> room(segment->data(), segment->size());
    auto written =
        with_input<RenderedFrames>(request, [&](std::string_view input) { return step(input, room, request); });
    if (!written) return other_error(std::move(written.error()));
    // The step's count is limited to the room, so the host is never told of more bytes than the
    // segment holds.
    const std::uint64_t n = std::min(written->bytes, room.size());
    // A partial reply needs both more frames and a request that set a frame limit, a cut input or
    // an animation budget. Otherwise the answer is Rendered, even if the step reports more frames.
    if (written->more_frames && (request.frame_limit != 0 || request.input_cut || request.animation_budget != 0))
        return Reply::RenderedPart{n};
    return Reply::Rendered{n};
}

namespace {

// Memory this process and its children share.
class SharedScratch {
public:
    explicit SharedScratch(std::size_t size) : size_(size) {
        if (size_ == 0) return;
        // Has to be made before the fork: MAP_SHARED lets the parent see what the child writes,
        // where a private mapping would be copied on write. Size 0 maps nothing and still counts
        // as ok().
        void* base = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        base_ = base == MAP_FAILED ? nullptr : static_cast<char*>(base);
    }
    ~SharedScratch() {
        if (base_) ::munmap(base_, size_);
    }
    SharedScratch(const SharedScratch&) = delete;
    SharedScratch& operator=(const SharedScratch&) = delete;
    bool ok() const { return base_ || size_ == 0; }
    std::span<char> span() const { return {base_, size_}; }

private:
    char* base_ = nullptr;
    std::size_t size_ = 0;
};

// Carries the step, its output and its result through the single pointer a thread function takes.
// It lives on child_main's stack, so the thread is joined before the result is read.
struct ChildRun {
    const ChildStep* step;
    std::span<char> output;
    std::expected<std::size_t, std::string> result = 0;
};

void* run_child_step(void* p) {
    auto* run = static_cast<ChildRun*>(p);
    try {
        run->result = (*run->step)(run->output);
    } catch (const std::bad_alloc&) {
        // An allocation can fail under the child's memory limit; this turns the failure into an
        // error text that the parent can receive.
        run->result = std::unexpected(std::string("out of memory"));
    }
    return nullptr;
}

bool write_all(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    // write may take only part of the data, so the loop advances by what was taken and repeats a
    // call interrupted by a signal.
    while (n > 0) {
        auto put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

[[noreturn]] void child_main(int fd, std::span<char> output, const ChildLimits& limits, const ChildStep& step) {
    // Set after the fork, so the limit binds the child and leaves the parent's allocations alone.
    rlimit data{limits.memory, limits.memory};
    ::setrlimit(RLIMIT_DATA, &data);
    ChildRun run{&step, output};
    // A nonzero stack size needs a thread of its own, because the size is fixed when a thread is
    // created. Zero runs the step on the current stack.
    if (limits.stack) {
        pthread_attr_t attr;
        pthread_t thread;
        if (::pthread_attr_init(&attr) != 0 || ::pthread_attr_setstacksize(&attr, limits.stack) != 0 ||
            ::pthread_create(&thread, &attr, run_child_step, &run) != 0) {
            std::_Exit(1);
        }
        ::pthread_join(thread, nullptr);
    } else {
        run_child_step(&run);
    }
    // The answer: a success byte, then the size or the error text's length
    // and the text.
    char ok = run.result ? 1 : 0;
    // A result of 300 bytes sends 1 and then 300, while the output itself stays in the scratch.
    // The error "out of memory" sends 0, then 13, then its 13 characters.
    std::uint64_t value = run.result ? *run.result : run.result.error().size();
    bool sent = write_all(fd, &ok, 1) && write_all(fd, &value, sizeof value) &&
                (ok || write_all(fd, run.result.error().data(), run.result.error().size()));
    // Skips the exit handlers and stdio buffers inherited from the parent, which would otherwise
    // run or be written twice.
    std::_Exit(sent ? 0 : 1);
}

// Reads exactly `n` bytes before `deadline`.
bool read_until(int fd, void* data, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        // Recomputed on each pass, so short reads and signals do not extend the deadline. Once it
        // has passed, poll gets 0 and still accepts bytes that are already waiting.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        int got = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        auto took = ::read(fd, p, n);
        if (took < 0 && errno == EINTR) continue;
        if (took <= 0) return false;
        p += took;
        n -= static_cast<std::size_t>(took);
    }
    return true;
}

}  // namespace

// Gives a byte count, an error text, or nullopt when no complete answer came: the child died, ran
// out of time or announced a text above 4096 bytes.
std::optional<std::expected<std::size_t, std::string>> render_in_child(std::span<char> output,
                                                                       const ChildLimits& limits,
                                                                       const ChildStep& step) {
    SharedScratch scratch(output.size());
    if (!scratch.ok()) return std::unexpected(std::string("out of memory"));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::os_error_text(errno));
    base::UniqueFd from_child(fds[0]), to_parent(fds[1]);
    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(base::os_error_text(errno));
    if (pid == 0) {
        from_child.reset();
        child_main(to_parent.get(), scratch.span(), limits, step);
    }
    // The parent must drop its write end, or the death of the child would not show as end of file
    // and the reads would wait for the deadline.
    to_parent.reset();
    auto deadline = std::chrono::steady_clock::now() + limits.timeout;
    std::optional<std::expected<std::size_t, std::string>> result;
    char ok = 0;
    std::uint64_t value = 0;
    if (read_until(from_child.get(), &ok, 1, deadline) && read_until(from_child.get(), &value, sizeof value, deadline)) {
        if (ok) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(value, output.size()));
            // Copied only after the child reports success, so a failed or killed child leaves the
            // caller's output untouched.
            if (n) std::memcpy(output.data(), scratch.span().data(), n);
            result = n;
        } else if (value <= 4096) {
            std::string text(static_cast<std::size_t>(value), '\0');
            if (read_until(from_child.get(), text.data(), text.size(), deadline)) result = std::unexpected(std::move(text));
        }
    }
    from_child.reset();
    // Ends a child that ran out of time; one that has ended waits to be reaped.
    ::kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child so no zombie remains; a wait interrupted by a signal is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

ProtocolResult<void> serve_renderer(int fd, std::string_view plugin_id, const FramedRenderStep& step) {
    ZORVIK_TRY(write_message(fd, PluginMessage::Hello{kProtocolVersion, std::string(plugin_id)}));
    for (;;) {
        ZORVIK_TRY_ASSIGN(auto message, read_message(fd));
        if (!message) return {};
        auto* request = message->get_if<PluginMessage::Request>();
        if (!request) continue;
        Reply reply;
        if (auto* render = request->op.get_if<Op::Render>()) {
            reply = render_exchange(*render, step);
        } else {
            // Answered, not dropped, so the host gets a Response for this id too.
            reply = Reply::Error{PluginErrorKind::Unsupported, "this is a viewer plugin and only handles render"};
        }
        ZORVIK_TRY(write_message(fd, PluginMessage::Response{request->request_id, std::move(reply)}));
    }
}

void run_renderer_program(int argc, char** argv, std::string_view plugin_id,
                          const std::function<void()>& write_manifest, const DirectRenderStep& step) {
    run_program(argc, argv, plugin_id, write_manifest, framed(step));
}

void run_renderer_program(int argc, char** argv, std::string_view plugin_id,
                          const std::function<void()>& write_manifest, const FramedRenderStep& step) {
    run_program(argc, argv, plugin_id, write_manifest, step);
}

}  // namespace zorvik::plugin_protocol
