/*
 * Holds the viewer's logic as a state plus messages: viewer_init builds the first state,
 * viewer_update applies one message at a time, and both return tasks for work to be done
 * elsewhere. Searches, index builds and renders run in such tasks on copied or shared data and
 * answer with further messages, so they do not touch the state. A generation number ties each
 * search answer to the query it was made for. Rendering sends the first picture alone and then the
 * animation's frames in batches through a sink.
 */
#include "viewer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "zorvik/base/overloaded.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/text_scan/text_scan.hpp"

namespace zorvik::viewer {

// An option takes the next argument as its value, whatever that looks like. Without one, --plugin
// and --manifest are left unset, even if given earlier, while --theme keeps what it had. Anything
// else is a path, and the first non-empty one wins.
ViewerArgs parse_args(const std::vector<std::string>& args) {
    ViewerArgs a;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        const bool has_next = i + 1 < args.size();
        if (s == "--plugin") {
            a.plugin = has_next ? std::optional<std::string>(args[++i]) : std::nullopt;
        } else if (s == "--manifest") {
            a.manifest = has_next ? std::optional<std::string>(args[++i]) : std::nullopt;
        } else if (s == "--theme") {
            if (has_next) a.theme = args[++i];
        } else if (a.path.empty()) {
            a.path = s;
        }
    }
    return a;
}

std::string title_for_path(const std::string& path) {
    // The final name after the path rules: trailing "/" and "." skipped.
    std::string_view p = path;
    // Each removed "." can uncover another slash, so both steps repeat: "/a/b/./" becomes
    // "/a/b/.", "/a/b/" and then "/a/b", which gives the title "b".
    for (;;) {
        while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
        if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") {
            p.remove_suffix(1);
            continue;
        }
        break;
    }
    const auto slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    // Such paths have no final name to show, so the whole path is the title.
    if (name.empty() || name == ".." || name == "." || p == "/") return base::display_lossy(path);
    return base::display_lossy(name);
}

