// The viewer window's state and its dispatcher: ViewerState is built once by
// viewer_init and changed only by viewer_update, which applies one
// ViewerMessage and returns the tasks it asks for. No toolkit type appears
// here; the Qt view is derived from the state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorvik/runtime/task.hpp"
#include "data_source.hpp"
#include "image_layout.hpp"
#include "render_host.hpp"
#include "search.hpp"
#include "source.hpp"

namespace zorvik::viewer {

enum class ViewMode : std::uint8_t { Text = 0, Hex = 1, Image = 2 };

struct ViewerArgs {
    std::string path;
    std::string theme = "system";
    std::optional<std::string> plugin;
    std::optional<std::string> manifest;
};

// The command line after the program name, scanned in order.
ViewerArgs parse_args(const std::vector<std::string>& args);

struct SearchState {
    std::optional<std::size_t> current;
    std::string query;
    std::string searched_query;
    TextMatches text_matches = std::make_shared<const std::vector<TextMatch>>();
    ByteMatches byte_matches = std::make_shared<const std::vector<ByteMatch>>();
    // Raised by every edit and mode switch, never lowered: a late answer can
    // never meet a newer query with the same number.
    std::uint64_t generation = 0;
    // A match step asked for while the lists were out of date: taken (+1 or
    // −1) when the search it started answers.
    int pending_step = 0;
};

// Scrolls of the image region asked for since the window last applied
// them: first to an absolute offset (when set), then by the sum of moves.
// It stands at namespace scope: nested in ViewerState, clang judges it not
// default-constructible while ViewerState is still incomplete (its member
// initialisers are not parsed yet), and `image_scroll.emplace()` fails there.
struct ImageScroll {
    std::optional<std::pair<float, float>> to;
    float dx = 0, dy = 0;
};

struct ViewerState {
    ViewMode mode = ViewMode::Text;
    std::string title;
    std::optional<std::string> label;
    std::variant<Bytes, std::string> content = SourceBytes::in_memory({});
    // The file's own bytes when a renderer made `content` (or failed on them).
    std::optional<Bytes> file_bytes;
    bool text_like = false;
    // The renderer's picture and one handle per frame.
    ImagePtr image;
    std::vector<FrameHandle> frame_handles;
    // The line index over the viewed bytes, made when Text mode first shows
    // them and built off the main thread (a file only ever seen in hex is
    // never scanned).
    std::shared_ptr<LineIndex> lines;
    std::uint64_t frame_index = 0;
    float zoom = 1.0f;
    bool panning = false;
    std::optional<std::pair<float, float>> pan_last;
    // Scrolls of the image region asked for since the window last applied them.
    using ImageScroll = viewer::ImageScroll;
    std::optional<ImageScroll> image_scroll;
    SearchState search;
    std::optional<std::uint64_t> text_scroll_target;
    std::optional<std::uint64_t> hex_scroll_target;
    std::optional<std::string> goto_input;
    bool help_visible = false;
    // The load of the manifest form, or a render, has not answered yet.
    bool loading = false;
    // Set when the mapped file shrank while shown.
    bool truncated = false;
    // Time limits of renders started by a load.
    RenderLimits render_limits;
    // Shared with running searches, which stop when it moves on.
    LiveGeneration live = std::make_shared<std::atomic<std::uint64_t>>(0);

