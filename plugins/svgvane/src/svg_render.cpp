/*
 * Turns SVG bytes into a one-frame container of RGBA pixels with librsvg and cairo. draw parses
 * the bytes, picks the canvas through canvas_size and paints a premultiplied cairo surface;
 * write_container then converts that surface into a buffer whose length container_size has given.
 * render_svg does this in the calling process into a new string, while render_svg_into goes
 * through render_in_child under a time and memory limit and writes to the caller's span. The
 * capacity in bytes goes in at the start, so a drawing is scaled down before it is painted.
 */
#include "svg_render.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <fmt/format.h>

#include "zorvik/base/try.hpp"
#include "zorvik/plugin_protocol/renderer.hpp"

namespace zorvik::svgvane {

namespace pp = plugin_protocol;

namespace {

// Text is not drawn: the drawing is shown without the fonts of this machine.
constexpr std::string_view kNoTextStylesheet = "text { display: none !important; }";

// Drops the fraction, so 100.9 becomes 100. The upper test uses the largest float below 2^32,
// because casting a value outside the range of the target type is undefined.
std::uint32_t saturate_u32(double v) {
    if (!(v > 0)) return 0;  // negative or not a number
    if (v > 4294967040.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

std::uint32_t rounded_side(double v) {
    double r = std::clamp(std::round(v), 0.0, 4294967295.0);
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(r), 1);
}

struct GObjectUnref {
    void operator()(void* p) const { g_object_unref(p); }
};

// Takes ownership of the error: the message is copied before the struct is freed, so the pointer
// must not be used afterwards.
std::string gerror_text(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

pp::PixelSize canvas_size(float sw, float sh, std::uint64_t capacity) {
    std::uint32_t w0 = saturate_u32(sw);
    std::uint32_t h0 = saturate_u32(sh);
    std::uint32_t w = std::max<std::uint32_t>(w0, 1);
    std::uint32_t h = std::max<std::uint32_t>(h0, 1);
    if (w0 > kMaxSide || h0 > kMaxSide) {
        // Both sides get the same factor, which keeps the proportions: 5000 x 3000 gives 4096 /
        // 5000 = 0.8192 and so 4096 x 2458. For 10000 x 1 the short side rounds to 0 and
        // rounded_side lifts it to 1.
        double s = static_cast<double>(kMaxSide) / std::max(w, h);
        w = rounded_side(w * s);
        h = rounded_side(h * s);
    }
    // A canvas the output could not hold is shrunk to fit, not cut.
    std::uint64_t room = std::max<std::uint64_t>(pp::frame_pixel_budget(capacity, 1), 1);
    if (std::uint64_t{w} * h > room) {
        auto fit = pp::fit_pixel_budget_strict(w, h, room);
        w = fit.width;
        h = fit.height;
    }
    return {w, h};
}

namespace {

// A drawing rendered onto its canvas.
struct Drawing {
    std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface{nullptr, cairo_surface_destroy};
    pp::PixelSize size;
};

std::expected<Drawing, std::string> draw(std::string_view input, std::uint64_t capacity) {
    GError* error = nullptr;
    // No base file: references to other files cannot be resolved.
    std::unique_ptr<RsvgHandle, GObjectUnref> handle(
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(input.data()), input.size(), &error));
    if (!handle) return std::unexpected(fmt::format("parse svg: {}", gerror_text(error)));
    if (!rsvg_handle_set_stylesheet(handle.get(), reinterpret_cast<const guint8*>(kNoTextStylesheet.data()),
                                    kNoTextStylesheet.size(), &error)) {
        return std::unexpected(fmt::format("parse svg: {}", gerror_text(error)));
    }
    // The resolution turns physical units into pixels, 1in into 96, so it must be set before the
    // size is asked for.
    rsvg_handle_set_dpi(handle.get(), 96.0);
    gdouble dw = 0, dh = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &dw, &dh)) {
        gboolean has_w = FALSE, has_h = FALSE, has_vb = FALSE;
        RsvgLength lw{}, lh{};
        RsvgRectangle vb{};
        rsvg_handle_get_intrinsic_dimensions(handle.get(), &has_w, &lw, &has_h, &lh, &has_vb, &vb);
        // Width and height may be missing or relative, such as 100%; the viewBox then gives the
        // size in user units.
        if (!has_vb) return std::unexpected(std::string("parse svg: the drawing has no size in pixels and no viewBox"));
        dw = vb.width;
        dh = vb.height;
    }
    auto sw = static_cast<float>(dw);
    auto sh = static_cast<float>(dh);
    auto size = canvas_size(sw, sh, capacity);

    if (size.width > 32767 || size.height > 32767) return std::unexpected(std::string("failed to allocate pixmap"));
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(size.width), static_cast<int>(size.height));
    // Cairo reports a failure through the status of the surface it returns, not through a null
    // pointer. The surface has no owner yet, so it is destroyed by hand.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return std::unexpected(std::string("failed to allocate pixmap"));
    }
    std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface_owner(surface, cairo_surface_destroy);
    {
        cairo_t* cr = cairo_create(surface);
        std::unique_ptr<cairo_t, void (*)(cairo_t*)> cr_owner(cr, cairo_destroy);
        // A zero, negative or NaN side fails this test; the canvas then stays transparent and the
        // scale below never divides by zero.
        if (sw > 0 && sh > 0) {
            cairo_scale(cr, static_cast<float>(size.width) / sw, static_cast<float>(size.height) / sh);
            RsvgRectangle viewport{0, 0, static_cast<double>(sw), static_cast<double>(sh)};
            if (!rsvg_handle_render_document(handle.get(), cr, &viewport, &error)) {
                // A drawing that fails part-way still shows what was drawn.
                if (error) g_error_free(error);
                error = nullptr;
            }
        }
    }
    // Pending drawing must reach the pixel memory before write_container reads it directly.
    cairo_surface_flush(surface);
    Drawing drawing;
    drawing.surface = std::move(surface_owner);
    drawing.size = size;
    return drawing;
}

