/*
 * Draws bytes as a scrollable hex dump and handles selection, search highlights, copying and its
 * own scrollbar. The position is top_, a row of 16 bytes; painting formats only the rows in view,
 * and hit testing uses the same layout_ to turn a pointer position into a byte index. Keys and the
 * wheel move through set_top, which clamps and repaints only on change, while strip presses and
 * drags compute top_ from the thumb. A scroll target that arrives before the widget has a height
 * waits in pending_target_ until a resize.
 */
#include "zorvik/widget_ext/virtual_hex.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "zorvik/widget_ext/scrollbar.hpp"

namespace zorvik::widget_ext {

namespace {

QColor rgba(double r, double g, double b, double a) { return QColor::fromRgbF(r, g, b, a); }

// The palettes below are filled by position, so the order of these members must match both lists.
struct HexPalette {
    QColor background, text, offset, selection, current, match, track, thumb;
};

HexPalette hex_palette(bool dark) {
    if (dark)
        return {rgba(0.08, 0.08, 0.12, 1),  rgba(0.85, 0.85, 0.9, 1), rgba(0.5, 0.55, 0.65, 1),
                rgba(0.3, 0.55, 0.95, 0.4), rgba(1, 0.5, 0.1, 0.55),  rgba(0.95, 0.85, 0.2, 0.35),
                rgba(0.13, 0.13, 0.18, 1),  rgba(0.4, 0.42, 0.55, 1)};
    return {rgba(0.98, 0.98, 0.98, 1), rgba(0.12, 0.12, 0.16, 1), rgba(0.4, 0.42, 0.5, 1),
            rgba(0.2, 0.5, 0.95, 0.3), rgba(1, 0.5, 0.1, 0.55),   rgba(0.95, 0.85, 0.2, 0.35),
            rgba(0.88, 0.88, 0.92, 1), rgba(0.6, 0.62, 0.7, 1)};
}

}  // namespace

VirtualHex::VirtualHex(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::CrossCursor);
    font_.setPixelSize(12);
}

// The same owner, address and size count as the same data, which keeps scroll position and
// selection when a caller passes it again. Contents are not compared, so bytes edited in place do
// not reset the view.
void VirtualHex::set_bytes(std::string_view bytes, const void* owner) {
    if (owner == owner_ && bytes.size() == bytes_.size() && bytes.data() == bytes_.data()) return;
    bytes_ = bytes;
    owner_ = owner;
    // The number of offset digits depends on the length, and every column position follows from
    // it.
    layout_ = HexLayout::for_length(bytes.size());
    top_ = 0;
    selection_.reset();
    drag_.reset();
    selecting_ = false;
    update();
}

void VirtualHex::set_matches(Matches matches, std::optional<std::size_t> current) {
    if (matches == matches_ && current == current_) return;
    matches_ = std::move(matches);
    current_ = current;
    update();
}

// Repeating a target does nothing, so the user can scroll away without being pulled back. Passing
// nullopt in between makes the same offset count as new.
void VirtualHex::set_scroll_target(std::optional<std::uint64_t> offset) {
    if (offset == last_target_) return;
    last_target_ = offset;
    pending_target_ = offset;
    apply_target();
}

void VirtualHex::apply_target() {
    // Without a height there is no page to centre in, so the target stays pending.
    if (!pending_target_ || height() <= 0) return;
    // Byte 4096 is in row 256; with 20 rows in view the top becomes row 246, if enough rows
    // follow.
    top_ = centred_top(*pending_target_ / 16, total_rows(), page_rows());
    pending_target_.reset();
    update();
}

void VirtualHex::resizeEvent(QResizeEvent*) {
    if (pending_target_) apply_target();
}

void VirtualHex::set_dark(bool dark) {
    if (dark_ == dark) return;
    dark_ = dark;
    update();
}

void VirtualHex::set_text_font(const QFont& font) {
    font_ = font;
    // The column grid is fixed by kCellWidth and does not follow the font, so the size of the
    // given font is overridden.
    font_.setPixelSize(12);
    update();
}

