// The viewer's side of a render: one renderer plugin process per file
// shown, a fresh listening socket in the abstract namespace, two fresh
// shared-memory segments (the file's bytes in, the answer out), the Render
// requests of that file (the first frames, then the batches of an
// animation's other frames), and everything removed again when the session
// ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zorvik/base/unique_fd.hpp"

namespace zorvik::viewer {

// The size of the output segment, the capacity sent with the request and the
// most that is taken back.
inline constexpr std::uint64_t kRenderOutputCapacity = 33'554'432;
// The most of a file that is read for a renderer.
inline constexpr std::uint64_t kRenderInputCap = 536'870'912;
// A render of an animation's first frames from a file longer than this
// sends the renderer only its beginning, this long, first; while the
// renderer cannot work from what it got, a beginning kFirstFramesGrowth
// times as long follows, and at last the whole file. The first frame of a
// GIF seldom needs more than the first step: the file's rest is neither
// read nor copied, and its pages are never touched.
inline constexpr std::uint64_t kFirstFramesInput = 262'144;
inline constexpr std::uint64_t kFirstFramesGrowth = 16;

struct RenderLimits {
    // How long the renderer has to connect.
    std::chrono::milliseconds connect_timeout{8000};
    // Each single read or write of the connection.
    std::chrono::milliseconds io_timeout{300'000};
};

// The names of one render: socket, input segment, output segment.
struct RenderNames {
    std::string socket;
    std::string input;
    std::string output;
};
RenderNames render_names(std::uint64_t pid, std::uint64_t n);

// Takes the next number of this process's renders.
std::uint64_t next_render_number();

struct LiveName;

// An owned POSIX shared-memory segment, created (fails when it exists), sized
// and mapped read-write; dropping it unmaps it and removes its name.
class OwnedSegment {
public:
    OwnedSegment() = default;
    OwnedSegment(OwnedSegment&& other) noexcept;
    OwnedSegment& operator=(OwnedSegment&& other) noexcept;
    OwnedSegment(const OwnedSegment&) = delete;
    OwnedSegment& operator=(const OwnedSegment&) = delete;
    ~OwnedSegment();

    char* data() const { return static_cast<char*>(base_); }
    std::size_t size() const { return size_; }
    void release();

private:
    friend std::expected<OwnedSegment, std::string> create_segment(const std::string& name, std::size_t size);
    std::string path_;
    void* base_ = nullptr;
    std::size_t size_ = 0;
    base::UniqueFd fd_;
    LiveName* live_ = nullptr;
};

// Removes the names of every segment that is still in use. The ways the
// viewer ends without unwinding (the end of its standard input, the end of
// the event loop while a render runs on a worker) call it, so a render cut
// short leaves nothing in /dev/shm. Lock-free; callable from any thread.
void remove_live_segments();

// "shared memory: MappingIdExists", "shared memory: MapCreateFailed (N)" or
// "shared memory: UnknownOsError (N)".
std::expected<OwnedSegment, std::string> create_segment(const std::string& name, std::size_t size);

// What a renderer gave: its output (at most kRenderOutputCapacity bytes),
// and whether it stopped at the frame limit, or at the end of a batch, of an
// animation with more.
struct RenderAnswer {
    std::string bytes;
    bool more_frames = false;
};

// What a renderer reads: bytes in memory (kept alive by `keep`), or a local
// file, read straight into the input segment when a render needs it (no copy
// of the file in the viewer's own memory). Copies share the file.
class RenderInput {
public:
    explicit RenderInput(std::string_view bytes, std::shared_ptr<const void> keep = {})
        : bytes_(bytes), keep_(std::move(keep)), size_(bytes.size()) {}
    // A local regular file, refusing one longer than `cap`. The error is the
    // system's text, or "file is larger than the renderer limit of N bytes".
    static std::expected<RenderInput, std::string> of_file(const std::string& path,
                                                           std::uint64_t cap = kRenderInputCap);

    std::uint64_t size() const { return size_; }
    // Copies the first into.size() bytes (at most size()) into `into` and
    // answers how many there were: fewer when the file shrank meanwhile.
    std::expected<std::size_t, std::string> fill(std::span<char> into) const;

private:
    RenderInput() = default;
    std::string_view bytes_;
    std::shared_ptr<const void> keep_;
    std::shared_ptr<const base::UniqueFd> file_;
    std::uint64_t size_ = 0;
};

// The most RGBA the viewer holds of one animation's frames: an animation
// whose frames at their own size pass it comes with every frame shrunk alike
// to fit it.
inline constexpr std::uint64_t kAnimationMemoryBudget = 512ull * 1024 * 1024;

// One renderer process and its connection, for the renders of one file: the
// first frames from the file's beginning, then the rest of an animation in
// batches from the whole file, each batch one answer that fits the output.
// The input segment of the whole file and the output segment stay from one
// batch to the next; dropping the session removes them and kills the
// renderer.
class RenderSession {
public:
    // Starts `renderer` and waits for its connection and greeting.
    static std::expected<RenderSession, std::string> start(const std::string& renderer,
                                                           const RenderLimits& limits = {});
    RenderSession(RenderSession&&) noexcept;
    RenderSession& operator=(RenderSession&&) noexcept;
    ~RenderSession();

    // A render of `input`: `frame_limit` asks for at most that many frames of
    // an animation (0: every frame); with a limit, an input longer than
    // kFirstFramesInput goes to the renderer as its beginning first, longer
    // beginnings after it as needed (an answer from a beginning always says
    // that more frames may follow).
    std::expected<RenderAnswer, std::string> render(const RenderInput& input, std::uint32_t frame_limit = 0);
    // One batch of an animation's frames from `first_frame` on, every frame
    // at the size that keeps the animation within `animation_budget` bytes;
    // `more_frames` says whether another batch follows. The segments go with
    // the last batch, or with a failed one.
    std::expected<RenderAnswer, std::string> batch(const RenderInput& input, std::uint32_t first_frame,
                                                   std::uint64_t animation_budget = kAnimationMemoryBudget);

private:
    struct Parts;
    explicit RenderSession(std::unique_ptr<Parts> parts);
    std::expected<RenderAnswer, std::string> request(const RenderInput& input, std::uint64_t length, bool cut,
                                                     std::uint32_t frame_limit, std::uint32_t first_frame,
                                                     std::uint64_t animation_budget, bool& refused);
    void release_segments();
    std::unique_ptr<Parts> parts_;
};

}  // namespace zorvik::viewer
