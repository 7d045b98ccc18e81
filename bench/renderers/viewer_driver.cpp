// The first picture the viewer shows of a file, as the viewer gets it: the
// renderer program started, the file (or, for the first frame of a long
// animation, its beginning) read into the input segment, the render, the
// container decoded. Exits 0 when a picture came back.
// Usage: renderers_bench_viewer_driver <renderer program> <file>
#include <cstdio>
#include <string>

#include "viewer.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: renderers_bench_viewer_driver <renderer program> <file>\n");
        return 2;
    }
    auto out = zorvik::viewer::render_path(argv[2], argv[1], {});
    if (!out->image) {
        const auto* err = std::get_if<std::string>(&out->output);
        std::fprintf(stderr, "%s\n", err ? err->c_str() : "no picture");
        return 1;
    }
    return 0;
}
