/*
 * Shows a large text with a line-number gutter, selection, match highlights and scrollbars,
 * reading from a shared line index that may still be filling while it is on screen. Input handlers
 * and setters change the scroll position, selection or drag state and request a repaint;
 * paintEvent then fetches just the lines around the view from the index. Layout is not cached:
 * geometry() derives it afresh from the widget size and the index, so limits follow a growing
 * text. While the index is incomplete, a timer keeps repainting and retries a scroll target that
 * could not be settled yet.
 */
#include "zorvik/widget_ext/virtual_text.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "zorvik/widget_ext/scrollbar.hpp"

namespace zorvik::widget_ext {

namespace {

// Components run from 0 to 1, not 0 to 255.
QColor rgba(double r, double g, double b, double a) { return QColor::fromRgbF(r, g, b, a); }

// text_palette() fills this by position, so reordering the fields means reordering both colour
// lists too.
struct TextPalette {
    QColor background, gutter, numbers, text, selection, current, match, track, thumb;
};

// The selection, current and match colours have alpha below 1, so bands that overlap on a row
// remain visible through one another.
TextPalette text_palette(bool dark) {
    if (dark)
        return {rgba(0.08, 0.08, 0.12, 1),  rgba(0.11, 0.11, 0.16, 1),  rgba(0.4, 0.4, 0.55, 1),
                rgba(0.85, 0.85, 0.9, 1),   rgba(0.3, 0.55, 0.95, 0.4), rgba(1, 0.5, 0.1, 0.35),
                rgba(0.95, 0.85, 0.2, 0.2), rgba(0.13, 0.13, 0.18, 1),  rgba(0.4, 0.42, 0.55, 1)};
    return {rgba(0.98, 0.98, 0.98, 1),  rgba(0.93, 0.93, 0.95, 1), rgba(0.45, 0.45, 0.5, 1),
            rgba(0.12, 0.12, 0.16, 1),  rgba(0.2, 0.5, 0.95, 0.3), rgba(1, 0.5, 0.1, 0.35),
            rgba(0.95, 0.85, 0.2, 0.2), rgba(0.88, 0.88, 0.92, 1), rgba(0.6, 0.62, 0.7, 1)};
}

}  // namespace

VirtualText::VirtualText(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::IBeamCursor);
    // Without tracking, Qt sends move events only while a button is held, so mouseMoveEvent sees
    // drags and not plain hovering.
    setMouseTracking(false);
    // Rows and cells are laid out with the constants kTextRowHeight and kCellWidth, which do not
    // follow the font. That is why set_text_font() also forces this size on whatever font it gets.
    font_.setPixelSize(12);
    index_poll_.setInterval(100);
    QObject::connect(&index_poll_, &QTimer::timeout, this, [this] { poll_index(); });
}

void VirtualText::set_text(std::shared_ptr<LineIndex> index) {
    // Compares the pointer, not the content: passing the same index again keeps the scroll
    // position and the selection.
    if (index == index_) return;
    index_ = std::move(index);
    top_ = 0;
    h_offset_ = 0;
    selection_.reset();
    // Drag state refers to the old text's extent, so a drag in progress ends here and later move
    // events do nothing until the next press.
    v_drag_.reset();
    h_drag_.reset();
    selecting_ = false;
    if (index_ && !index_->complete())
        index_poll_.start();
    else
        index_poll_.stop();
    update();
}

void VirtualText::poll_index() {
    // The check comes before the target and the repaint, so the tick that stops the timer still
    // shows the final lines. If the index completes just after the check, the timer is still
    // running and the next tick picks it up.
    if (!index_ || index_->complete()) index_poll_.stop();
    if (pending_target_) apply_target();
    update();
}

// current is a position in the whole match list, not a line number; paintEvent compares it with
// the list index of each match it draws.
void VirtualText::set_matches(Matches matches, std::optional<std::size_t> current) {
    if (matches == matches_ && current == current_) return;
    matches_ = std::move(matches);
    current_ = current;
    update();
}

void VirtualText::set_scroll_target(std::optional<std::uint64_t> line) {
    // Only a change of target scrolls, so passing the same line repeatedly does not pull the view
    // back after the user has scrolled away. Passing nullopt clears the memory, and the same line
    // can then be requested again.
    if (line == last_target_) return;
    last_target_ = line;
    pending_target_ = line;
    apply_target();
}