std::uint64_t VirtualHex::page_rows() const {
    return rows_in_view(static_cast<float>(height()));
}

std::uint64_t VirtualHex::max_top() const {
    const std::uint64_t total = total_rows(), page = page_rows();
    // Compared before subtracting, because the unsigned difference would wrap when everything
    // fits.
    return total > page ? total - page : 0;
}

// Takes a signed row so that callers can subtract a step near the start; negative results become
// 0.
void VirtualHex::set_top(std::int64_t top) {
    const std::uint64_t t = top < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(top), max_top());
    if (t != top_) {
        top_ = t;
        update();
    }
}

// With a selection, returns its bytes as hex pairs, each followed by a space. Without one, returns
// the rows in view as full dump lines.
std::string VirtualHex::copy_text() const {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    const std::uint64_t len = bytes_.size();
    if (selection_) {
        const std::uint64_t lo = std::min(selection_->first, selection_->second);
        // Both ends of a selection are inclusive and may be in either order: 7 and 5 copy bytes 5,
        // 6 and 7. The bound by len keeps an empty input from being read.
        const std::uint64_t hi = std::min(len, std::max(selection_->first, selection_->second) + 1);
        for (std::uint64_t i = lo; i < hi; ++i) {
            const auto b = static_cast<unsigned char>(bytes_[i]);
            out += kDigits[b >> 4];
            out += kDigits[b & 15];
            out += ' ';
        }
        return out;
    }
    const std::uint64_t end = std::min(total_rows(), top_ + page_rows());
    for (std::uint64_t r = top_; r < end; ++r) {
        const std::uint64_t d = r * 16;
        if (d >= len) break;
        out += hex_row_text(layout_, d, bytes_.substr(d, std::min<std::uint64_t>(16, len - d)));
        out += '\n';
    }
    return out;
}

// Returns whether the key was used; keyPressEvent hands the rest to QWidget.
bool VirtualHex::handle_key(int key, Qt::KeyboardModifiers mods, const QString& text) {
    const auto top = static_cast<std::int64_t>(top_);
    const auto page = static_cast<std::int64_t>(page_rows());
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
            set_top(static_cast<std::int64_t>(max_top()));
            return true;
        default:
            break;
    }
    if (text == QStringLiteral("c") && (mods & (Qt::ControlModifier | Qt::MetaModifier))) {
        // The shortcut counts as used even when no copy callback is set.
        if (copy_) copy_(copy_text());
        return true;
    }
    return false;
}

void VirtualHex::keyPressEvent(QKeyEvent* e) {
    QString text = e->text();
    // With Control held, the event text is usually a control character rather than the letter, so
    // the plain "c" that handle_key compares against is supplied here. Shift is left out of this
    // mapping.
    if ((e->modifiers() & Qt::ControlModifier) && e->key() == Qt::Key_C && !(e->modifiers() & Qt::ShiftModifier))
        text = QStringLiteral("c");
    if (!handle_key(e->key(), e->modifiers(), text)) QWidget::keyPressEvent(e);
}

// A left press on the right-hand strip starts a thumb drag, and elsewhere it starts a selection.
void VirtualHex::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
    setFocus(Qt::MouseFocusReason);
    const float px = static_cast<float>(e->position().x()), py = static_cast<float>(e->position().y());
    const float w = static_cast<float>(width()), h = static_cast<float>(height());
    const std::uint64_t page = page_rows();
    if (px >= w - kTextStrip && px < w) {
        auto thumb = scrollbar_thumb(0, h, static_cast<float>(top_), static_cast<float>(total_rows()),
                                     static_cast<float>(page > 0 ? page - 1 : 0));
        if (!thumb) return e->ignore();
        if (py >= thumb->position && py < thumb->position + thumb->length) {
            // Holds the distance from the top of the thumb to the pointer, so the thumb does not
            // jump when the drag begins.
            drag_ = py - thumb->position;
        } else {
            // A press beside the thumb centres it on the pointer and goes on as a drag from its
            // middle. With height 400 and a thumb of 40, a press at 200 puts the thumb at 180 of
            // 360 free pixels, half of max_top.
            const float grab = thumb->length / 2;
            const float free = std::max(h - thumb->length, 0.0f);
            const float pos = std::clamp(py - grab, 0.0f, free);
            const std::uint64_t mt = max_top();
            top_ = free > 0 ? std::min(mt, saturating_floor(pos / free * static_cast<float>(mt))) : 0;
            drag_ = grab;
            update();
        }
        return;
    }
    if (auto i = hex_hit_test(layout_, top_, bytes_.size(), 0, 0, px, py)) {
        // Both ends start on the pressed byte, so a click without movement selects one byte.
        selection_ = std::make_pair(*i, *i);
        selecting_ = true;
    } else {
        // The hit test finds no byte left of the hex column, so a press on the offsets clears the
        // selection.
        selection_.reset();
        e->ignore();
    }
    update();
}

