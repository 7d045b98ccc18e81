/*
 * Shows a long list of equally tall rows by asking a callback for the cells of only the rows in
 * view. All scrolling goes through offset_, in pixels: layout_pass applies scroll requests and
 * clamps it after changes of size or content, while mouse and wheel input set it through
 * set_offset_from_event and announce it with report_if_changed. Painting divides each row among
 * its cells and draws plain text through a cache of shaped layouts. Clicks are reported on press,
 * double clicks on the second release.
 */
#include "zorvik/widget_ext/virtual_row_list.hpp"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleHints>
#include <QTextLine>
#include <QTextOption>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "zorvik/widget_ext/fill.hpp"
#include "zorvik/widget_ext/scrollbar.hpp"

namespace zorvik::widget_ext {

namespace {

// Texts the painter's rectangle form of drawText would change before laying
// them out (line breaks and tabs, the "\x9c" separator of length variants)
// and fonts with decorations are drawn through it, not from the cache, as is
// every cell of a right-to-left list (where the painter mirrors the
// alignment).
bool shapes_plainly(const QString& text, const QFont& font) {
    if (font.underline() || font.overline() || font.strikeOut()) return false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f || u == 0x9c || u == 0x2028 || u == 0x2029) return false;
    }
    return true;
}

// Shaped texts kept at most (about 2 KB each; a screen of rows holds a few
// hundred); the cache starts again past it.
constexpr std::size_t kMaxShaped = 512;

}  // namespace

QColor default_marked_colour() { return QColor::fromRgbF(0.92f, 0.55f, 0.2f, 1.0f); }

RowStyle default_row_style(bool dark, RowStatus status) {
    RowStyle s;
    s.text = dark ? QColor::fromRgbF(0.88f, 0.88f, 0.88f) : QColor::fromRgbF(0.1f, 0.1f, 0.1f);
    s.marked = default_marked_colour();
    // Selection outranks striping. With neither, the background stays unset and painting skips the
    // fill.
    if (status.selected) {
        s.background = dark ? QColor::fromRgbF(0.22f, 0.36f, 0.58f) : QColor::fromRgbF(0.62f, 0.76f, 0.95f);
    } else if (status.striped) {
        s.background = dark ? QColor::fromRgbF(1, 1, 1, 0.04f) : QColor::fromRgbF(0, 0, 0, 0.04f);
    }
    return s;
}

VirtualRowList::VirtualRowList(QWidget* parent) : QWidget(parent) {
    // Without tracking, move events arrive only while a button is held, which is all that dragging
    // needs.
    setMouseTracking(false);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    // Double clicks are judged by elapsed time on this clock, so it must run before the first
    // release.
    clock_.start();
}

void VirtualRowList::set_cursor(std::optional<std::uint64_t> cursor) {
    if (cursor_ == cursor) return;
    cursor_ = cursor;
    update();
}

// The id decides whether a request is new. Sending the same id again does not scroll, so an old
// request cannot undo what the user scrolled since.
void VirtualRowList::set_scroll_request(ScrollRequest request, std::uint64_t id) {
    request_ = request;
    request_id_ = id;
    layout_pass();
}

void VirtualRowList::set_row_count(std::uint64_t count) {
    if (row_count_ == count) return;
    row_count_ = count;
    // Fewer rows can leave the offset past the new end, so it is clamped at once.
    layout_pass();
    update();
}

void VirtualRowList::set_row_builder(RowBuilder builder) {
    builder_ = std::move(builder);
    update();
}

void VirtualRowList::set_row_style(StyleFn style) {
    style_ = std::move(style);
    update();
}

void VirtualRowList::set_row_height(float h) {
    if (h == row_height_) return;
    row_height_ = h;
    layout_pass();
    update();
}

void VirtualRowList::set_text_size(float size) {
    text_size_ = size;
    update();
}

void VirtualRowList::set_min_cells_width(float width) {
    if (min_cells_width_ == width) return;
    min_cells_width_ = width;
    update();
}

void VirtualRowList::set_inset(float inset) {
    inset_ = inset;
    update();
}

void VirtualRowList::set_striped(bool striped) {
    striped_ = striped;
    update();
}

void VirtualRowList::set_list_font(const QFont& font) {
    font_ = font;
    update();
}

// Zero when the content fits, which pins the list to the top.
float VirtualRowList::max_offset() const { return std::max(content_height() - view_height(), 0.0f); }