void VirtualText::apply_target() {
    // Before the widget has a height there is nothing to centre in. The target stays pending and
    // resizeEvent tries again.
    if (!pending_target_ || height() <= 0) return;
    const std::uint64_t count = line_count();
    const std::uint64_t t = *pending_target_;
    // With 500 lines indexed and a target of 2000, this runs on each poll until the count reaches
    // 2001 or the index is complete.
    top_ = centred_top(t, count, rows_in_view(static_cast<float>(height())));
    // A target beyond the lines indexed so far is kept until the index has
    // reached it.
    if (!index_ || index_->complete() || t < count) pending_target_.reset();
    update();
}

void VirtualText::set_dark(bool dark) {
    if (dark_ == dark) return;
    dark_ = dark;
    update();
}

void VirtualText::set_text_font(const QFont& font) {
    font_ = font;
    font_.setPixelSize(12);
    update();
}

std::uint64_t VirtualText::line_count() const { return index_ ? index_->line_count() : 0; }

// The order of the steps matters: the text width decides whether there is a horizontal bar, the
// bar decides the text height, and the height decides the page and the last top line. The strip
// for the vertical bar is reserved even when no thumb is needed, so the width never depends on the
// number of rows.
VirtualText::Geometry VirtualText::geometry() const {
    Geometry ge{};
    const float w = static_cast<float>(width()), h = static_cast<float>(height());
    ge.count = line_count();
    ge.g = gutter_width(ge.count);
    ge.text_left = ge.g;
    ge.tw = std::max(w - ge.g - kTextStrip, 0.0f);
    // Measured from the longest line in bytes, not from cell_count().
    ge.widest = index_ ? static_cast<float>(index_->widest_bytes()) * kCellWidth : 0.0f;
    ge.h_bar = ge.tw < ge.widest;
    ge.th = ge.h_bar ? std::max(h - kTextStrip, 0.0f) : h;
    ge.page = rows_in_view(ge.th);
    // The comparison guards an unsigned subtraction: 1000 lines with a page of 40 give 960, while
    // 10 lines give 0 instead of wrapping round.
    ge.max_top = ge.count > ge.page ? ge.count - ge.page : 0;
    ge.max_h = std::max(ge.widest - ge.tw, 0.0f);
    return ge;
}

std::uint64_t VirtualText::page_rows() const { return geometry().page; }

void VirtualText::set_top(std::int64_t top) {
    const auto ge = geometry();
    const std::uint64_t t = top < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(top), ge.max_top);
    if (t != top_) {
        top_ = t;
        update();
    }
}

void VirtualText::set_h(float hoff) {
    const auto ge = geometry();
    const float v = std::clamp(hoff, 0.0f, ge.max_h);
    if (v != h_offset_) {
        h_offset_ = v;
        update();
    }
}

// Returns the selection, or the rows in view when nothing is selected. A selection has line breaks
// only between its lines, whereas the fallback ends each row with one.
std::string VirtualText::copy_text() const {
    std::string out;
    if (!index_) return out;
    const auto ge = geometry();
    if (selection_ && selection_->first != selection_->second) {
        // A drag can run upwards, so first may lie after second; ordering a copy leaves the anchor
        // in place.
        const TextPos s = std::min(selection_->first, selection_->second);
        const TextPos e = std::max(selection_->first, selection_->second);
        if (ge.count == 0) return out;
        const std::uint64_t last = std::min(ge.count - 1, e.line);
        for (std::uint64_t l = s.line; l <= last; ++l) {
            const std::string_view bytes = index_->line_bytes(l);
            const std::uint64_t a = l == s.line ? byte_of_cell(bytes, s.cell) : 0;
            const std::uint64_t b = l == e.line ? byte_of_cell(bytes, e.cell) : bytes.size();
            if (b > a) out += lossy_text(bytes.substr(a, b - a));
            if (l != e.line) out += '\n';
        }
        return out;
    }
    const std::uint64_t end = std::min(top_ + ge.page, ge.count);
    for (std::uint64_t l = top_; l < end; ++l) {
        out += lossy_text(index_->line_bytes(l));
        out += '\n';
    }
    return out;
}

