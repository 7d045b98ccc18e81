#include "viewer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include "zorvik/base/overloaded.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/text_scan/text_scan.hpp"

namespace zorvik::viewer {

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
    if (s.mode != ViewMode::Text || s.lines || s.loading) return {};
    const Bytes* shown = s.viewed_bytes();
    if (!shown) return {};
    s.lines = std::make_shared<LineIndex>((*shown)->bytes());
    return index_task(s.lines, *shown);
}

// A render away from the window's thread; its answer comes as Rendered.
ViewerTask render_task(std::function<RenderOutcomePtr()> work) {
    return ViewerTask::run([work = std::move(work)] { return ViewerMessage{vmsg::Rendered{work()}}; });
}

void scroll_image_to(ViewerState& s, float x, float y) { s.image_scroll = ViewerState::ImageScroll{{{x, y}}, 0, 0}; }

void scroll_image_by(ViewerState& s, float dx, float dy) {
    if (!s.image_scroll) s.image_scroll.emplace();
    s.image_scroll->dx += dx;
    s.image_scroll->dy += dy;
}

void bump_generation(ViewerState& s) {
    ++s.search.generation;
    s.live->store(s.search.generation);
}

ViewerTask search_now(ViewerState& s) {
    // Hex searches go through the file's own bytes, as the hex view shows them.
    const Bytes* bytes = s.mode == ViewMode::Hex ? s.hex_bytes() : s.viewed_bytes();
    if (!bytes) return {};
    SearchRequest req{s.search.query, *bytes, s.lines, s.search.generation, s.mode == ViewMode::Hex, s.live};
    return ViewerTask::run([req = std::move(req)] { return ViewerMessage{vmsg::SearchDone{search_file(req)}}; });
}

bool is_white_space(char32_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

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
        std::size_t start = v.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(v[start]) & 0xC0) == 0x80) --start;
        auto [c, n] = widget_ext::decode_utf8_at(v, start);
        if (!is_white_space(c)) break;
        v.remove_suffix(v.size() - start);
    }
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
    return n;
}

