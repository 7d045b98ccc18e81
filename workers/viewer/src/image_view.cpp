/*
 * Shows one frame, scaled, in a scroll area above a status row. show_state copies in the viewer's
 * state and relayout derives the sizes, scroll bars, pixmap and text from it. Input changes
 * nothing here directly: wheel, buttons and middle-button drags go out through send_, and their
 * effect comes back by show_state or apply_scroll. The canvas borrows its pixmap from the cache
 * kept by frame id, so a change to that cache must be followed by relayout before the next paint.
 */
#include "image_view.hpp"

#include <QHBoxLayout>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace zorvik::viewer {

// Draws one pixmap scaled to the widget's whole size.
class ImageCanvas : public QWidget {
public:
    // The pixmap is borrowed and must live until the next call. update() runs even for an
    // unchanged pointer, since the pixmap behind it may have been overwritten in place.
    void set_pixmap(const QPixmap* pixmap) {
        pixmap_ = pixmap;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!pixmap_ || pixmap_->isNull()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        p.drawPixmap(rect(), *pixmap_);
    }

private:
    const QPixmap* pixmap_ = nullptr;
};

ImageView::ImageView(Send send, QWidget* parent) : QWidget(parent), send_(std::move(send)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);

    canvas_ = new ImageCanvas;
    wrap_ = new widget_ext::WheelZoom(canvas_, [this](float lines) { send_(vmsg::Zoom{lines}); });
    area_ = new QScrollArea;
    area_->setObjectName(QStringLiteral("image-scroll"));
    area_->setFrameShape(QFrame::NoFrame);
    // relayout sets the picture's size itself; a resizable widget would be the area's to size.
    area_->setWidgetResizable(false);
    area_->setAlignment(Qt::AlignCenter);
    area_->setWidget(wrap_);
    // Both are watched because mouse events go to the widget under the pointer: the canvas over
    // the picture, the viewport around it.
    area_->viewport()->installEventFilter(this);
    canvas_->installEventFilter(this);
    column->addWidget(area_, 1);

    auto* status_row = new QWidget;
    auto* row = new QHBoxLayout(status_row);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    prev_ = new QPushButton(QStringLiteral("←"));
    next_ = new QPushButton(QStringLiteral("→"));
    for (auto* b : {prev_, next_}) {
        b->setFlat(true);
        // Clicking an arrow leaves the keyboard focus where it was.
        b->setFocusPolicy(Qt::NoFocus);
    }
    status_ = new QLabel;
    QFont f = status_->font();
    f.setPixelSize(11);
    status_->setFont(f);
    row->addStretch(1);
    row->addWidget(prev_, 0, Qt::AlignVCenter);
    row->addWidget(status_, 0, Qt::AlignVCenter);
    row->addWidget(next_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    connect(prev_, &QPushButton::clicked, this, [this] { send_(vmsg::StepFrame{-1}); });
    connect(next_, &QPushButton::clicked, this, [this] { send_(vmsg::StepFrame{1}); });
    column->addWidget(status_row);
}

QWidget* ImageView::canvas() const { return canvas_; }

// The result refers either to a cache entry or to passing_, which the next upload past the budget
// overwrites, so use it only for the frame being shown.
const QPixmap& ImageView::pixmap_of(const FrameHandle& h) {
    auto it = pixmaps_.find(h.id);
    if (it != pixmaps_.end()) return it->second;
    const std::string& px = h.pixels();
    // Straight RGBA8, rows back to back; the pixmap takes its own copy.
    QImage img(reinterpret_cast<const uchar*>(px.data()), static_cast<int>(h.width), static_cast<int>(h.height),
               static_cast<qsizetype>(h.width) * 4, QImage::Format_RGBA8888);
    // An empty cache takes its first frame whatever the size, so a single picture larger than the
    // budget is still uploaded once and not at every relayout.
    if (pixmaps_.empty() || uploaded_ + px.size() <= kUploadBudget) {
        uploaded_ += px.size();
        return pixmaps_.emplace(h.id, QPixmap::fromImage(img)).first->second;
    }
    // Past the budget only the frame shown has an upload of its own.
    passing_ = QPixmap::fromImage(img);
    return passing_;
}