// The container of one frame: its headers, then the surface's premultiplied
// native-endian ARGB words as straight RGBA bytes. `out` holds exactly
// image_container_size(1, width * height) bytes.
void write_container(const Drawing& drawing, char* out) {
    pp::ImageContainer header;
    header.canvas_width = drawing.size.width;
    header.canvas_height = drawing.size.height;
    header.frames.push_back(pp::ImageFrame{{}, 0, drawing.size.width, drawing.size.height});
    auto head = pp::image_container_size(1, 0);
    (void)pp::encode_image_container_into(header, std::span<char>(out, head));
    auto* dst = reinterpret_cast<unsigned char*>(out) + head;
    cairo_surface_t* surface = drawing.surface.get();
    const unsigned char* base = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (std::uint32_t y = 0; y < drawing.size.height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(base + static_cast<std::size_t>(stride) * y);
        for (std::uint32_t x = 0; x < drawing.size.width; ++x, dst += 4) {
            std::uint32_t p = row[x];
            unsigned a = p >> 24;
            unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            // Undoes the premultiplication, rounding to nearest: red 128 at alpha 128 gives (32640
            // + 64) / 128 = 255. Alpha 0 would divide by zero and alpha 255 changes nothing, so
            // both are skipped.
            if (a != 0 && a != 255) {
                r = (r * 255 + a / 2) / a;
                g = (g * 255 + a / 2) / a;
                b = (b * 255 + a / 2) / a;
            }
            dst[0] = static_cast<unsigned char>(std::min(r, 255u));
            dst[1] = static_cast<unsigned char>(std::min(g, 255u));
            dst[2] = static_cast<unsigned char>(std::min(b, 255u));
            dst[3] = static_cast<unsigned char>(a);
        }
    }
}

std::size_t container_size(const Drawing& drawing) {
    return static_cast<std::size_t>(
        pp::image_container_size(1, std::uint64_t{drawing.size.width} * drawing.size.height));
}

}  // namespace

std::expected<std::string, std::string> render_svg(std::string_view input, std::uint64_t capacity) {
    ZORVIK_TRY_ASSIGN(auto drawing, draw(input, capacity));
    std::string out;
    out.resize_and_overwrite(container_size(drawing), [&](char* p, std::size_t n) {
        write_container(drawing, p);
        return n;
    });
    return out;
}

std::expected<std::size_t, std::string> render_svg_into(std::string_view input, std::span<char> output) {
    auto step = [input](std::span<char> out) -> std::expected<std::size_t, std::string> {
        ZORVIK_TRY_ASSIGN(auto drawing, draw(input, out.size()));
        std::size_t n = container_size(drawing);
        // write_container checks no bounds, so the length must be compared before it writes.
        if (n > out.size()) return std::unexpected(pp::output_does_not_fit(n, out.size()));
        write_container(drawing, out.data());
        return n;
    };
    auto done = pp::render_in_child(output, {std::chrono::seconds(kDrawSeconds), kDrawMemory}, step);
    // done is false when the child did not finish; a parse error travels inside it and is returned
    // as it stands.
    if (!done) {
        return std::unexpected(fmt::format("draw svg: the drawing did not finish within {} s and {} MiB", kDrawSeconds,
                                           kDrawMemory >> 20));
    }
    return *done;
}

}  // namespace zorvik::svgvane