namespace {

ViewerTask index_task(const std::shared_ptr<LineIndex>& index, Bytes bytes) {
    if (!index || index->complete()) return {};
    // The task holds the bytes: the index reads them until it is done.
    return ViewerTask::run([index, bytes = std::move(bytes)] {
        index->build();
        return ViewerMessage{vmsg::IndexBuilt{}};
    });
}

// The index of bytes no longer shown: a build still running stops.
void drop_lines(ViewerState& s) {
    // Letting go of the pointer would not end a build, since its task holds a reference of its
    // own.
    if (s.lines) s.lines->cancel();
    s.lines.reset();
}

// Shows `bytes`: the mode by whether they look like text. The line index
// comes with Text mode (ensure_lines).
void show_bytes(ViewerState& s, Bytes bytes, bool text_like) {
    s.text_like = text_like;
    s.mode = s.text_like ? ViewMode::Text : ViewMode::Hex;
    drop_lines(s);
    s.content = std::move(bytes);
}

// Text mode needs the line index of the bytes it shows: made on first use and
// built in the background. Hex and Image never need one.
ViewerTask ensure_lines(ViewerState& s) {
    // An existing index is kept, so this may be called after any change of mode. While loading
    // there is nothing to index yet; callers clear the loading flag before they come here.
    if (s.mode != ViewMode::Text || s.lines || s.loading) return {};
    const Bytes* shown = s.viewed_bytes();
    if (!shown) return {};
    s.lines = std::make_shared<LineIndex>((*shown)->bytes());
    return index_task(s.lines, *shown);
}

// A render away from the window's thread; its answers come as Rendered,
// then FramesCame.
ViewerTask render_task(std::function<void(const RenderSink&)> work) {
    return ViewerTask::stream([work = std::move(work)](const RenderSink& sink) { work(sink); });
}

// An absolute position replaces the pending scroll along with its gathered deltas, whereas
// scroll_image_by adds to it. Going to (0, 0) and then moving by (5, 0) leaves the target at the
// origin with dx 5.
void scroll_image_to(ViewerState& s, float x, float y) { s.image_scroll = ViewerState::ImageScroll{{{x, y}}, 0, 0}; }

void scroll_image_by(ViewerState& s, float dx, float dy) {
    if (!s.image_scroll) s.image_scroll.emplace();
    s.image_scroll->dx += dx;
    s.image_scroll->dy += dy;
}

void bump_generation(ViewerState& s) {
    ++s.search.generation;
    // A running search compares this shared number with its own and stops; an answer already on
    // its way is dropped by the same comparison in SearchDone.
    s.live->store(s.search.generation);
}

ViewerTask search_now(ViewerState& s) {
    // Hex searches go through the file's own bytes, as the hex view shows them.
    const Bytes* bytes = s.mode == ViewMode::Hex ? s.hex_bytes() : s.viewed_bytes();
    if (!bytes) return {};
    // The request carries the current generation and does not raise it, so callers bump first when
    // the query or mode changed. It copies the query and shares the bytes, which keeps them alive
    // if the view moves on during the search.
    SearchRequest req{s.search.query, *bytes, s.lines, s.search.generation, s.mode == ViewMode::Hex, s.live};
    return ViewerTask::run([req = std::move(req)] { return ViewerMessage{vmsg::SearchDone{search_file(req)}}; });
}

bool is_white_space(char32_t c) {
    // The code points with Unicode's White_Space property; the zero-width space 0x200B is not one
    // of them.
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Takes decimal digits with an optional single plus sign: " +42 " gives 42, while "", "+", "-3"
// and "1 2" give nothing. Zero is returned as it is, and the caller turns it down.
std::optional<std::uint64_t> parse_line_number(const std::string& text) {
    std::string_view v = text;
    // Trim Unicode white space at both ends.
    for (;;) {
        if (v.empty()) break;
        auto [c, n] = widget_ext::decode_utf8_at(v, 0);
        if (!is_white_space(c)) break;
        v.remove_prefix(n);
    }
    while (!v.empty()) {
        // Steps back over continuation bytes (10xxxxxx) to the start of the last character. The
        // ideographic space E3 80 80 is thus decoded and removed as a whole.
        std::size_t start = v.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(v[start]) & 0xC0) == 0x80) --start;
        auto [c, n] = widget_ext::decode_utf8_at(v, start);
        if (!is_white_space(c)) break;
        v.remove_suffix(v.size() - start);
    }
    // from_chars does not accept a plus sign.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // A number past 64 bits, such as 18446744073709551616, is refused here and not cut short.
    if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
    return n;
}

namespace {

// What the first answer of a renderer shows.
RenderOutcomePtr outcome_of(std::expected<RenderAnswer, std::string> output, std::optional<Bytes> file) {
    // There are three outcomes: an error text, a picture together with its container bytes, or
    // plain bytes. Only the picture case sets image, and show_rendered and render_frames tell the
    // cases apart by it.
    auto out = std::make_shared<RenderOutcome>();
    out->file = std::move(file);
    if (!output) {
        log::warn("zorvik::viewer", "render failed", {{"error", output.error()}});
        out->output = output.error();
        // The file stays viewable as text or hex under the error.
        out->text_like = out->file && text_scan::looks_like_text((*out->file)->bytes());
    } else if (auto decoded = plugin_protocol::decode_image_container(output->bytes)) {
        out->image = std::make_shared<const plugin_protocol::ImageContainer>(std::move(*decoded));
        out->output = SourceBytes::in_memory(std::move(output->bytes));
    } else {
        out->text_like = text_scan::looks_like_text(output->bytes);
        out->output = SourceBytes::in_memory(std::move(output->bytes));
    }
    return out;
}

// The frames of an animation after its first one, batch by batch, over the
// session that rendered the first.
void send_batches(RenderSession& session, const RenderInput& input, const RenderSink& sink) {
    // Bytes of pixels over all batches so far, not just the current one.
    std::uint64_t held = 0;
    // The batches start again at frame 0 although that frame has been shown, because show_frames
    // takes the description of the whole animation from the batch at 0. With batches of 10 frames,
    // first runs 0, 10, 20.
    for (std::size_t first = 0;;) {
        auto answer = session.batch(input, static_cast<std::uint32_t>(first), kAnimationMemoryBudget);
        std::optional<plugin_protocol::ImageContainer> batch;
        if (answer) batch = plugin_protocol::decode_image_container(answer->bytes);
        // This covers both a failed request and an answer that does not decode; the message's
        // error text tells which.
        if (!batch) {
            sink(vmsg::FramesCame{
                nullptr, first,
                answer ? std::string("the renderer's answer is no picture") : std::move(answer.error())});
            return;
        }
        for (const auto& f : batch->frames) held += f.pixels.size();
        // A renderer that did not shrink the frames to the budget: the
        // frames past it are not taken.
        if (held > kAnimationMemoryBudget) {
            sink(vmsg::FramesCame{
                nullptr, first, fmt::format("the frames pass the memory budget of {} bytes", kAnimationMemoryBudget)});
            return;
        }
        // Read before the batch is moved into the message.
        const std::size_t count = batch->frames.size();
        // The batch is sent before more_frames is looked at, so the last one goes out too. A false
        // from the sink ends the work.
        if (!sink(vmsg::FramesCame{
                std::make_shared<const plugin_protocol::ImageContainer>(std::move(*batch)), first, {}}) ||
            !answer->more_frames) {
            return;
        }
        first += count;
    }
}

}  // namespace