void VirtualRowList::layout_pass() {
    const float before = offset_;
    if (request_.kind != ScrollRequest::Kind::None && request_id_ != applied_request_id_) {
        if (request_.kind == ScrollRequest::Kind::ToOffset) {
            offset_ = request_.offset;
        } else if (auto o = scroll_to_row(request_.row, row_height_, offset_, view_height())) {
            offset_ = *o;
        }
        // Marked as applied even when nothing moved; otherwise the request would take effect
        // later, when the user scrolls the row out of view.
        applied_request_id_ = request_id_;
    }
    // Comes after the request, so an offset beyond the end stops at the last page.
    offset_ = std::clamp(offset_, 0.0f, max_offset());
    if (offset_ != before) update();
}

bool VirtualRowList::dark_theme() const { return palette().color(QPalette::Window).lightness() < 128; }

bool VirtualRowList::on_strip(QPointF p) const {
    return has_strip() && p.x() >= width() - kStripWidth && p.x() <= width();
}

// The thumb is given in widget coordinates, and both painting and mousePressEvent use it, so the
// part that can be grabbed is the part that is drawn.
std::optional<QRectF> VirtualRowList::thumb_rect() const {
    if (!has_strip()) return std::nullopt;
    auto t = scrollbar_thumb(0, view_height(), offset_, content_height(), view_height());
    if (!t) return std::nullopt;
    return QRectF(width() - kStripWidth + 2, t->position, 8, t->length);
}

void VirtualRowList::paintEvent(QPaintEvent*) {
    layout_pass();
    rows_built_ = 0;
    if (width() < 1 || height() < 1 || row_count_ == 0) return;
    QPainter p(this);
    p.setClipRect(rect());
    const bool dark = dark_theme();
    const RowRange rows = visible_rows(row_count_, offset_, view_height(), row_height_);
    QFont base = font_;
    // Qt needs a pixel size above zero, so a tiny text size is raised to 1.
    base.setPixelSize(std::max(1, static_cast<int>(std::lround(text_size_))));
    const float cells_width = std::max(static_cast<float>(width()) - 2 * inset_, min_cells_width_);

    for (std::uint64_t i = rows.first; i < rows.last; ++i) {
        // The product is formed in double and the offset subtracted before narrowing. Row
        // 1,000,001 at height 21 starts at 21,000,021, which a float cannot hold exactly, while
        // the difference on screen is small.
        const float top = static_cast<float>(static_cast<double>(i) * row_height_ - offset_);
        const QRectF row_rect(0, top, width(), row_height_);
        RowStatus status{cursor_ == i, striped_ && (i % 2 == 1)};
        RowStyle style = style_ ? style_(dark, status) : default_row_style(dark, status);
        if (style.background) p.fillRect(row_rect, *style.background);
        // Without a builder the row backgrounds are still painted.
        if (!builder_) continue;
        std::vector<Cell> cells = builder_(i, style.text, style.marked);
        ++rows_built_;

        // Fixed cells are added up first, then the portions share what is left. In a width of 300
        // with 100 fixed, portions 1 and 3 get 50 and 150.
        float fixed = 0;
        unsigned portions = 0;
        for (const auto& c : cells) {
            if (c.width_kind == Cell::Width::Fixed)
                fixed += c.fixed;
            else
                portions += c.portion;
        }
        // With no portions the unit is 0, which avoids dividing by zero. If the fixed cells use up
        // the width, the portions shrink to nothing and are skipped below.
        const float unit = portions ? std::max(cells_width - fixed, 0.0f) / static_cast<float>(portions) : 0.0f;
        float x = inset_;
        for (const auto& c : cells) {
            const float w = c.width_kind == Cell::Width::Fixed ? c.fixed : unit * static_cast<float>(c.portion);
            if (w <= 0) continue;
            if (c.has_content && !c.text.isEmpty()) {
                QColor colour = c.colour_kind == Cell::Colour::Text     ? style.text
                                : c.colour_kind == Cell::Colour::Marked ? style.marked
                                                                        : c.colour;
                QFont f = c.font ? *c.font : base;
                // A cell may choose its own font, but the size always comes from the list.
                f.setPixelSize(base.pixelSize());
                // Must come before the drawing below, which reads the font back from the painter
                // for eliding and for the cache.
                p.setFont(f);
                p.setPen(colour);
                const QRectF cell_rect(x, top, w, row_height_);
                const int align = Qt::AlignVCenter | (c.centred ? Qt::AlignHCenter : Qt::AlignLeft);
                if (c.elide) {
                    p.drawText(cell_rect, align, p.fontMetrics().elidedText(c.text, Qt::ElideRight, static_cast<int>(w)));
                } else {
                    p.save();
                    // Setting a clip replaces the current one, so the cell is intersected with the
                    // widget again. The save and restore around it keep this clip from reaching
                    // the next cell.
                    p.setClipRect(cell_rect.intersected(QRectF(rect())));
                    if (p.layoutDirection() == Qt::LeftToRight && shapes_plainly(c.text, p.font()))
                        draw_cell_text(p, cell_rect, c.centred, c.text);
                    else
                        p.drawText(cell_rect, align, c.text);
                    p.restore();
                }
            }
            // Empty cells advance too, which keeps the columns of different rows aligned.
            x += w;
        }
    }

    // Drawn after the rows, so the translucent track lies over cells that reach under it.
    if (has_strip()) {
        const QRect strip(width() - static_cast<int>(kStripWidth), 0, static_cast<int>(kStripWidth), height());
        QColor track = dark ? QColor::fromRgbF(0.3f, 0.3f, 0.3f, 0.35f) : QColor::fromRgbF(0.7f, 0.7f, 0.7f, 0.35f);
        fill_rect_serially(p, strip, track);
        if (auto t = thumb_rect()) {
            QPainterPath path;
            path.addRoundedRect(*t, 4, 4);
            p.setRenderHint(QPainter::Antialiasing, true);
            p.fillPath(path, dark ? QColor::fromRgbF(0.55f, 0.55f, 0.55f) : QColor::fromRgbF(0.45f, 0.45f, 0.45f));
        }
    }
}