// Returns true when the key is consumed; keyPressEvent hands the rest to QWidget. The moves need
// no bounds checks here because set_top() clamps them.
bool VirtualText::handle_key(int key, Qt::KeyboardModifiers mods, const QString& text) {
    const auto ge = geometry();
    const auto top = static_cast<std::int64_t>(top_);
    const auto page = static_cast<std::int64_t>(ge.page);
    switch (key) {
        case Qt::Key_Down:
            set_top(top + 1);
            return true;
        case Qt::Key_Up:
            set_top(top - 1);
            return true;
        case Qt::Key_PageDown:
            set_top(top + page);
            return true;
        case Qt::Key_PageUp:
            set_top(top - page);
            return true;
        case Qt::Key_Home:
            set_top(0);
            return true;
        case Qt::Key_End:
            set_top(static_cast<std::int64_t>(ge.max_top));
            return true;
        default:
            break;
    }
    if (text == QStringLiteral("c") && (mods & (Qt::ControlModifier | Qt::MetaModifier))) {
        // The shortcut counts as handled even when no copy callback is set.
        if (copy_) copy_(copy_text());
        return true;
    }
    return false;
}

void VirtualText::keyPressEvent(QKeyEvent* e) {
    // Ctrl+C arrives with the control character as its text.
    QString text = e->text();
    if ((e->modifiers() & Qt::ControlModifier) && e->key() == Qt::Key_C && !(e->modifiers() & Qt::ShiftModifier))
        text = QStringLiteral("c");
    if (!handle_key(e->key(), e->modifiers(), text)) QWidget::keyPressEvent(e);
}

void VirtualText::resizeEvent(QResizeEvent*) {
    if (pending_target_) apply_target();
}

void VirtualText::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
    setFocus(Qt::MouseFocusReason);
    const auto ge = geometry();
    const float px = static_cast<float>(e->position().x()), py = static_cast<float>(e->position().y());
    const float w = static_cast<float>(width());
    // A press in this strip returns in every case, so it never starts a text selection.
    if (px >= w - kTextStrip && px < w) {
        auto thumb = scrollbar_thumb(0, ge.th, static_cast<float>(top_), static_cast<float>(ge.count),
                                     static_cast<float>(ge.page > 0 ? ge.page - 1 : 0));
        if (!thumb) return;
        if (py >= thumb->position && py < thumb->position + thumb->length) {
            // Remembers where inside the thumb it was grabbed, so that it does not jump to the
            // pointer on the first move.
            v_drag_ = py - thumb->position;
        } else {
            const float grab = thumb->length / 2;
            const float free = std::max(ge.th - thumb->length, 0.0f);
            const float pos = std::clamp(py - grab, 0.0f, free);
            top_ = free > 0 ? std::min(ge.max_top, saturating_floor(pos / free * static_cast<float>(ge.max_top))) : 0;
            v_drag_ = grab;
            update();
        }
        return;
    }
    if (ge.h_bar && px >= ge.text_left && px < ge.text_left + ge.tw && py >= ge.th && py < ge.th + kTextStrip) {
        auto thumb = scrollbar_thumb(ge.text_left, ge.tw, h_offset_, ge.widest, ge.tw);
        if (!thumb) return;
        if (px >= thumb->position && px < thumb->position + thumb->length) {
            h_drag_ = px - thumb->position;
        } else {
            const float grab = thumb->length / 2;
            const float free = std::max(ge.tw - thumb->length, 0.0f);
            const float pos = std::clamp(px - grab, ge.text_left, ge.text_left + free);
            // Thumb positions include the track's start, so text_left is taken off before scaling.
            // With text_left 50, 400 px free and pos 250, the result is half of max_h.
            set_h(free > 0 ? (pos - ge.text_left) / free * ge.max_h : 0.0f);
            h_drag_ = grab;
        }
        return;
    }
    auto [line, cell] = text_hit_test(top_, ge.count, h_offset_, 0, 0, ge.g, px, py);
    // first is the anchor and stays put; dragging moves second. Until then the two are equal,
    // which the other methods treat as no selection.
    selection_ = std::make_pair(TextPos{line, cell}, TextPos{line, cell});
    selecting_ = true;
    update();
}