// Runs in a render task and reports only through the sink. Every path sends one Rendered, also
// when the session does not start, because that message is what ends the loading state. The file's
// bytes travel with it, so that they can be viewed even if rendering failed.
void render_frames(const std::string& renderer, const RenderInput& input, std::optional<Bytes> file,
                   const RenderLimits& limits, const RenderSink& sink) {
    auto session = RenderSession::start(renderer, limits);
    if (!session) {
        sink(vmsg::Rendered{outcome_of(std::unexpected(std::move(session.error())), std::move(file))});
        return;
    }
    // An animation's first frame alone, so that it shows at once.
    auto first = session->render(input, 1);
    // Noted before the answer is moved away, as is the image check on the outcome below.
    const bool more = first && first->more_frames;
    auto outcome = outcome_of(std::move(first), std::move(file));
    const bool animation = outcome->image != nullptr;
    // Batches follow only if the receiver still listens, the renderer has more frames and the
    // first answer decoded as a picture.
    if (!sink(vmsg::Rendered{std::move(outcome)}) || !more || !animation) return;
    send_batches(*session, input, sink);
}

void render_path(const std::string& path, const std::string& renderer, const RenderLimits& limits,
                 const RenderSink& sink) {
    auto input = RenderInput::of_file(path);
    if (!input) {
        auto out = std::make_shared<RenderOutcome>();
        out->output = input.error();
        sink(vmsg::Rendered{std::move(out)});
        return;
    }
    // A file that cannot be mapped does not stop the render; the outcome then just carries no file
    // bytes.
    auto mapped = map_file(path);
    std::optional<Bytes> file;
    if (mapped) file = *mapped;
    render_frames(renderer, *input, std::move(file), limits, sink);
}

// Replaces what the window shows with the renderer's answer. The loading flag and the old line
// index must go first, as ensure_lines at the end does nothing while either is present.
ViewerTask show_rendered(ViewerState& s, const RenderOutcome& o) {
    s.loading = false;
    s.file_bytes = o.file;
    s.image = o.image;
    drop_lines(s);
    if (const auto* err = std::get_if<std::string>(&o.output)) {
        s.content = *err;
        // The error text is the content here, and text_like describes the file, not the message.
        s.mode = ViewMode::Hex;
        s.text_like = o.text_like;
    } else if (o.image) {
        s.content = std::get<Bytes>(o.output);
        s.text_like = false;
        s.mode = ViewMode::Image;
    } else {
        show_bytes(s, std::get<Bytes>(o.output), o.text_like);
    }
    // The handles are rebuilt from the new image, so frames of an earlier picture do not remain.
    s.frame_handles = frames_to_images(s.image);
    s.frame_index = 0;
    return ensure_lines(s);
}