void VirtualHex::mouseMoveEvent(QMouseEvent* e) {
    const float px = static_cast<float>(e->position().x()), py = static_cast<float>(e->position().y());
    const float h = static_cast<float>(height());
    // A drag and a selection start in separate branches of the press, and the drag is served
    // first.
    if (drag_) {
        const float ratio =
            std::clamp(static_cast<float>(page_rows()) / static_cast<float>(std::max<std::uint64_t>(total_rows(), 1)),
                       0.05f, 1.0f);
        const float length = std::max(ratio * h, 24.0f);
        const float free = std::max(h - length, 0.0f);
        const float pos = std::clamp(py - *drag_, 0.0f, free);
        const std::uint64_t mt = max_top();
        // The fraction of free travel is applied to max_top, so the bottom of the track reaches
        // the last page. No travel means row 0, which also avoids a division by zero.
        const std::uint64_t t = free > 0 ? std::min(mt, saturating_floor(pos / free * static_cast<float>(mt))) : 0;
        if (t != top_) {
            top_ = t;
            update();
        }
    } else if (selecting_ && selection_) {
        // The first end stays as the anchor while the second follows the pointer, and only a
        // change of byte repaints.
        if (auto i = hex_hit_test(layout_, top_, bytes_.size(), 0, 0, px, py); i && *i != selection_->second) {
            selection_->second = *i;
            update();
        }
    }
}

void VirtualHex::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(e);
    if (drag_)
        drag_.reset();
    else if (selecting_)
        selecting_ = false;
}

void VirtualHex::wheelEvent(QWheelEvent* e) {
    if (!e->pixelDelta().isNull()) {
        const auto n = static_cast<std::int64_t>(std::trunc(static_cast<float>(e->pixelDelta().y()) / kTextRowHeight));
        // A movement of less than one row is left to the parent widget.
        if (n == 0) return e->ignore();
        set_top(static_cast<std::int64_t>(top_) - n);
        return e->accept();
    }
    const float y = static_cast<float>(e->angleDelta().y()) / 120.0f;
    // One notch is 120 units and moves three rows; a positive delta scrolls towards the start.
    set_top(static_cast<std::int64_t>(top_) - 3 * static_cast<std::int64_t>(std::trunc(y)));
    e->accept();
}

