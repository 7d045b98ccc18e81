#include "image_render.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "codecs.hpp"
#include "own_codecs.hpp"
#include "raster.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/plugin_protocol/image_container.hpp"

namespace zorvik::imagevane {

namespace pp = plugin_protocol;

ImageFormat detect_format(std::string_view b) {
    auto starts = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
    if (starts("\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
    if (starts("\xff\xd8\xff")) return ImageFormat::Jpeg;
    if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::Gif;
    if (starts("RIFF") && b.size() >= 12 && b.substr(8, 4) == "WEBP") return ImageFormat::WebP;
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return ImageFormat::Tiff;
    if (starts("DDS ")) return ImageFormat::Dds;
    if (starts("BM")) return ImageFormat::Bmp;
    if (starts(std::string_view("\0\0\1\0", 4))) return ImageFormat::Ico;
    if (starts("#?RADIANCE") || starts("#?RGBE")) return ImageFormat::Hdr;
    if (starts("\x76\x2f\x31\x01")) return ImageFormat::OpenExr;
    if (starts("qoif")) return ImageFormat::Qoi;
    if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return ImageFormat::Pnm;
    if (starts("farbfeld")) return ImageFormat::Farbfeld;
    if (b.size() >= 12 && b.substr(4, 4) == "ftyp" && (b.substr(8, 4) == "avif" || b.substr(8, 4) == "avis")) {
        return ImageFormat::Avif;
    }
    return ImageFormat::Unknown;
}

namespace {

const char* format_name(ImageFormat f) {
    switch (f) {
        case ImageFormat::Tiff:
            return "TIFF";
        case ImageFormat::Dds:
            return "DDS";
        case ImageFormat::Bmp:
            return "BMP";
        case ImageFormat::Ico:
            return "ICO";
        case ImageFormat::Hdr:
            return "Radiance HDR";
        case ImageFormat::OpenExr:
            return "OpenEXR";
        case ImageFormat::Qoi:
            return "QOI";
        case ImageFormat::Pnm:
            return "PNM";
        case ImageFormat::Farbfeld:
            return "Farbfeld";
        case ImageFormat::Avif:
            return "AVIF";
        default:
            return "unknown";
    }
}

std::expected<pp::ImageContainer, std::string> animation_container(Animation anim) {
    auto c = pp::build_image_container(std::move(anim.frames), 4, 32, pp::ImageLayout::Animation);
    if (!c) return std::unexpected(fmt::format("gif: {}", c.error()));
    return c;
}

// The size a still picture of w x h is shown at: within the fixed budget,
// then within what the output can hold, keeping the aspect ratio.
pp::PixelSize still_size(std::uint32_t w, std::uint32_t h, std::uint64_t capacity) {
    auto box = pp::fit_pixel_budget(w, h, kStillPixelBudget);
    std::uint64_t room = pp::frame_pixel_budget(capacity, 1);
    if (std::uint64_t{box.width} * box.height > room)
        box = pp::fit_pixel_budget_strict(w, h, std::max<std::uint64_t>(room, 1));
    if (box.width == w && box.height == h) return box;
    double r = std::min(static_cast<double>(box.width) / w, static_cast<double>(box.height) / h);
    auto side = [r](std::uint32_t v) {
        double s = std::clamp(std::round(static_cast<double>(v) * r), 0.0, 4294967295.0);
        return std::max<std::uint32_t>(static_cast<std::uint32_t>(s), 1);
    };
    pp::PixelSize size{side(w), side(h)};
    // Rounding up may overshoot the output by a row: then round down.
    while (std::uint64_t{size.width} * size.height > room && (size.width > 1 || size.height > 1)) {
        if (size.width >= size.height)
            --size.width;
        else
            --size.height;
    }
    return size;
}

}  // namespace

namespace {

// The picture container of a file, fitted to `capacity` bytes, with at most
// `frame_limit` frames of an animation (0: every frame); `more_frames` says
// whether the animation has more.
std::expected<pp::ImageContainer, std::string> image_container(std::string_view input, std::uint64_t capacity,
                                                               std::uint32_t frame_limit, bool& more_frames) {
    more_frames = false;
    ImageFormat format = detect_format(input);
    if (format == ImageFormat::Gif || (format == ImageFormat::WebP && webp_is_animated(input))) {
        ZORVIK_TRY_ASSIGN(auto anim, format == ImageFormat::Gif
                                         ? decode_gif(input, capacity, kFramePixelBudget, frame_limit)
                                         : decode_webp_animation(input, capacity, kFramePixelBudget, frame_limit));
        more_frames = anim.more_frames;
        return animation_container(std::move(anim));
    }
    ShownSize shown = [capacity](std::uint32_t w, std::uint32_t h) {
        auto size = still_size(w, h, capacity);
        return std::pair{size.width, size.height};
    };
    std::expected<Raster, std::string> raster;
    switch (format) {
        case ImageFormat::Png:
            raster = decode_png(input, shown);
            break;
        case ImageFormat::Jpeg:
            raster = decode_jpeg(input, shown);
            break;
        case ImageFormat::WebP:
            raster = decode_webp(input);
            break;
        case ImageFormat::Tiff:
            raster = decode_tiff(input);
            break;
        case ImageFormat::OpenExr:
            raster = decode_exr(input);
            break;
        case ImageFormat::Qoi:
            raster = decode_qoi(input);
            break;
        case ImageFormat::Bmp:
            raster = decode_bmp(input);
            break;
        case ImageFormat::Dds:
            raster = decode_dds(input);
            break;
        case ImageFormat::Hdr:
            raster = decode_hdr(input);
            break;
        case ImageFormat::Pnm:
            raster = decode_pnm(input);
            break;
        case ImageFormat::Farbfeld:
            raster = decode_farbfeld(input);
            break;
        case ImageFormat::Unknown:
            return std::unexpected(std::string("decode: The image format could not be determined"));
        default:
            return std::unexpected(fmt::format("decode: The image format {} is not supported", format_name(format)));
    }
    if (!raster) return std::unexpected(fmt::format("decode: {}", raster.error()));
    if (pp::frame_pixel_budget(capacity, 1) == 0) return std::unexpected(std::string("decode: the output has no room"));
    std::uint32_t full_w = raster->full_width ? raster->full_width : raster->width;
    std::uint32_t full_h = raster->full_height ? raster->full_height : raster->height;
    auto size = still_size(full_w, full_h, capacity);
    pp::ImageFrame frame;
    frame.width = size.width;
    frame.height = size.height;
    if (size.width == raster->width && size.height == raster->height)
        frame.pixels = std::move(raster->rgba);
    else
        frame.pixels = resize_linear(raster->rgba, raster->width, raster->height, size.width, size.height);
    raster->rgba = {};
    auto c = pp::build_image_container({std::move(frame)}, raster->channels, raster->bits_per_pixel,
                                       pp::ImageLayout::Single);
    if (!c) return std::unexpected(fmt::format("decode: {}", c.error()));
    return c;
}

}  // namespace

std::expected<std::string, std::string> render_image(std::string_view input, std::uint64_t capacity) {
    bool more_frames = false;
    ZORVIK_TRY_ASSIGN(auto c, image_container(input, capacity, 0, more_frames));
    return pp::encode_image_container(c);
}

struct AnimationBatches::Session {
    pp::ShmSegment input;  // mapped for as long as the decoder reads it
    std::uint64_t input_length = 0;
    std::optional<GifDecoder> gif;
    // A frame that failed after frames before it were answered: the answer
    // to the request for it.
    std::optional<std::string> failed;
};

AnimationBatches::AnimationBatches() = default;
AnimationBatches::AnimationBatches(AnimationBatches&&) noexcept = default;
AnimationBatches& AnimationBatches::operator=(AnimationBatches&&) noexcept = default;
AnimationBatches::~AnimationBatches() = default;

namespace {

// The size of every frame of a GIF of `count` frames on a screen of w x h:
// within the pixel budget per frame, all frames together within `budget`
// bytes of RGBA, and one frame at least within the output.
pp::PixelSize batch_frame_size(std::uint32_t w, std::uint32_t h, std::uint64_t count, std::uint64_t budget,
                               std::uint64_t capacity) {
    std::uint64_t pixels =
        std::min({kFramePixelBudget, std::max<std::uint64_t>(budget / 4 / std::max<std::uint64_t>(count, 1), 1),
                  std::max<std::uint64_t>(pp::frame_pixel_budget(capacity, 1), 1)});
    auto size = pp::fit_pixel_budget(w, h, kFramePixelBudget);
    if (std::uint64_t{size.width} * size.height > pixels) size = pp::fit_pixel_budget_strict(w, h, pixels);
    return size;
}

// Opens the GIF of the request's input segment for batches and decodes, without
// answering them, the frames before `first_frame`.
std::expected<std::unique_ptr<AnimationBatches::Session>, std::string> open_batches(const pp::Op::Render& request,
                                                                                    std::uint64_t capacity) {
    auto session = std::make_unique<AnimationBatches::Session>();
    auto input = pp::open_segment(request.input_segment, pp::SegmentAccess::ReadOnly);
    if (!input) return std::unexpected(fmt::format("open input segment: {}", input.error()));
    session->input = std::move(*input);
    session->input_length = request.input_length;
    std::string_view bytes(
        session->input.data() ? session->input.data() : "",
        static_cast<std::size_t>(std::min<std::uint64_t>(session->input.size(), request.input_length)));
    ZORVIK_TRY_ASSIGN(auto opened, GifDecoder::open(bytes, 0, kBatchedAnimationWork));
    GifDecoder& gif = session->gif.emplace(std::move(opened));
    ZORVIK_TRY(gif.set_frame_size(batch_frame_size(gif.screen_width(), gif.screen_height(), gif.frame_count(),
                                                   request.animation_budget, capacity)));
    while (gif.next_index() < request.first_frame && !gif.done()) {
        ZORVIK_TRY_ASSIGN(auto skipped, gif.next());
        if (!skipped) break;
    }
    return session;
}

// One batch of a GIF: the frames from the request's first frame on that fit
// the output.
std::expected<pp::RenderedFrames, std::string> gif_batch(std::unique_ptr<AnimationBatches::Session>& owner,
                                                         const pp::Op::Render& request, std::span<char> output) {
    auto* s = owner.get();
    const bool goes_on = s && s->input.name() == request.input_segment && s->input_length == request.input_length &&
                         s->gif->next_index() == request.first_frame && request.first_frame != 0;
    if (!goes_on) {
        owner.reset();
        ZORVIK_TRY_ASSIGN(owner, open_batches(request, output.size()));
        s = owner.get();
    }
    if (s->failed) {
        std::string error = std::move(*s->failed);
        owner.reset();
        return std::unexpected(std::move(error));
    }
    GifDecoder& gif = *s->gif;
    std::vector<pp::ImageFrame> frames;
    std::uint64_t used = pp::kImageContainerHeaderSize;
    for (;;) {
        if (gif.done() || frames.size() >= kMaxFrames || (request.frame_limit && frames.size() >= request.frame_limit))
            break;
        auto frame = gif.next();
        if (!frame) {
            // The frames before it are answered; the next request hears of it.
            if (frames.empty()) {
                owner.reset();
                return std::unexpected(std::move(frame.error()));
            }
            s->failed = std::move(frame.error());
            break;
        }
        if (!*frame) break;
        used += pp::kImageFrameHeaderSize + (*frame)->pixels.size();
        frames.push_back(std::move(**frame));
        // All frames have one size: stop when the next one would not fit.
        if (used + pp::kImageFrameHeaderSize + frames.back().pixels.size() > output.size()) break;
    }
    if (frames.empty()) {
        owner.reset();
        return std::unexpected(std::string("gif: no frames decoded"));
    }
    const bool more = s->failed || !gif.done();
    const std::uint64_t total = gif.frame_count();
    ZORVIK_TRY_ASSIGN(auto c, animation_container(Animation{std::move(frames), false}));
    // Every batch of an animation says so, its last one of a frame too.
    if (total > 1) c.layout = pp::ImageLayout::Animation;
    ZORVIK_TRY_ASSIGN(auto n, pp::encode_image_container_into(c, output));
    if (!more) owner.reset();  // the decoder's memory goes with the last batch
    return pp::RenderedFrames{n, more};
}

}  // namespace

std::expected<pp::RenderedFrames, std::string> render_image_into(AnimationBatches& batches, std::string_view input,
                                                                 std::span<char> output,
                                                                 const pp::Op::Render& request) {
    // A GIF's frames follow one another, each whole before the next: its
    // first frames need only the beginning of the file. A frame that the cut
    // reaches fails to decode, and the host then sends the whole file.
    const bool gif = detect_format(input) == ImageFormat::Gif;
    if (request.input_cut && (request.frame_limit == 0 || !gif || request.animation_budget != 0))
        return std::unexpected(std::string(pp::kNeedsWholeInput));
    if (request.animation_budget != 0 && gif) {
        return gif_batch(batches.session_, request, output);
    }
    batches.session_.reset();
    bool more_frames = false;
    ZORVIK_TRY_ASSIGN(auto c, image_container(input, output.size(), request.frame_limit, more_frames));
    ZORVIK_TRY_ASSIGN(auto n, pp::encode_image_container_into(c, output));
    // What follows the cut is unknown.
    return pp::RenderedFrames{n, more_frames || request.input_cut};
}

}  // namespace zorvik::imagevane
