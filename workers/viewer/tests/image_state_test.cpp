// The image body's arithmetic and the image messages, without a window:
// fit and zoom, the status line, frame stepping, panning and the animation
// period.
#include <gtest/gtest.h>

#include "viewer.hpp"

namespace zorvik::viewer {
namespace {

namespace pp = plugin_protocol;

// Builds a container with one frame per entry of `sizes`. `channels` and `bpp` are only recorded
// on the container; the pixel data does not change with them.
ImagePtr image_of(std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes, pp::ImageLayout layout,
                  std::vector<std::uint32_t> delays = {}, std::uint8_t channels = 4, std::uint8_t bpp = 32) {
    auto img = std::make_shared<pp::ImageContainer>();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        pp::ImageFrame f;
        f.width = sizes[i].first;
        f.height = sizes[i].second;
        // Four bytes a pixel whatever `channels` says, so an 8×6 frame holds 192 bytes even where
        // the test describes it as RGB or grey.
        f.pixels.assign(std::size_t{f.width} * f.height * 4, '\x7f');
        // `delays` may be shorter than `sizes`; the frames past its end get a delay of 0.
        f.delay_ms = i < delays.size() ? delays[i] : 0;
        img->frames.push_back(std::move(f));
    }
    img->layout = layout;
    img->channels = channels;
    img->bits_per_pixel = bpp;
    return img;
}

// The status line, the frame buttons and the timer of a picture with its own frames.
std::string status_of(const ImagePtr& img, std::size_t index, std::uint32_t percent) {
    return image_status_text(*img, frames_to_images(img), index, percent);
}
// The frame count is an argument of its own, apart from the container; here it is the container's
// own count.
bool buttons_of(const ImagePtr& img) { return image_has_frame_buttons(*img, img->frames.size()); }
std::optional<std::chrono::milliseconds> period_of(const ImagePtr& img, std::uint64_t index) {
    return animation_period(*img, frames_to_images(img), index);
}

// Puts the picture in place directly, without a Rendered message. The mode must be Image, since
// zooming and frame stepping are ignored in the other modes, and the handles must come from the
// same container as `image`.
ViewerState image_state(ImagePtr img) {
    ViewerState s;
    s.mode = ViewMode::Image;
    s.image = img;
    s.frame_handles = frames_to_images(img);
    return s;
}

TEST(ImageFitTest, FitZoomFloorAndForm) {
    struct Case {
        float aw, ah, iw, ih, zoom;
        float dw, dh;
        bool fits;
        std::uint32_t percent;
    };
    // The first row scales by the smaller of 1000/4000 and 600/3000, which is 0.2: 800×600 at 20
    // %. In the fifth, 30/32768 is below 0.001, so the floor gives 32.768 pixels, more than the 30
    // available, and the picture does not fit. With an area of 0 the floor leaves 0.1 pixel, which
    // the slack still counts as fitting.
    const std::vector<Case> cases = {
        {1000, 600, 4000, 3000, 1.0f, 800, 600, true, 20},
        {2000, 2000, 100, 100, 1.0f, 100, 100, true, 100},  // never enlarged by the fit
        {2000, 2000, 100, 100, 1.15f, 115, 115, true, 115},
        {100, 100, 100.5f, 50, 1.0f, 100, 49.751f, true, 100},     // 99.5 % rounds up
        {30, 30, 32768, 32768, 1.0f, 32.768f, 32.768f, false, 0},  // floored at 0.001
        {0, 0, 100, 100, 1.0f, 0.1f, 0.1f, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.aw << "x" << c.ah << " " << c.iw << "x" << c.ih << " z" << c.zoom);
        const ImageFit f = fit_image(c.aw, c.ah, c.iw, c.ih, c.zoom);
        EXPECT_NEAR(f.width, c.dw, 0.01);
        EXPECT_NEAR(f.height, c.dh, 0.01);
        EXPECT_EQ(f.fits, c.fits);
        EXPECT_EQ(f.percent, c.percent);
    }
    // Half a pixel of slack decides the form.
    EXPECT_TRUE(fit_image(100, 1000, 100, 100, 1.005f).fits);
    // A width of 100.5 is still within the slack of 100, while 100.51 is past it. The area's
    // height of 1000 leaves the decision to the width alone.
    EXPECT_FALSE(fit_image(100, 1000, 100, 100, 1.0051f).fits);
}

TEST(ImageFitTest, StatusLineForms) {
    EXPECT_EQ(status_of(image_of({{4000, 3000}}, pp::ImageLayout::Single), 0, 20), "4000×3000  RGBA  32bpp  zoom:20%");
    EXPECT_EQ(status_of(image_of({{8, 6}, {8, 6}}, pp::ImageLayout::Animation, {}, 3, 24), 1, 100),
              "8×6  RGB  24bpp  zoom:100%  frame:2/2");
    // Index 9 is clamped to the last of three frames, hence 3/3 and that frame's 8×8. Variants put
    // the frame number first, an animation puts it last.
    EXPECT_EQ(status_of(image_of({{32, 32}, {16, 16}, {8, 8}}, pp::ImageLayout::Variants, {}, 2, 16), 9, 50),
              "frame 3/3  8×8  Gray+Alpha  16bpp  zoom:50%");
    EXPECT_EQ(status_of(image_of({{1, 1}}, pp::ImageLayout::Single, {}, 1, 8), 0, 5), "1×1  Grayscale  8bpp  zoom:5%");
    // A layout of raw value 3 is treated as one with several frames: it gets the buttons here and
    // a period in the next test.
    EXPECT_TRUE(buttons_of(image_of({{1, 1}, {1, 1}}, pp::ImageLayout{3})));
    EXPECT_FALSE(buttons_of(image_of({{1, 1}, {1, 1}}, pp::ImageLayout::Single)));
    EXPECT_FALSE(buttons_of(image_of({{1, 1}}, pp::ImageLayout::Variants)));
}

TEST(ImageFitTest, AnimationPeriodFollowsTheFrameShown) {
    auto anim = image_of({{1, 1}, {1, 1}}, pp::ImageLayout::Animation, {100, 5});
    EXPECT_EQ(period_of(anim, 0), std::chrono::milliseconds(100));
    // A delay of 5 ms is raised to 10 ms, while the 40 ms further down stays as it is.
    EXPECT_EQ(period_of(anim, 1), std::chrono::milliseconds(10));
    EXPECT_EQ(period_of(anim, 7), std::chrono::milliseconds(10));  // clamped to the last frame
    // A period needs both a layout other than Single and more than one frame; each of these two
    // cases lacks one of them.
    EXPECT_EQ(period_of(image_of({{1, 1}, {1, 1}}, pp::ImageLayout::Single, {100, 100}), 0), std::nullopt);
    EXPECT_EQ(period_of(image_of({{1, 1}}, pp::ImageLayout::Animation, {100}), 0), std::nullopt);
    EXPECT_EQ(period_of(image_of({{1, 1}, {1, 1}}, pp::ImageLayout{3}, {40, 40}), 0), std::chrono::milliseconds(40));
}

// An animation whose frames come in batches: the first frame alone, then a
// batch from frame 1 on that takes its place and describes the animation,
// then the rest; a batch out of turn, or a failed one, changes nothing.
TEST(ImageUpdateTest, BatchesOfFramesJoinTheAnimation) {
    ViewerState s = image_state(image_of({{8, 6}}, pp::ImageLayout::Single, {70}));
    EXPECT_EQ(period_of(s.image, 0), std::nullopt);
    const std::uint64_t first_id = s.frame_handles[0].id;
    // The number after the batch is the index of its first frame. 0 replaces the frame shown, 2
    // joins on after the two held by then, and 5 would leave a gap.
    viewer_update(s, vmsg::FramesCame{image_of({{4, 3}, {4, 3}}, pp::ImageLayout::Animation, {70, 30}), 0, {}});
    ASSERT_EQ(s.frame_handles.size(), 2u);
    EXPECT_NE(s.frame_handles[0].id, first_id);
    EXPECT_EQ(s.frame_handles[0].width, 4u);
    viewer_update(s, vmsg::FramesCame{image_of({{4, 3}}, pp::ImageLayout::Animation, {40}), 5, {}});  // a gap
    EXPECT_EQ(s.frame_handles.size(), 2u);
    viewer_update(s, vmsg::FramesCame{image_of({{4, 3}, {4, 3}}, pp::ImageLayout::Animation, {40, 50}), 2, {}});
    ASSERT_EQ(s.frame_handles.size(), 4u);
    // Index 4 would be in turn here, so it is the null batch that leaves the frames alone.
    viewer_update(s, vmsg::FramesCame{nullptr, 4, "plugin error: gif frames: broken"});
    ASSERT_EQ(s.frame_handles.size(), 4u);
    EXPECT_EQ(image_status_text(*s.image, s.frame_handles, 3, 100), "4×3  RGBA  32bpp  zoom:100%  frame:4/4");
    EXPECT_EQ(animation_period(*s.image, s.frame_handles, 1), std::chrono::milliseconds(30));
    EXPECT_EQ(animation_period(*s.image, s.frame_handles, 3), std::chrono::milliseconds(50));
    // Five steps from frame 0 wrap over all four joined frames and end at 1; counting only the two
    // of one batch would also give 1, so the size check above is what proves the join.
    for (int i = 0; i < 5; ++i) viewer_update(s, vmsg::StepFrame{1});
    EXPECT_EQ(s.frame_index, 1u);
}

TEST(ImageUpdateTest, ZoomStepsAndLimits) {
    ViewerState s = image_state(image_of({{10, 10}}, pp::ImageLayout::Single));
    viewer_update(s, vmsg::Zoom{1.0f});
    EXPECT_FLOAT_EQ(s.zoom, 1.15f);
    s.zoom = 1.0f;
    viewer_update(s, vmsg::Zoom{-1.0f});
    EXPECT_FLOAT_EQ(s.zoom, 0.85f);
    s.zoom = 1.0f;
    // One message of 3 gives 1 + 3 × 0.15, not three compounded steps, which would give about
    // 1.52.
    viewer_update(s, vmsg::Zoom{3.0f});
    EXPECT_FLOAT_EQ(s.zoom, 1.45f);
    // Steps multiply the current zoom: adding 0.15 a hundred times to 1.45 would stop at 16.45,
    // short of the limit of 20.
    for (int i = 0; i < 100; ++i) viewer_update(s, vmsg::Zoom{1.0f});
    EXPECT_FLOAT_EQ(s.zoom, 20.0f);
    for (int i = 0; i < 100; ++i) viewer_update(s, vmsg::Zoom{-1.0f});
    EXPECT_FLOAT_EQ(s.zoom, 0.05f);
    viewer_update(s, vmsg::ResetZoom{});
    EXPECT_FLOAT_EQ(s.zoom, 1.0f);
    // Resetting also asks for an absolute scroll to the origin through `to`, where panning uses
    // the relative `dx` and `dy`.
    ASSERT_TRUE(s.image_scroll && s.image_scroll->to);
    EXPECT_EQ(*s.image_scroll->to, std::pair(0.0f, 0.0f));
    // Outside image mode nothing zooms.
    s.mode = ViewMode::Hex;
    viewer_update(s, vmsg::Zoom{1.0f});
    EXPECT_FLOAT_EQ(s.zoom, 1.0f);
}

TEST(ImageUpdateTest, FramesStepAroundBothWays) {
    ViewerState s = image_state(image_of({{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}, pp::ImageLayout::Variants));
    ASSERT_EQ(s.frame_handles.size(), 5u);
    EXPECT_NE(s.frame_handles[0].id, s.frame_handles[1].id);
    viewer_update(s, vmsg::StepFrame{-1});
    EXPECT_EQ(s.frame_index, 4u);
    viewer_update(s, vmsg::StepFrame{1});
    EXPECT_EQ(s.frame_index, 0u);
    s.mode = ViewMode::Text;
    viewer_update(s, vmsg::StepFrame{1});
    EXPECT_EQ(s.frame_index, 0u);
    // Without a picture there are no frames to wrap around, and the step must leave the index at
    // 0.
    ViewerState none;
    none.mode = ViewMode::Image;
    viewer_update(none, vmsg::StepFrame{1});
    EXPECT_EQ(none.frame_index, 0u);
}

TEST(ImageUpdateTest, PanningScrollsAgainstThePointer) {
    ViewerState s = image_state(image_of({{10, 10}}, pp::ImageLayout::Single));
    viewer_update(s, vmsg::PanMove{5, 5});  // not panning: nothing
    EXPECT_FALSE(s.pan_last);
    viewer_update(s, vmsg::PanStart{});
    EXPECT_TRUE(s.panning);
    // The first move after the start only records where the pointer is; there is no earlier place
    // to measure from.
    viewer_update(s, vmsg::PanMove{100, 100});
    EXPECT_FALSE(s.image_scroll);
    viewer_update(s, vmsg::PanMove{100.3f, 99.8f});  // half a pixel or less: no scroll, not carried over
    EXPECT_FALSE(s.image_scroll);
    // Measured from 100.3, the move is 0.6 and passes the threshold. Had the small move before
    // been carried over, `dx` would be -0.9.
    viewer_update(s, vmsg::PanMove{100.9f, 99.8f});
    ASSERT_TRUE(s.image_scroll);
    EXPECT_NEAR(s.image_scroll->dx, -0.6f, 1e-4);
    // Nothing has consumed the pending scroll, so the new move adds to it: -0.6 + 20 = 19.4.
    viewer_update(s, vmsg::PanMove{80.9f, 89.8f});
    EXPECT_NEAR(s.image_scroll->dx, 19.4f, 1e-4);
    EXPECT_NEAR(s.image_scroll->dy, 10.0f, 1e-4);
    viewer_update(s, vmsg::PanEnd{});
    EXPECT_FALSE(s.panning);
    // The last position is dropped with the pan, so the next one cannot jump by the distance
    // between the two.
    EXPECT_FALSE(s.pan_last);
}

}  // namespace
}  // namespace zorvik::viewer
