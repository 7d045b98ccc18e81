// The image body of the viewer window: the frame shown at the fitted and
// zoomed size, centred when it fits and in a scrolling region with
// middle-button panning when it does not, the wheel-zoom wrapper around it,
// and the status line with the frame buttons of icon variants.
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <unordered_map>

#include "image_layout.hpp"
#include "viewer.hpp"
#include "zorvik/widget_ext/wheel_zoom.hpp"

namespace zorvik::viewer {

class ImageCanvas;

class ImageView : public QWidget {
public:
    // The most pixel bytes of frames kept uploaded, so that stepping through
    // them or playing them uploads nothing again; the frames past it (of an
    // animation whose frames hold more) are uploaded each time they are shown.
    static constexpr std::size_t kUploadBudget = 128u << 20;

    using Send = std::function<void(ViewerMessage)>;
    explicit ImageView(Send send, QWidget* parent = nullptr);

    // Brings the view in line with the state's image, frame, zoom and pan.
    void show_state(const ViewerState& state);
    // Carries out the scrolls the state asked for.
    void apply_scroll(const ViewerState::ImageScroll& scroll);

    // For tests.
    QScrollArea* scroll_area() const { return area_; }
    QLabel* status() const { return status_; }
    QPushButton* previous_button() const { return prev_; }
    QPushButton* next_button() const { return next_; }
    widget_ext::WheelZoom* wheel_zoom() const { return wrap_; }
    QWidget* canvas() const;
    const ImageFit& fit() const { return fit_; }
    std::size_t uploaded_bytes() const { return uploaded_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void relayout();
    const QPixmap& pixmap_of(const FrameHandle& handle);

    Send send_;
    ImageCanvas* canvas_ = nullptr;
    widget_ext::WheelZoom* wrap_ = nullptr;
    QScrollArea* area_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* prev_ = nullptr;
    QPushButton* next_ = nullptr;
    ImagePtr image_;
    const FrameHandle* handle_ = nullptr;
    std::vector<FrameHandle> handles_;
    std::size_t index_ = 0;
    float zoom_ = 1;
    bool panning_ = false;
    ImageFit fit_;
    std::unordered_map<std::uint64_t, QPixmap> pixmaps_;
    std::size_t uploaded_ = 0;  // pixel bytes of pixmaps_
    QPixmap passing_;            // the frame shown, past the budget
};

}  // namespace zorvik::viewer