void VirtualText::mouseMoveEvent(QMouseEvent* e) {
    const auto ge = geometry();
    const float px = static_cast<float>(e->position().x()), py = static_cast<float>(e->position().y());
    if (v_drag_) {
        // The 5 % floor and the 24 px minimum keep the thumb large enough to grab: 30 of 1000 rows
        // on a 600 px track is 0.03, raised to 0.05, or 30 px. The inner max avoids dividing by
        // zero for an empty text.
        const float ratio = std::clamp(
            static_cast<float>(ge.page) / static_cast<float>(std::max<std::uint64_t>(ge.count, 1)), 0.05f, 1.0f);
        const float length = std::max(ratio * ge.th, 24.0f);
        const float free = std::max(ge.th - length, 0.0f);
        const float pos = std::clamp(py - *v_drag_, 0.0f, free);
        const std::uint64_t t =
            free > 0 ? std::min(ge.max_top, saturating_floor(pos / free * static_cast<float>(ge.max_top))) : 0;
        if (t != top_) {
            top_ = t;
            update();
        }
    } else if (h_drag_) {
        const float ratio = std::clamp(ge.tw / std::max(ge.widest, 1.0f), 0.05f, 1.0f);
        const float length = std::max(ratio * ge.tw, 24.0f);
        const float free = std::max(ge.tw - length, 0.0f);
        const float pos = std::clamp(px - *h_drag_, ge.text_left, ge.text_left + free);
        set_h(free > 0 ? (pos - ge.text_left) / free * ge.max_h : 0.0f);
    } else if (selecting_ && selection_) {
        auto [line, cell] = text_hit_test(top_, ge.count, h_offset_, 0, 0, ge.g, px, py);
        // Repaints only when the pointer enters another cell.
        if (selection_->second != TextPos{line, cell}) {
            selection_->second = TextPos{line, cell};
            update();
        }
    }
}

void VirtualText::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(e);
    if (v_drag_) {
        v_drag_.reset();
    } else if (h_drag_) {
        h_drag_.reset();
    } else if (selecting_) {
        selecting_ = false;
        // A click without a drag clears the selection, after which copying takes the rows in view
        // again.
        if (selection_ && selection_->first == selection_->second) {
            selection_.reset();
            update();
        }
    }
}

void VirtualText::wheelEvent(QWheelEvent* e) {
    const auto ge = geometry();
    if (!e->pixelDelta().isNull()) {
        const float y = static_cast<float>(e->pixelDelta().y()), x = static_cast<float>(e->pixelDelta().x());
        // Truncation rounds towards zero in both directions, so less than a row of movement gives
        // 0. If there is no sideways movement either, the event is ignored and can go to the
        // parent.
        const auto n = static_cast<std::int64_t>(std::trunc(y / kTextRowHeight));
        if (n == 0 && x == 0) return e->ignore();
        // A positive delta means scrolling up, hence the subtraction.
        if (n != 0) set_top(static_cast<std::int64_t>(top_) - n);
        if (x != 0) set_h(h_offset_ - x);
        return e->accept();
    }
    const float y = static_cast<float>(e->angleDelta().y()) / 120.0f;
    const float x = static_cast<float>(e->angleDelta().x()) / 120.0f;
    // A wheel notch is 120 units and moves three lines: a delta of -240 gives -2 and moves the
    // view down six lines.
    set_top(static_cast<std::int64_t>(top_) - 3 * static_cast<std::int64_t>(std::trunc(y)));
    if (x != 0) set_h(h_offset_ - x * kCellWidth * 3);
    (void)ge;
    e->accept();
}

