/*
 * Fills a rectangle as a stack of full-width bands, each at most kSerialFillRows high, with the
 * last cut to fit.
 */
#include "zorvik/widget_ext/fill.hpp"

#include <algorithm>

namespace zorvik::widget_ext {

void fill_rect_serially(QPainter& p, const QRect& rect, const QColor& colour) {
    for (int top = rect.top(); top <= rect.bottom(); top += kSerialFillRows)
        p.fillRect(QRect(rect.left(), top, rect.width(), std::min(kSerialFillRows, rect.bottom() + 1 - top)), colour);
}

}  // namespace zorvik::widget_ext