void show_frames(ViewerState& s, const vmsg::FramesCame& m) {
    if (!m.batch) {
        // The frames there are stay and play.
        log::warn("zorvik::viewer", "the animation's other frames failed", {{"error", m.error}});
        return;
    }
    // A batch must join on to the frames already there or overlap them. With one handle, a batch
    // at 0 or 1 is taken and one at 5 is dropped.
    if (!s.image || m.first > s.frame_handles.size()) return;
    // The first batch describes the whole animation (the first frame alone
    // was a picture of one frame).
    if (m.first == 0) s.image = m.batch;
    add_frames(s.frame_handles, m.batch, m.first);
}

// A manifest takes precedence over a plugin, and a plugin over plain viewing of the path. The
// first two start a task and return in the loading state; a plain file is mapped right here, and a
// failure becomes the content shown.
std::pair<ViewerState, ViewerTask> viewer_init(const ViewerArgs& args, const ViewerEnv& env) {
    ViewerState s;
    s.render_limits = env.render;
    ViewerTask tasks;
    if (args.manifest) {
        s.title = "Loading…";
        s.loading = true;
        s.mode = ViewMode::Text;
        // The path and options are copied into the task, which may run after the arguments are
        // gone.
        tasks.add(ViewerTask::run(
            [path = *args.manifest, opts = env.load] { return ViewerMessage{vmsg::Loaded{load_source(path, opts)}}; }));
    } else {
        s.title = title_for_path(args.path);
        if (args.plugin) {
            // The window shows "Loading…" until the renderer answers.
            s.loading = true;
            s.mode = ViewMode::Hex;
            tasks.add(render_task([path = args.path, plugin = *args.plugin, limits = s.render_limits](
                                      const RenderSink& sink) { render_path(path, plugin, limits, sink); }));
            return {std::move(s), std::move(tasks)};
        }
        auto bytes = map_file(args.path);
        if (!bytes) {
            s.content = bytes.error();
            s.mode = ViewMode::Hex;
            s.text_like = false;
        } else {
            show_bytes(s, *bytes, text_scan::looks_like_text((*bytes)->bytes()));
            tasks.add(ensure_lines(s));
        }
    }
    return {std::move(s), std::move(tasks)};
}

// Gives "3/17" for the third of 17 matches, "0/17" when none is selected, "no matches" after a
// search without result, and nothing before any search.
std::string counter_text(const ViewerState& s) {
    const std::size_t n = s.mode == ViewMode::Hex ? s.search.byte_matches->size() : s.search.text_matches->size();
    if (n == 0) return s.search.searched_query.empty() ? std::string() : std::string("no matches");
    return std::to_string(s.search.current ? *s.search.current + 1 : 0) + "/" + std::to_string(n);
}

// Moves to the next or previous match and wraps at both ends. It is called for the user's step and
// again by SearchDone, when the list belongs to the current query and the step can be taken.
ViewerTask step_match(ViewerState& s, int direction) {
    if (s.search.query.empty()) return {};
    if (s.search.query != s.search.searched_query) {
        // The lists belong to another query: search now (away from the
        // window thread) and take the step when the answer comes.
        if (!s.bytes()) return {};
        // The new generation also makes a pending SearchDue stale, so the same query is not
        // searched a second time after the pause.
        bump_generation(s);
        s.search.pending_step = direction < 0 ? -1 : 1;
        return search_now(s);
    }
    const std::size_t n = s.mode == ViewMode::Hex ? s.search.byte_matches->size() : s.search.text_matches->size();
    if (n == 0) return {};
    // Adding n before subtracting keeps the unsigned value from wrapping: with 3 matches, going
    // back from 0 gives (0 + 3 - 1) % 3 = 2.
    std::size_t next;
    if (s.search.current)
        next = direction < 0 ? (*s.search.current + n - 1) % n : (*s.search.current + 1) % n;
    else
        next = direction < 0 ? n - 1 : 0;
    s.search.current = next;
    // The hex view scrolls to a byte offset, the text view to a line number counted from 0.
    if (s.mode == ViewMode::Hex)
        s.hex_scroll_target = (*s.search.byte_matches)[next].start;
    else
        s.text_scroll_target = (*s.search.text_matches)[next].line;
    return {};
}