namespace {

RenderOutcomePtr render_frames(const std::string& renderer, const RenderInput& input, std::optional<Bytes> file,
                               const RenderLimits& limits, std::uint32_t frame_limit) {
    auto out = std::make_shared<RenderOutcome>();
    out->file = file;
    out->all_frames = frame_limit == 0;
    auto output = render_via_plugin(renderer, input, limits, frame_limit);
    if (output && output->more_frames) {
        out->every_frame = [renderer, input, file, limits] { return render_frames(renderer, input, file, limits, 0); };
    }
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

}  // namespace

RenderOutcomePtr render_outcome(const std::string& renderer, const RenderInput& input, std::optional<Bytes> file,
                                const RenderLimits& limits) {
    return render_frames(renderer, input, std::move(file), limits, 1);
}

RenderOutcomePtr render_path(const std::string& path, const std::string& renderer, const RenderLimits& limits) {
    auto input = RenderInput::of_file(path);
    if (!input) {
        auto out = std::make_shared<RenderOutcome>();
        out->output = input.error();
        return out;
    }
    auto mapped = map_file(path);
    std::optional<Bytes> file;
    if (mapped) file = *mapped;
    return render_outcome(renderer, *input, std::move(file), limits);
}

ViewerTask show_rendered(ViewerState& s, const RenderOutcome& o) {
    if (o.all_frames) {
        // The first frame stays when the rest cannot be had.
        if (!o.image || !s.image) {
            if (const auto* err = std::get_if<std::string>(&o.output))
                log::warn("zorvik::viewer", "the animation's other frames failed", {{"error", *err}});
            return {};
        }
        s.image = o.image;
        s.content = std::get<Bytes>(o.output);
        s.frame_handles = frames_to_images(s.image);
        return {};
    }
    s.loading = false;
    s.file_bytes = o.file;
    s.image = o.image;
    drop_lines(s);
    if (const auto* err = std::get_if<std::string>(&o.output)) {
        s.content = *err;
        s.mode = ViewMode::Hex;
        s.text_like = o.text_like;
    } else if (o.image) {
        s.content = std::get<Bytes>(o.output);
        s.text_like = false;
        s.mode = ViewMode::Image;
    } else {
        show_bytes(s, std::get<Bytes>(o.output), o.text_like);
    }
    s.frame_handles = frames_to_images(s.image);
    s.frame_index = 0;
    ViewerTask tasks = ensure_lines(s);
    if (o.every_frame && o.image) tasks.add(render_task(o.every_frame));
    return tasks;
}

std::pair<ViewerState, ViewerTask> viewer_init(const ViewerArgs& args, const ViewerEnv& env) {
    ViewerState s;
    s.render_limits = env.render;
    ViewerTask tasks;
    if (args.manifest) {
        s.title = "Loading…";
        s.loading = true;
        s.mode = ViewMode::Text;
        tasks.add(ViewerTask::run(
            [path = *args.manifest, opts = env.load] { return ViewerMessage{vmsg::Loaded{load_source(path, opts)}}; }));
    } else {
        s.title = title_for_path(args.path);
        if (args.plugin) {
            // The window shows "Loading…" until the renderer answers.
            s.loading = true;
            s.mode = ViewMode::Hex;
            tasks.add(render_task([path = args.path, plugin = *args.plugin, limits = s.render_limits] {
                return render_path(path, plugin, limits);
            }));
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

std::string counter_text(const ViewerState& s) {
    const std::size_t n = s.mode == ViewMode::Hex ? s.search.byte_matches->size() : s.search.text_matches->size();
    if (n == 0) return s.search.searched_query.empty() ? std::string() : std::string("no matches");
    return std::to_string(s.search.current ? *s.search.current + 1 : 0) + "/" + std::to_string(n);
}

ViewerTask step_match(ViewerState& s, int direction) {
    if (s.search.query.empty()) return {};
    if (s.search.query != s.search.searched_query) {
        // The lists belong to another query: search now (away from the
        // window thread) and take the step when the answer comes.
        if (!s.bytes()) return {};
        bump_generation(s);
        s.search.pending_step = direction < 0 ? -1 : 1;
        return search_now(s);
    }
    const std::size_t n = s.mode == ViewMode::Hex ? s.search.byte_matches->size() : s.search.text_matches->size();
    if (n == 0) return {};
    std::size_t next;
    if (s.search.current)
        next = direction < 0 ? (*s.search.current + n - 1) % n : (*s.search.current + 1) % n;
    else
        next = direction < 0 ? n - 1 : 0;
    s.search.current = next;
    if (s.mode == ViewMode::Hex)
        s.hex_scroll_target = (*s.search.byte_matches)[next].start;
    else
        s.text_scroll_target = (*s.search.text_matches)[next].line;
    return {};
}

ViewerTask viewer_update(ViewerState& s, ViewerMessage message) {
    return std::visit(
        base::Overloaded{
            [&](vmsg::SetMode& m) -> ViewerTask {
                s.mode = m.mode;
                ViewerTask task = ensure_lines(s);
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
                if (s.mode != ViewMode::Image || !s.image || s.image->frames.empty()) return {};
                const auto n = static_cast<std::int64_t>(s.image->frames.size());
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
                if (!s.pan_last) {
                    s.pan_last = std::pair{m.x, m.y};
                    return {};
                }
                const auto [lx, ly] = *s.pan_last;
                s.pan_last = std::pair{m.x, m.y};
                const float dx = lx - m.x, dy = ly - m.y;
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
                    return render_task([src, limits = s.render_limits] {
                        return render_outcome(*src->renderer, RenderInput(src->bytes->bytes(), src), src->bytes, limits);
                    });
                }
                show_bytes(s, src->bytes, text_scan::looks_like_text(src->bytes->bytes()));
                return ensure_lines(s);
            },
            [&](vmsg::CopyText& m) -> ViewerTask { return ViewerTask::write_clipboard(std::move(m.text)); },
            [&](vmsg::CopyHex& m) -> ViewerTask { return ViewerTask::write_clipboard(std::move(m.text)); },
            [&](vmsg::QueryChanged& m) -> ViewerTask {
                s.search.query = std::move(m.text);
                bump_generation(s);
                s.search.pending_step = 0;
                if (s.search.query.empty()) {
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
                s.search.searched_query = s.search.query;
                s.search.current.reset();
                const int dir = s.search.pending_step < 0 ? -1 : 1;
                s.search.pending_step = 0;
                return step_match(s, dir);
            },
            [&](vmsg::OpenGoto&) -> ViewerTask {
                if (s.mode != ViewMode::Text) return {};
                s.goto_input = std::string();
                return ViewerTask::focus_input(kGotoInputId);
            },
            [&](vmsg::GotoChanged& m) -> ViewerTask {
                s.goto_input = std::move(m.text);
                return {};
            },
            [&](vmsg::GotoSubmit&) -> ViewerTask {
                if (s.goto_input) {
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
            [&](vmsg::IndexBuilt&) -> ViewerTask { return {}; },
            [&](vmsg::SourceTruncated&) -> ViewerTask {
                s.truncated = true;
                return {};
            },
        },
        message);
}

}  // namespace zorvik::viewer