void VirtualText::paintEvent(QPaintEvent*) {
    const float w = static_cast<float>(width()), h = static_cast<float>(height());
    if (w < 1 || h < 1 || !index_ || line_count() == 0) return;
    const auto ge = geometry();
    const auto pal = text_palette(dark_);
    QPainter p(this);
    p.setFont(font_);
    p.fillRect(rect(), pal.background);
    p.fillRect(QRectF(0, 0, ge.g, ge.th), pal.gutter);

    // Taken from the total count, so numbers are padded to one width whatever lines are in view.
    const unsigned digits = decimal_digits(ge.count);
    const auto rows_drawn = static_cast<std::uint64_t>(std::ceil(ge.th / kTextRowHeight));
    const QRectF text_clip(ge.text_left, 0, ge.tw, ge.th);
    const std::uint64_t first_cell = saturating_floor(h_offset_ / kCellWidth);
    // The two extra cells cover those cut by the left and right edges when the offset is not a
    // whole number of cells.
    const std::uint64_t cells = static_cast<std::uint64_t>(ge.tw / kCellWidth) + 2;
    // The x position of cell 0, which moves left under the gutter as the view scrolls; the clip
    // keeps text and bands out of the gutter.
    const float cell_x0 = ge.text_left - h_offset_;

    std::optional<TextPos> sel_s, sel_e;
    if (selection_ && selection_->first != selection_->second) {
        sel_s = std::min(selection_->first, selection_->second);
        sel_e = std::max(selection_->first, selection_->second);
    }
    // Matches are sorted by line: find the first on the top line.
    std::size_t mi = 0;
    if (matches_) {
        mi = static_cast<std::size_t>(std::lower_bound(matches_->begin(), matches_->end(), top_,
                                                       [](const TextMatch& m, std::uint64_t l) { return m.line < l; }) -
                                      matches_->begin());
    }

    for (std::uint64_t r = 0; r <= rows_drawn; ++r) {
        const std::uint64_t line = top_ + r;
        const float ry = kTextRowHeight * static_cast<float>(r);
        if (line >= ge.count || ry > ge.th) break;
        const std::string_view bytes = index_->line_bytes(line);
        QString num = QString::number(line + 1).rightJustified(static_cast<int>(digits), QLatin1Char(' '));
        p.setPen(pal.numbers);
        // Each setClipRect replaces the one before, so every row switches to the gutter clip and
        // back to the text clip.
        p.setClipRect(QRectF(0, 0, ge.g, ge.th));
        p.drawText(QRectF(10, ry, ge.g - 12, kTextRowHeight), Qt::AlignLeft | Qt::AlignVCenter, num);
        p.setClipRect(text_clip);
        const std::uint64_t n = cell_count(bytes);
        // Fills the half-open cell range from a to b on this row. Bands are drawn before the text
        // so that the glyphs stay on top.
        auto band = [&](std::uint64_t a, std::uint64_t b, const QColor& c) {
            if (b <= a) return;
            const float x0 = cell_x0 + kCellWidth * static_cast<float>(a);
            p.fillRect(QRectF(x0, ry, std::max(kCellWidth * static_cast<float>(b - a), kCellWidth), kTextRowHeight), c);
        };
        if (sel_s && sel_s->line <= line && line <= sel_e->line) {
            const std::uint64_t a = line == sel_s->line ? sel_s->cell : 0;
            // A line whose break is selected gets one cell beyond its end, so even an empty line
            // shows a band of one cell. The last line stops at its own length.
            const std::uint64_t b = line == sel_e->line ? std::min(sel_e->cell, n) : n + 1;
            band(a, b, pal.selection);
        }
        if (matches_) {
            while (mi < matches_->size() && (*matches_)[mi].line < line) ++mi;
            // mi stays on the line's first match while k walks through the others, so the list is
            // passed over once for the whole paint.
            for (std::size_t k = mi; k < matches_->size() && (*matches_)[k].line == line; ++k) {
                const auto& m = (*matches_)[k];
                const std::uint64_t a = cell_of_byte(bytes, m.start), b = cell_of_byte(bytes, m.end);
                // Matches are stored as byte offsets and converted to cells. An empty match still
                // gets one cell, so it can be seen.
                band(a, std::max(b, a + 1), current_ && *current_ == k ? pal.current : pal.match);
            }
        }
        const std::string shown = visible_cells(bytes, first_cell, cells);
        p.setPen(pal.text);
        p.drawText(
            QRectF(cell_x0 + kCellWidth * static_cast<float>(first_cell), ry, ge.tw + 2 * kCellWidth, kTextRowHeight),
            Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip,
            QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size())));
    }
    // The last row's clip is still active here and would hide both scrollbars, which lie outside
    // the text area.
    p.setClipping(false);
    p.setPen(Qt::NoPen);
    p.fillRect(QRectF(w - kTextStrip, 0, kTextStrip, ge.th), pal.track);
    if (auto thumb = scrollbar_thumb(0, ge.th, static_cast<float>(top_), static_cast<float>(ge.count),
                                     static_cast<float>(rows_drawn))) {
        p.setBrush(pal.thumb);
        p.drawRoundedRect(QRectF(w - kTextStrip + 2, thumb->position, 8, thumb->length), 3, 3);
    }
    if (ge.h_bar) {
        p.fillRect(QRectF(ge.text_left, ge.th, ge.tw, kTextStrip), pal.track);
        if (auto thumb = scrollbar_thumb(ge.text_left, ge.tw, h_offset_, ge.widest, ge.tw)) {
            p.setBrush(pal.thumb);
            p.drawRoundedRect(QRectF(thumb->position, ge.th + 2, thumb->length, 8), 3, 3);
        }
    }
}

}  // namespace zorvik::widget_ext