// Changes the state in place and returns the follow-up work, or an empty task if there is none.
ViewerTask viewer_update(ViewerState& s, ViewerMessage message) {
    return std::visit(
        base::Overloaded{
            [&](vmsg::SetMode& m) -> ViewerTask {
                s.mode = m.mode;
                ViewerTask task = ensure_lines(s);
                // The match lists belong to the old mode, so only the query text and the
                // generation are carried over. With searched_query empty, the next step searches
                // afresh. A generation restarted from its default could match an old answer again.
                SearchState fresh;
                fresh.query = std::move(s.search.query);
                fresh.generation = s.search.generation;
                s.search = std::move(fresh);
                bump_generation(s);
                s.text_scroll_target.reset();
                s.hex_scroll_target.reset();
                return task;
            },
            [&](vmsg::Zoom& m) -> ViewerTask {
                if (s.mode != ViewMode::Image) return {};
                s.zoom = apply_zoom_step(s.zoom, m.step);
                return {};
            },
            [&](vmsg::ResetZoom&) -> ViewerTask {
                if (s.mode != ViewMode::Image) return {};
                s.zoom = 1.0f;
                scroll_image_to(s, 0, 0);
                return {};
            },
            [&](vmsg::StepFrame& m) -> ViewerTask {
                if (s.mode != ViewMode::Image || !s.image || s.frame_handles.empty()) return {};
                const auto n = static_cast<std::int64_t>(s.frame_handles.size());
                // The sum is signed so that stepping back works: with 5 frames, step -1 from frame
                // 0 gives (-1 % 5 + 5) % 5 = 4.
                const auto cur = static_cast<std::int64_t>(s.frame_index % static_cast<std::uint64_t>(n));
                s.frame_index = static_cast<std::uint64_t>(((cur + m.step) % n + n) % n);
                return {};
            },
            [&](vmsg::PanStart&) -> ViewerTask {
                s.panning = true;
                s.pan_last.reset();
                return {};
            },
            [&](vmsg::PanMove& m) -> ViewerTask {
                if (!s.panning) return {};
                // The first move after the start only sets the reference point, since PanStart
                // brings no position.
                if (!s.pan_last) {
                    s.pan_last = std::pair{m.x, m.y};
                    return {};
                }
                const auto [lx, ly] = *s.pan_last;
                s.pan_last = std::pair{m.x, m.y};
                // Last minus current, so the picture follows the pointer: dragging from x 100 to
                // 110 scrolls by -10.
                const float dx = lx - m.x, dy = ly - m.y;
                // A move of at most 0.5 on both axes causes no scroll.
                if (std::abs(dx) > 0.5f || std::abs(dy) > 0.5f) scroll_image_by(s, dx, dy);
                return {};
            },
            [&](vmsg::PanEnd&) -> ViewerTask {
                s.panning = false;
                s.pan_last.reset();
                return {};
            },
            [&](vmsg::Loaded& m) -> ViewerTask {
                s.loading = false;
                if (auto* err = std::get_if<std::string>(&m.result)) {
                    s.content = *err;
                    s.title = "Error";
                    return {};
                }
                const auto& src = std::get<std::shared_ptr<const LoadedSource>>(m.result);
                s.title = src->title;
                s.label = src->label;
                if (src->renderer) {
                    // The body stays "Loading…" while the renderer works.
                    s.loading = true;
                    // The task holds src because the input points into its bytes.
                    return render_task([src, limits = s.render_limits](const RenderSink& sink) {
                        render_frames(*src->renderer, RenderInput(src->bytes->bytes(), src), src->bytes, limits, sink);
                    });
                }
                show_bytes(s, src->bytes, text_scan::looks_like_text(src->bytes->bytes()));
                return ensure_lines(s);
            },
            [&](vmsg::CopyText& m) -> ViewerTask { return ViewerTask::write_clipboard(std::move(m.text)); },
            [&](vmsg::CopyHex& m) -> ViewerTask { return ViewerTask::write_clipboard(std::move(m.text)); },
            [&](vmsg::QueryChanged& m) -> ViewerTask {
                s.search.query = std::move(m.text);
                // Raised on each edit, which stops a running search and outdates the timers
                // already set. If three quick edits give generations 5, 6 and 7, three SearchDue
                // messages arrive and only the one with 7 starts a search.
                bump_generation(s);
                s.search.pending_step = 0;
                if (s.search.query.empty()) {
                    // Empty lists, not null ones, because counter_text and step_match read through
                    // these pointers.
                    s.search.text_matches = std::make_shared<const std::vector<TextMatch>>();
                    s.search.byte_matches = std::make_shared<const std::vector<ByteMatch>>();
                    s.search.searched_query.clear();
                    s.search.current.reset();
                    s.text_scroll_target.reset();
                    s.hex_scroll_target.reset();
                    return {};
                }
                return ViewerTask::after(kSearchPause, ViewerMessage{vmsg::SearchDue{s.search.generation}});
            },
            [&](vmsg::NextMatch&) { return step_match(s, 1); },
            [&](vmsg::PrevMatch&) { return step_match(s, -1); },
            [&](vmsg::SearchDue& m) -> ViewerTask {
                if (m.generation != s.search.generation) return {};
                return search_now(s);
            },
            [&](vmsg::FocusFind&) -> ViewerTask {
                if (s.mode == ViewMode::Image) return {};
                return ViewerTask::focus_input(kFindInputId);
            },
            [&](vmsg::SearchDone& m) -> ViewerTask {
                if (m.results.generation != s.search.generation || m.results.cancelled) return {};
                s.search.text_matches = m.results.text_matches;
                s.search.byte_matches = m.results.byte_matches;
                // The generations match, and every change of the query raises the generation, so
                // the current text is the one that was searched.
                s.search.searched_query = s.search.query;
                s.search.current.reset();
                // Without a waiting step the direction is forward, so a fresh search selects its
                // first match.
                const int dir = s.search.pending_step < 0 ? -1 : 1;
                s.search.pending_step = 0;
                // searched_query now equals the query, so this call selects a match and starts no
                // further search.
                return step_match(s, dir);
            },
            [&](vmsg::OpenGoto&) -> ViewerTask {
                if (s.mode != ViewMode::Text) return {};
                // An empty string means the input is open; no value means it is closed.
                s.goto_input = std::string();
                return ViewerTask::focus_input(kGotoInputId);
            },
            [&](vmsg::GotoChanged& m) -> ViewerTask {
                s.goto_input = std::move(m.text);
                return {};
            },
            [&](vmsg::GotoSubmit&) -> ViewerTask {
                if (s.goto_input) {
                    // Typed lines count from 1 and the target from 0, so "10" scrolls to 9. Zero
                    // or unreadable input closes the box without scrolling.
                    if (auto n = parse_line_number(*s.goto_input); n && *n >= 1) s.text_scroll_target = *n - 1;
                }
                s.goto_input.reset();
                return {};
            },
            [&](vmsg::GotoCancel&) -> ViewerTask {
                s.goto_input.reset();
                return {};
            },
            [&](vmsg::ToggleHelp&) -> ViewerTask {
                s.help_visible = !s.help_visible;
                return {};
            },
            [&](vmsg::Escape&) -> ViewerTask {
                // Each press closes one layer: the help first, then the line input, and only with
                // neither open the viewer itself.
                if (s.help_visible) {
                    s.help_visible = false;
                    return {};
                }
                if (s.goto_input) {
                    s.goto_input.reset();
                    return {};
                }
                return ViewerTask::exit();
            },
            [&](vmsg::Rendered& m) -> ViewerTask { return show_rendered(s, *m.outcome); },
            [&](vmsg::FramesCame& m) -> ViewerTask {
                show_frames(s, m);
                return {};
            },
            [&](vmsg::IndexBuilt&) -> ViewerTask { return {}; },
            [&](vmsg::SourceTruncated&) -> ViewerTask {
                s.truncated = true;
                return {};
            },
        },
        message);
}

}  // namespace zorvik::viewer
