// The renderer plugin side: the shared-memory segments of a render, the one
// request loop every renderer program runs (serve_renderer), and the whole
// program entry of a renderer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zorvik/plugin_protocol/wire.hpp"

namespace zorvik::plugin_protocol {

// The output capacity assumed when a Render request names none: the size of
// the render host's output segment.
inline constexpr std::uint64_t kDefaultRenderCapacity = 32ull * 1024 * 1024;

// An opened POSIX shared-memory segment, mapped shared and whole (read-write,
// or read-only for an input). The host creates and removes segments;
// dropping this only unmaps it.
class ShmSegment {
public:
    ShmSegment() = default;
    ShmSegment(std::string name, void* base, std::size_t size) : name_(std::move(name)), base_(base), size_(size) {}
    ShmSegment(ShmSegment&& other) noexcept;
    ShmSegment& operator=(ShmSegment&& other) noexcept;
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;
    ~ShmSegment();

    const std::string& name() const { return name_; }
    char* data() const { return static_cast<char*>(base_); }
    std::size_t size() const { return size_; }

private:
    std::string name_;
    void* base_ = nullptr;
    std::size_t size_ = 0;
};

enum class SegmentAccess { ReadWrite, ReadOnly };

// Opens an existing segment by name (no creation) and maps all of it. The
// error is "shared memory: {}". Names of 4096 bytes or more, or with a NUL
// byte, fail before any system call.
std::expected<ShmSegment, std::string> open_segment(std::string_view name,
                                                    SegmentAccess access = SegmentAccess::ReadWrite);

// What a renderer makes of a file's bytes: it writes its output itself,
// straight into the output segment (mapped read-write before the step runs,
// so that a large output is not built elsewhere and copied), and answers the
// number of bytes written, at most the segment's size, or the error text of
// the failure. The input is a view of the input segment, valid only until the
// step returns: a step keeps nothing that points into it.
using DirectRenderStep =
    std::function<std::expected<std::size_t, std::string>(std::string_view input, std::span<char> output)>;

// The same for renderers of animations: the step also gets the request, with
// its frame limit (0: every frame), whether the input is only the beginning
// of the file (`input_cut`: a step that cannot render from a beginning
// fails), and the first frame and budget of a render in batches; it says
// whether the picture has frames past those it wrote. A step that rendered
// from a cut input says so too, as what follows the cut is unknown.
struct RenderedFrames {
    std::size_t bytes = 0;
    bool more_frames = false;
};
using FramedRenderStep = std::function<std::expected<RenderedFrames, std::string>(
    std::string_view input, std::span<char> output, const Op::Render& request)>;

// A renderer of single pictures and reports as a framed one: it writes
// everything there is, whatever the limit, and refuses a cut input with
// kNeedsWholeInput.
FramedRenderStep framed(DirectRenderStep step);
inline constexpr std::string_view kNeedsWholeInput = "the renderer needs the whole file";

// One Render request: maps the input segment read-only and the output
// segment read-write and renders straight from one into the other (no copy
// of the file or of the output). A step that stopped at the request's frame
// limit, or at the end of a batch, with more frames to come answers
// RenderedPart, else Rendered.
Reply render_exchange(const Op::Render& request, const FramedRenderStep& step);

// Bounds of a render step run in a child process.
struct ChildLimits {
    std::chrono::milliseconds timeout;
    std::uint64_t memory;   // private memory of the child, its thread's stack included
    std::size_t stack = 0;  // the step runs on a thread with this much stack; 0: on the child's own
};

// Runs `step` in a child process, so that no input can crash, hang or
// swell the renderer itself: the step writes its output into a scratch
// mapping the size of `output` shared with the child, which is copied into
// `output` when it succeeds. The step's own result or error comes back;
// nothing when the child crashed, ran out of memory or out of time (it is
// then killed).
using ChildStep = std::function<std::expected<std::size_t, std::string>(std::span<char> output)>;
std::optional<std::expected<std::size_t, std::string>> render_in_child(std::span<char> output,
                                                                       const ChildLimits& limits,
                                                                       const ChildStep& step);

// Sends Hello, then answers every Request until the host closes the
// connection: Render through `step`, anything else with Unsupported "this is
// a viewer plugin and only handles render". Hello, Response and Progress from
// the host are dropped. A read or write failure ends the loop with it.
ProtocolResult<void> serve_renderer(int fd, std::string_view plugin_id, const FramedRenderStep& step);

// The whole program of a renderer: with no argument writes the manifest
// text; otherwise connects to the socket named first (aborting with
// "connect to host socket"), arms the parent-death signal and serves,
// ending with 0 on a clean close or aborting with "serve".
[[noreturn]] void run_renderer_program(int argc, char** argv, std::string_view plugin_id,
                                       const std::function<void()>& write_manifest, const DirectRenderStep& step);
[[noreturn]] void run_renderer_program(int argc, char** argv, std::string_view plugin_id,
                                       const std::function<void()>& write_manifest, const FramedRenderStep& step);

}  // namespace zorvik::plugin_protocol