// Returns the laid-out form of a text in the painter's current font, creating it on first use. The
// reference points into the cache, and a later call may clear or move entries, so it must be used
// before calling again.
const VirtualRowList::Shaped& VirtualRowList::shaped(const QPainter& p, const QString& text) {
    const QFont& font = p.font();
    const qreal ratio = devicePixelRatioF();
    // The limit counts texts across all fonts. Clearing happens before the lookup, so the entry
    // about to be returned is never the one dropped.
    if (shaped_count_ >= kMaxShaped) {
        shaped_.clear();
        shaped_count_ = 0;
    }
    // Layouts are kept per font and pixel ratio, since either can change the glyph positions.
    auto bucket = std::find_if(shaped_.begin(), shaped_.end(), [&](const ShapedFont& b) {
        return b.pixel_ratio == ratio && b.font == font;
    });
    if (bucket == shaped_.end()) bucket = shaped_.insert(shaped_.end(), ShapedFont{font, ratio, {}});
    auto it = bucket->texts.constFind(text);
    if (it != bucket->texts.cend()) return *it;
    // As the painter lays out a single line: left-aligned, left to right,
    // no wrap width, its one line at the origin.
    auto layout = std::make_shared<QTextLayout>(text, font);
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    option.setAlignment(Qt::AlignLeft);
    layout->setTextOption(option);
    // QTextLayout normally discards most of its work after endLayout; keeping it is what makes
    // repeated drawing cheap.
    layout->setCacheEnabled(true);
    layout->beginLayout();
    QTextLine line = layout->createLine();
    Shaped s;
    if (line.isValid()) {
        // The width is far beyond real text, so the single line holds the whole string without
        // wrapping.
        line.setLineWidth(0x01000000);
        line.setPosition(QPointF(0, 0));
        // The line's own height, not the whole pixels QTextLine::height()
        // rounds it up to: the painter centres by that.
        s.height = line.ascent() + line.descent();
        s.advance = line.horizontalAdvance();
    }
    layout->endLayout();
    s.layout = std::move(layout);
    ++shaped_count_;
    return *bucket->texts.insert(text, std::move(s));
}

void VirtualRowList::draw_cell_text(QPainter& p, const QRectF& cell, bool centred, const QString& text) {
    const Shaped& s = shaped(p, text);
    // An empty layout has no line that could be drawn.
    if (s.layout->lineCount() == 0) return;
    // A text 14 high in a row of 20 starts 3 below the top of the row.
    const qreal y = cell.y() + (cell.height() - s.height) / 2;
    // Centred text wider than the cell gets a negative shift and overhangs on both sides; the clip
    // set by the caller cuts it.
    const qreal x = cell.x() + (centred ? (cell.width() - s.advance) / 2 : 0);
    s.layout->lineAt(0).draw(&p, QPointF(x, y));
}

void VirtualRowList::changeEvent(QEvent* e) {
    // A new font or style may shape the same texts differently.
    if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange ||
        e->type() == QEvent::LayoutDirectionChange) {
        // The cache and its counter must be reset together, or the limit would be reached too
        // early.
        shaped_.clear();
        shaped_count_ = 0;
    }
    QWidget::changeEvent(e);
}

// Only clamps and stores. Callers compare with the earlier offset and call report_if_changed,
// which notifies and repaints.
void VirtualRowList::set_offset_from_event(float value) {
    offset_ = std::clamp(value, 0.0f, max_offset());
}

