// The renderers' benchmark driver: decodes one picture file to RGBA (the
// decode step alone) or runs a renderer's whole render step on it, once.
// Usage: renderers_bench_driver decode|render image|svg <file>
// Built twice, so that the picture driver does not load the SVG libraries:
// with RENDERERS_BENCH_SVG it only renders SVG.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#ifdef RENDERERS_BENCH_SVG
#include "svg_render.hpp"
#else
#include "codecs.hpp"
#include "image_render.hpp"
#endif

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: renderers_bench_driver decode|render image|svg <file>\n");
        return 2;
    }
    std::string mode = argv[1], kind = argv[2];
    // Read whole, as the viewer reads a file for its renderer.
    int fd = ::open(argv[3], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) return std::fprintf(stderr, "cannot read %s\n", argv[3]), 2;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    for (std::size_t at = 0; at < bytes.size();) {
        ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) return std::fprintf(stderr, "cannot read %s\n", argv[3]), 2;
        at += static_cast<std::size_t>(n);
    }
    constexpr std::uint64_t capacity = 32ull * 1024 * 1024;
#ifdef RENDERERS_BENCH_SVG
    auto out = zorvik::svgvane::render_svg(bytes, capacity);
    (void)mode;
    (void)kind;
#else
    if (mode == "decode" && kind == "image") {
        namespace iv = zorvik::imagevane;
        auto format = iv::detect_format(bytes);
        auto r = format == iv::ImageFormat::Png ? iv::decode_png(bytes) : iv::decode_jpeg(bytes);
        if (!r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
        return r->rgba.empty() ? 1 : 0;
    }
    auto out = zorvik::imagevane::render_image(bytes, capacity);
#endif
    if (!out) return std::fprintf(stderr, "%s\n", out.error().c_str()), 1;
    return 0;
}
