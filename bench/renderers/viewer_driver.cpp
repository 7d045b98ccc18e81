// An animation as the viewer gets it, one whole process per figure: the
// renderer program started, the file (or, for the first frame of a long
// animation, its beginning) read into the input segment, the renders, the
// containers decoded. Exits 0 when what was asked for came.
//   first  the first picture the viewer shows
//   last   every frame: the first, then the batches over the same renderer
//   fresh  every frame, each batch from a renderer started anew (which
//          decodes the frames before the batch again): what keeping the
//          decoder between batches saves
// Usage: renderers_bench_viewer_driver first|last|fresh <renderer program> <file>
#include <cstdio>
#include <string>

#include "render_host.hpp"
#include "viewer.hpp"

namespace v = zorvik::viewer;

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: renderers_bench_viewer_driver first|last|fresh <renderer program> <file>\n");
        return 2;
    }
    const std::string mode = argv[1], renderer = argv[2], path = argv[3];
    if (mode == "fresh") {
        auto input = v::RenderInput::of_file(path);
        if (!input) return fail(input.error());
        std::size_t frames = 0;
        for (bool more = true; more;) {
            auto session = v::RenderSession::start(renderer);
            if (!session) return fail(session.error());
            auto batch = session->batch(*input, static_cast<std::uint32_t>(frames));
            if (!batch) return fail(batch.error());
            auto image = zorvik::plugin_protocol::decode_image_container(batch->bytes);
            if (!image) return fail("no picture");
            frames += image->frames.size();
            more = batch->more_frames;
        }
        std::printf("%zu frames\n", frames);
        return 0;
    }
    bool picture = false, failed = false;
    std::size_t frames = 0;
    v::render_path(path, renderer, {}, [&](v::ViewerMessage m) {
        if (auto* r = std::get_if<v::vmsg::Rendered>(&m)) {
            picture = r->outcome->image != nullptr;
            if (!picture) {
                const auto* err = std::get_if<std::string>(&r->outcome->output);
                std::fprintf(stderr, "%s\n", err ? err->c_str() : "no picture");
            }
            return mode != "first";
        }
        if (auto* f = std::get_if<v::vmsg::FramesCame>(&m)) {
            if (!f->batch) {
                std::fprintf(stderr, "%s\n", f->error.c_str());
                failed = true;
                return false;
            }
            frames = f->first + f->batch->frames.size();
        }
        return true;
    });
    if (mode == "last") std::printf("%zu frames\n", frames);
    return picture && !failed ? 0 : 1;
}