void VirtualRowList::report_if_changed() {
    std::pair<float, float> now{offset_, view_height()};
    // The view height is part of the comparison, so a resize is reported even when the offset
    // stays the same.
    if (reported_ && *reported_ == now) return;
    reported_ = now;
    if (on_scroll) on_scroll(now.first, now.second);
    update();
}

void VirtualRowList::mousePressEvent(QMouseEvent* e) {
    const float before = offset_;
    const QPointF pos = e->position();
    if (e->button() == Qt::LeftButton) {
        if (on_strip(pos)) {
            auto t = thumb_rect();
            const float y = static_cast<float>(pos.y());
            if (t && y >= t->top() && y <= t->bottom()) {
                // The grab point inside the thumb is kept for the whole drag, so the thumb does
                // not jump to the pointer.
                grab_ = y - static_cast<float>(t->top());
            } else if (t) {
                // A press beside the thumb centres it on the pointer, and the drag continues from
                // its middle.
                grab_ = static_cast<float>(t->height()) / 2;
                set_offset_from_event(thumb_drag_offset(0, view_height(), y - grab_, content_height(), view_height()));
            }
            // Also makes the matching release end the drag instead of counting as a click on a
            // row.
            dragging_ = true;
            e->accept();
        } else if (auto row = row_at(row_count_, static_cast<float>(pos.y()), offset_, row_height_)) {
            if (on_click) on_click(*row);
            e->accept();
        } else {
            e->ignore();
        }
    } else if (e->button() == Qt::RightButton && !on_strip(pos)) {
        if (auto row = row_at(row_count_, static_cast<float>(pos.y()), offset_, row_height_))
            if (on_right_click) on_right_click(*row);
        // Ignored even after the callback has run, so the parent widget still receives the right
        // press.
        e->ignore();
    } else {
        e->ignore();
    }
    if (offset_ != before) report_if_changed();
}

void VirtualRowList::mouseDoubleClickEvent(QMouseEvent* e) {
    // The second press of a double click is a press like any other; the
    // double click itself is recognised on the second release.
    mousePressEvent(e);
}

// Only left releases on a row count towards a double click. The end of a drag, the strip, and
// places outside the widget or below the last row do not.
void VirtualRowList::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) {
        e->ignore();
        return;
    }
    if (dragging_) {
        dragging_ = false;
        e->accept();
        return;
    }
    const QPointF pos = e->position();
    if (on_strip(pos) || !rect().contains(pos.toPoint())) {
        e->ignore();
        return;
    }
    auto row = row_at(row_count_, static_cast<float>(pos.y()), offset_, row_height_);
    if (!row) {
        e->ignore();
        return;
    }
    const qint64 now = clock_.elapsed();
    const auto* hints = QGuiApplication::styleHints();
    // The second release must follow within the system's double-click interval and close to the
    // first one.
    const bool is_double = last_click_ && now - last_click_->time_ms <= hints->mouseDoubleClickInterval() &&
                           (pos - last_click_->pos).manhattanLength() <= QApplication::startDragDistance();
    if (is_double) {
        // Forgetting the click means a third quick release starts a new pair: three in a row give
        // one double click, not two.
        last_click_.reset();
        if (on_double_click) on_double_click(*row, pos);
    } else {
        last_click_ = Click{now, pos};
    }
    e->accept();
}

void VirtualRowList::mouseMoveEvent(QMouseEvent* e) {
    if (!dragging_) {
        e->ignore();
        return;
    }
    const float before = offset_;
    const float y = static_cast<float>(e->position().y());
    // The pointer minus the grab point is the wanted top of the thumb, which the shared thumb
    // geometry turns into an offset.
    set_offset_from_event(thumb_drag_offset(0, view_height(), y - grab_, content_height(), view_height()));
    if (offset_ != before) report_if_changed();
    e->accept();
}

void VirtualRowList::wheelEvent(QWheelEvent* e) {
    float delta;
    if (!e->pixelDelta().isNull())
        delta = static_cast<float>(e->pixelDelta().y());
    else
        delta = static_cast<float>(e->angleDelta().y()) / 120.0f * kWheelLine;
    const float before = offset_;
    // A positive delta means scrolling up, so it is subtracted. One notch of 120 units moves by
    // kWheelLine pixels.
    set_offset_from_event(offset_ - delta);
    // A list without a strip leaves the event to its parent, so a surrounding scroll area can use
    // it. One with a strip keeps the event even at its ends.
    if (has_strip())
        e->accept();
    else
        e->ignore();
    if (offset_ != before) report_if_changed();
}

void VirtualRowList::resizeEvent(QResizeEvent*) {
    // Clamping comes first, so the reported offset is already valid for the new height.
    layout_pass();
    if (on_scroll) report_if_changed();
}

}  // namespace zorvik::widget_ext