// Within each row the fills come first and the text last, so highlights stay behind the
// characters.
void VirtualHex::paintEvent(QPaintEvent*) {
    const float w = static_cast<float>(width()), h = static_cast<float>(height());
    if (w < 1 || h < 1) return;
    const auto pal = hex_palette(dark_);
    QPainter p(this);
    p.setFont(font_);
    p.fillRect(rect(), pal.background);
    const std::uint64_t len = bytes_.size();
    const std::uint64_t total = total_rows();
    const auto rows_drawn = static_cast<std::uint64_t>(std::ceil(h / kTextRowHeight));
    const float hex_x = kCellWidth * static_cast<float>(layout_.hex_cell(0));
    auto hex_left = [&](std::uint64_t j) {
        return kCellWidth * static_cast<float>(layout_.hex_cell(static_cast<unsigned>(j)));
    };
    auto ascii_left = [&](std::uint64_t j) {
        return kCellWidth * static_cast<float>(layout_.ascii_cell(static_cast<unsigned>(j)));
    };

    std::size_t mi = 0;
    if (matches_) {
        const std::uint64_t first = top_ * 16;
        // Finds the first match that ends after the top byte, so matches above the view are
        // skipped at once. This needs the matches in ascending order of their ends.
        mi = static_cast<std::size_t>(std::lower_bound(matches_->begin(), matches_->end(), first,
                                                       [](const ByteMatch& m, std::uint64_t o) { return m.end <= o; }) -
                                      matches_->begin());
    }
    // Goes one row beyond the rounded-up count; the check below stops at the end of the data or
    // the view.
    for (std::uint64_t r = 0; r <= rows_drawn; ++r) {
        const float ry = kTextRowHeight * static_cast<float>(r);
        if (top_ + r >= total || ry > h) break;
        const std::uint64_t d = (top_ + r) * 16, e = std::min<std::uint64_t>(len, d + 16);
        if (selection_) {
            const std::uint64_t lo = std::min(selection_->first, selection_->second);
            const std::uint64_t hi = std::max(selection_->first, selection_->second) + 1;
            if (lo < e && hi > d) {
                // Turns the selection into columns of this row, with k exclusive. Bytes 5 to 20 in
                // the row starting at 16 give j = 0, k = 5 and last = 4.
                const std::uint64_t j = lo > d ? lo - d : 0, k = std::min(e, hi) - d, last = k - 1;
                const float x0 = hex_left(j), x1 = hex_left(last) + 14.4f;
                p.fillRect(QRectF(x0, ry, std::max(x1 - x0, kCellWidth), kTextRowHeight), pal.selection);
                p.fillRect(QRectF(ascii_left(j), ry,
                                  std::max(kCellWidth * static_cast<float>(k - j), kCellWidth), kTextRowHeight),
                           pal.selection);
            }
        }
        if (matches_) {
            // Each row starts again at mi, because a match may span several rows. Stopping at the
            // first start beyond the row needs the starts in ascending order.
            for (std::size_t k = mi; k < matches_->size() && (*matches_)[k].start < e; ++k) {
                const auto& m = (*matches_)[k];
                if (m.end <= d) continue;
                const std::uint64_t a = m.start > d ? m.start - d : 0, b = std::min(e, m.end) - d;
                const float x0 = hex_left(a), x1 = hex_left(b);
                // current_ is an index into the whole match list, so k can be compared with it
                // directly.
                p.fillRect(QRectF(x0, ry, std::max(x1 - x0, kCellWidth), kTextRowHeight),
                           current_ && *current_ == k ? pal.current : pal.match);
            }
        }
        const std::string row = hex_row_text(layout_, d, bytes_.substr(d, e - d));
        p.setPen(pal.text);
        p.drawText(QRectF(0, ry, w, kTextRowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   QString::fromLatin1(row.data(), static_cast<qsizetype>(row.size())));
        const std::string off = hex_offset_text(layout_, d);
        p.setPen(pal.offset);
        // The row text already contains the offset in the main colour. It is covered with
        // background here and drawn again in its own colour, so this must follow the row text.
        p.fillRect(QRectF(0, ry, hex_x - 2 * kCellWidth, kTextRowHeight), pal.background);
        p.drawText(QRectF(0, ry, hex_x, kTextRowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   QString::fromLatin1(off.data(), static_cast<qsizetype>(off.size())));
    }
    p.setPen(Qt::NoPen);
    p.fillRect(QRectF(w - kTextStrip, 0, kTextStrip, h), pal.track);
    if (auto thumb = scrollbar_thumb(0, h, static_cast<float>(top_), static_cast<float>(total),
                                     static_cast<float>(rows_drawn))) {
        p.setBrush(pal.thumb);
        p.drawRoundedRect(QRectF(w - kTextStrip + 2, thumb->position, 8, thumb->length), 3, 3);
    }
}

}  // namespace zorvik::widget_ext
