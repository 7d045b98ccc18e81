// Filling a tall, narrow rectangle (a border side, a scroll strip) with a
// translucent colour on the painting thread. The raster engine hands a fill
// of 96 or more scanlines that it has to blend to its thread pool, which
// starts its threads at the first such fill and then waits for them: for a
// strip a few pixels wide that costs far more than the blending itself.
#pragma once

#include <QColor>
#include <QPainter>
#include <QRect>

namespace zorvik::widget_ext {

// Scanlines the raster engine blends on the calling thread in one fill.
inline constexpr int kSerialFillRows = 64;

// Fills `rect` with `colour` exactly as QPainter::fillRect does, in bands of
// at most kSerialFillRows scanlines.
void fill_rect_serially(QPainter& p, const QRect& rect, const QColor& colour);

}  // namespace zorvik::widget_ext