    const Bytes* bytes() const { return std::get_if<Bytes>(&content); }
    // The bytes the text view shows: the viewed bytes, or the file's own
    // when its renderer failed.
    const Bytes* viewed_bytes() const {
        if (const Bytes* b = bytes()) return b;
        return file_bytes ? &*file_bytes : nullptr;
    }
    // The bytes the hex view shows: the file's own when a renderer was used.
    const Bytes* hex_bytes() const { return file_bytes ? &*file_bytes : bytes(); }
    const std::string* error() const { return std::get_if<std::string>(&content); }
};

// What a render gave, worked out away from the main thread: the output (or
// the error text), the picture when the output decodes as one, whether the
// bytes to show look like text, and the file's own bytes when there are any.
struct RenderOutcome;
using RenderOutcomePtr = std::shared_ptr<const RenderOutcome>;
struct RenderOutcome {
    std::variant<Bytes, std::string> output;
    ImagePtr image;
    bool text_like = false;
    std::optional<Bytes> file;
};

namespace vmsg {
struct SetMode {
    ViewMode mode;
};
struct Zoom {
    float step = 0;
};
struct ResetZoom {};
struct StepFrame {
    std::int32_t step = 0;
};
struct Loaded {
    LoadResult result;
};
struct CopyText {
    std::string text;
};
struct QueryChanged {
    std::string text;
};
struct NextMatch {};
struct PrevMatch {};
struct SearchDue {
    std::uint64_t generation = 0;
};
struct FocusFind {};
struct CopyHex {
    std::string text;
};
struct SearchDone {
    SearchResults results;
};
struct OpenGoto {};
struct GotoChanged {
    std::string text;
};
struct GotoSubmit {};
struct GotoCancel {};
struct ToggleHelp {};
struct Escape {};
struct PanStart {};
struct PanMove {
    float x = 0, y = 0;
};
struct PanEnd {};
// A render started by the start-up or a load has answered.
struct Rendered {
    RenderOutcomePtr outcome;
};
// A batch of an animation's frames, `first` the number of its first frame
// (from 0), or the failure of the batch that was to come.
struct FramesCame {
    ImagePtr batch;
    std::size_t first = 0;
    std::string error;
};
// The line index has been built to its end.
struct IndexBuilt {};
// The guard found the mapped file shorter than its map.
struct SourceTruncated {};
}  // namespace vmsg

using ViewerMessage =
    std::variant<vmsg::SetMode, vmsg::Zoom, vmsg::ResetZoom, vmsg::StepFrame, vmsg::Loaded, vmsg::CopyText,
                 vmsg::QueryChanged, vmsg::NextMatch, vmsg::PrevMatch, vmsg::SearchDue, vmsg::FocusFind, vmsg::CopyHex,
                 vmsg::SearchDone, vmsg::OpenGoto, vmsg::GotoChanged, vmsg::GotoSubmit, vmsg::GotoCancel,
                 vmsg::ToggleHelp, vmsg::PanStart, vmsg::PanMove, vmsg::PanEnd, vmsg::Escape, vmsg::Rendered,
                 vmsg::FramesCame, vmsg::IndexBuilt, vmsg::SourceTruncated>;
using ViewerTask = runtime::Task<ViewerMessage>;

inline constexpr const char* kFindInputId = "find-input";
inline constexpr const char* kGotoInputId = "goto-input";
inline constexpr std::chrono::milliseconds kSearchPause{180};
inline constexpr const char* kTruncatedText =
    "The file became shorter while it was shown; the missing part reads as zero bytes.";

// What the load of the manifest form needs; tests replace the plugin folders.
struct ViewerEnv {
    LoadOptions load;
    RenderLimits render;
};

// The title of the direct form: the path's final name, else the whole path,
// as text with U+FFFD for bytes that are not UTF-8.
std::string title_for_path(const std::string& path);

// Where a render sends its messages; false once nobody listens.
using RenderSink = std::function<bool(ViewerMessage)>;

// Runs `renderer` over `input` (`file` is the file's own bytes for the hex
// view, when there are any) and sends what to show: Rendered first, of an
// animation with its first frame alone, so that it shows at once; then, over
// the same renderer, FramesCame with every batch of the animation's frames
// as it comes (frame 1 again, at the size of the others), until the last
// one, a failure (sent too) or a sink that no longer listens. The frames stay
// within kAnimationMemoryBudget. Blocking: it runs on a worker, never on the
// window's thread.
void render_frames(const std::string& renderer, const RenderInput& input, std::optional<Bytes> file,
                   const RenderLimits& limits, const RenderSink& sink);
// The direct form's render: the file opened for the renderer (a failure is
// the outcome's error, with no file bytes), mapped for the hex view, and
// rendered.
void render_path(const std::string& path, const std::string& renderer, const RenderLimits& limits,
                 const RenderSink& sink);

// Shows what a render gave: a picture in Image mode, a text report in Text
// mode, else Hex; a failure as the error with the file's bytes still
// viewable.
ViewerTask show_rendered(ViewerState& state, const RenderOutcome& outcome);
// Adds a batch of an animation's frames to the picture shown; a failed
// batch keeps the frames there are.
void show_frames(ViewerState& state, const vmsg::FramesCame& frames);

std::pair<ViewerState, ViewerTask> viewer_init(const ViewerArgs& args, const ViewerEnv& env = {});
ViewerTask viewer_update(ViewerState& state, ViewerMessage message);
// Moves the current match (direction < 0: previous) and its scroll target;
// starts the search at once (returned) when the lists are out of date.
ViewerTask step_match(ViewerState& state, int direction);
// The find bar's counter text.
std::string counter_text(const ViewerState& state);
// A go-to-line text as a line number from 1, nothing when it is none.
std::optional<std::uint64_t> parse_line_number(const std::string& text);

}  // namespace zorvik::viewer