void ImageView::show_state(const ViewerState& s) {
    // Containers are compared by pointer: another one means another picture, so all uploads go.
    // The canvas may point at a dropped pixmap until the relayout at the end of this function,
    // which must therefore not be skipped.
    if (s.image != image_) {
        image_ = s.image;
        pixmaps_.clear();
        uploaded_ = 0;
        handles_ = s.frame_handles;
    } else if (!std::equal(handles_.begin(), handles_.end(), s.frame_handles.begin(), s.frame_handles.end(),
                           [](const FrameHandle& a, const FrameHandle& b) { return a.id == b.id; })) {
        // Frames came (or took another's place): the uploads of frames no
        // longer shown go.
        handles_ = s.frame_handles;
        // If ids 1, 2, 3 become 1, 2, 9, only the upload of 3 is dropped; 1 and 2 are not uploaded
        // again.
        std::erase_if(pixmaps_, [this](const auto& p) {
            return std::none_of(handles_.begin(), handles_.end(),
                                [&](const FrameHandle& h) { return h.id == p.first; });
        });
    }
    const std::size_t n = handles_.size();
    index_ = n ? static_cast<std::size_t>(std::min<std::uint64_t>(s.frame_index, n - 1)) : 0;
    // Points into handles_, so it has to be taken again after each assignment to that vector,
    // which may move its elements.
    handle_ = n ? &handles_[index_] : nullptr;
    zoom_ = s.zoom;
    panning_ = s.panning;
    relayout();
}

void ImageView::relayout() {
    // A picture can be present with no frames yet. The canvas must then let go of its pixmap, as
    // show_state may have just cleared the cache.
    if (!image_ || !handle_) {
        canvas_->set_pixmap(nullptr);
        status_->clear();
        prev_->hide();
        next_->hide();
        return;
    }
    // Measures the area and not its viewport, which shrinks when scroll bars appear; the fit would
    // otherwise depend on the bars it decides about.
    const float aw = static_cast<float>(area_->width());
    const float ah = static_cast<float>(area_->height());
    fit_ = fit_image(aw, ah, static_cast<float>(handle_->width), static_cast<float>(handle_->height), zoom_);
    // Very flat pictures would round to nothing: 1000×1 at scale 0.1 is 100×0.1, shown as 100×1.
    const QSize size(std::max(1, static_cast<int>(std::lround(fit_.width))),
                     std::max(1, static_cast<int>(std::lround(fit_.height))));
    canvas_->setFixedSize(size);
    wrap_->setFixedSize(size);
    // A picture that counts as fitting may still exceed the area by a pixel after rounding (100.5
    // becomes 101), so the bars are forced off and not left to the area.
    const auto policy = fit_.fits ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded;
    area_->setHorizontalScrollBarPolicy(policy);
    area_->setVerticalScrollBarPolicy(policy);
    canvas_->set_pixmap(&pixmap_of(*handle_));
    status_->setText(QString::fromStdString(image_status_text(*image_, handles_, index_, fit_.percent)));
    const bool buttons = image_has_frame_buttons(*image_, handles_.size());
    prev_->setVisible(buttons);
    next_->setVisible(buttons);
}

// The absolute position is applied before the offsets, so a request with both ends at their sum.
// The bars clip each value to their range, which follows the laid-out picture size; a scroll meant
// for a new zoom therefore needs show_state first.
void ImageView::apply_scroll(const ViewerState::ImageScroll& scroll) {
    auto* h = area_->horizontalScrollBar();
    auto* v = area_->verticalScrollBar();
    if (scroll.to) {
        h->setValue(static_cast<int>(std::lround(scroll.to->first)));
        v->setValue(static_cast<int>(std::lround(scroll.to->second)));
    }
    h->setValue(h->value() + static_cast<int>(std::lround(scroll.dx)));
    v->setValue(v->value() + static_cast<int>(std::lround(scroll.dy)));
}

void ImageView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    relayout();
}

// Returning true consumes the event; whatever breaks out of the switch takes its normal course.
// Panning needs the middle button and a picture larger than the area.
bool ImageView::eventFilter(QObject* watched, QEvent* event) {
    if (watched != area_->viewport() && watched != canvas_) return QWidget::eventFilter(watched, event);
    // The pointer in the region's own coordinates, which do not move as it scrolls.
    auto pointer = [this](QMouseEvent* e) { return area_->viewport()->mapFromGlobal(e->globalPosition().toPoint()); };
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->button() != Qt::MiddleButton || fit_.fits) break;
            send_(vmsg::PanStart{});
            return true;
        }
        case QEvent::MouseButtonRelease: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->button() != Qt::MiddleButton || fit_.fits) break;
            send_(vmsg::PanEnd{});
            return true;
        }
        case QEvent::MouseMove: {
            // panning_ comes from show_state, not from the press above, so moves are reported only
            // once the viewer's state says that a pan is running.
            if (!panning_ || fit_.fits) break;
            const QPoint p = pointer(static_cast<QMouseEvent*>(event));
            // Sends the absolute position and not a difference from the last move; PanStart
            // carries no position.
            send_(vmsg::PanMove{static_cast<float>(p.x()), static_cast<float>(p.y())});
            return true;
        }
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace zorvik::viewer
