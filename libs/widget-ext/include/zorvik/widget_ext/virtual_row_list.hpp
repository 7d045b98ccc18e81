// The program's own list widget: equally high rows of which only those in
// view are built and drawn, with its own scroll-bar strip, click, double-click
// and right-click reporting, wheel scrolling and an externally driven scroll
// position. Rows are built on demand by a callback, so a list of any length
// costs the same per frame.
#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QHash>
#include <QPointF>
#include <QString>
#include <QTextLayout>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "zorvik/widget_ext/row_geometry.hpp"

namespace zorvik::widget_ext {

struct Cell {
    enum class Width : std::uint8_t { Fixed, Portion };
    enum class Colour : std::uint8_t { Text, Marked, Own };

    QString text;
    Width width_kind = Width::Portion;
    float fixed = 0;          // pixels, for Fixed
    unsigned portion = 1;     // share of what the fixed cells leave, for Portion
    Colour colour_kind = Colour::Text;
    QColor colour;            // for Own
    std::optional<QFont> font;
    bool centred = false;
    bool has_content = true;
    bool elide = true;        // false: a text wider than its cell is cut at the edge

    static Cell fixed_cell(QString text, float width) {
        Cell c;
        c.text = std::move(text);
        c.width_kind = Width::Fixed;
        c.fixed = width;
        return c;
    }
    static Cell portion_cell(QString text, unsigned portion) {
        Cell c;
        c.text = std::move(text);
        c.portion = portion;
        return c;
    }
};

struct RowStatus {
    bool selected = false;
    bool striped = false;
};

struct RowStyle {
    std::optional<QColor> background;
    QColor text;
    QColor marked;
};

// The orange of marked entries in the default style.
QColor default_marked_colour();
// The default look of a row for a dark or light theme.
RowStyle default_row_style(bool dark, RowStatus status);

class VirtualRowList : public QWidget {
public:
    using RowBuilder = std::function<std::vector<Cell>(std::uint64_t row, const QColor& text, const QColor& marked)>;
    using StyleFn = std::function<RowStyle(bool dark, RowStatus status)>;

    static constexpr float kStripWidth = 12.0f;
    static constexpr float kWheelLine = 60.0f;

    explicit VirtualRowList(QWidget* parent = nullptr);

    // Properties, set on every view build.
    void set_cursor(std::optional<std::uint64_t> cursor);
    void set_scroll_request(ScrollRequest request, std::uint64_t id);
    void set_row_count(std::uint64_t count);
    void set_row_builder(RowBuilder builder);
    void set_row_style(StyleFn style);
    void set_row_height(float h);
    void set_text_size(float size);
    void set_inset(float inset);
    void set_striped(bool striped);
    void set_list_font(const QFont& font);
    // Cells are laid out over at least this width; what lies past the right
    // edge is not drawn.
    void set_min_cells_width(float width);

    std::function<void(std::uint64_t)> on_click;
    std::function<void(std::uint64_t, QPointF)> on_double_click;
    std::function<void(std::uint64_t)> on_right_click;
    std::function<void(float offset, float viewport_height)> on_scroll;

    float offset() const { return offset_; }
    std::uint64_t row_count() const { return row_count_; }
    float row_height() const { return row_height_; }
    // The thumb on the strip as drawn now, in widget coordinates.
    std::optional<QRectF> thumb_rect() const;
    // Rows the last paint asked the builder for (for tests and benchmarks).
    std::uint64_t rows_built_last_paint() const { return rows_built_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void wheelEvent(QWheelEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void changeEvent(QEvent*) override;

private:
    // A cell's text shaped once, as the painter's own text drawing lays out
    // one line of it, and drawn again from here on later rows and frames.
    struct Shaped {
        std::shared_ptr<QTextLayout> layout;
        qreal height = 0;
        qreal advance = 0;
    };
    struct ShapedFont {
        QFont font;
        qreal pixel_ratio = 1;
        QHash<QString, Shaped> texts;
    };
    // Draws one line of `text` in `cell` in the painter's font and pen,
    // vertically centred and left-aligned or centred, pixel for pixel as
    // QPainter::drawText(cell, flags, text) does.
    void draw_cell_text(QPainter& p, const QRectF& cell, bool centred, const QString& text);
    const Shaped& shaped(const QPainter& p, const QString& text);
    float content_height() const { return static_cast<float>(row_count_) * row_height_; }
    float view_height() const { return static_cast<float>(height()); }
    float max_offset() const;
    bool has_strip() const { return content_height() > view_height(); }
    bool on_strip(QPointF p) const;
    void layout_pass();
    void set_offset_from_event(float value);
    void report_if_changed();
    bool dark_theme() const;

    // Properties
    std::optional<std::uint64_t> cursor_;
    ScrollRequest request_;
    std::uint64_t request_id_ = 0;
    std::uint64_t row_count_ = 0;
    RowBuilder builder_;
    StyleFn style_;
    float row_height_ = 20;
    float text_size_ = 13;
    float inset_ = 0;
    float min_cells_width_ = 0;
    bool striped_ = false;
    QFont font_;

    // State kept between frames
    bool dragging_ = false;
    float grab_ = 0;
    struct Click {
        qint64 time_ms;
        QPointF pos;
    };
    std::optional<Click> last_click_;
    QElapsedTimer clock_;
    std::uint64_t applied_request_id_ = 0;
    std::optional<std::pair<float, float>> reported_;
    float offset_ = 0;
    std::uint64_t rows_built_ = 0;
    std::vector<ShapedFont> shaped_;
    std::size_t shaped_count_ = 0;
};

}  // namespace zorvik::widget_ext
