// The viewer's text view: a text of any size drawn line by line from a sparse
// line index, with a line-number gutter, whole-line vertical and pixel-wise
// horizontal scrolling, mouse selection, copying, match highlights and a
// one-shot scroll target. Only the visible lines are decoded and drawn.
#pragma once

#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/widget_ext/text_layout.hpp"

namespace zorvik::widget_ext {

// A text position: a line and a cell of it.
struct TextPos {
    std::uint64_t line = 0;
    std::uint64_t cell = 0;
    auto operator<=>(const TextPos&) const = default;
};

class VirtualText : public QWidget {
public:
    using CopyHandler = std::function<void(std::string)>;
    using Matches = std::shared_ptr<const std::vector<TextMatch>>;

    explicit VirtualText(QWidget* parent = nullptr);

    // The text and its index; a new index starts the view again at line 0.
    void set_text(std::shared_ptr<LineIndex> index);
    void set_matches(Matches matches, std::optional<std::size_t> current);
    // Moves the view only when the target differs from the last one seen.
    void set_scroll_target(std::optional<std::uint64_t> line);
    void set_copy_handler(CopyHandler handler) { copy_ = std::move(handler); }
    void set_dark(bool dark);
    void set_text_font(const QFont& font);

    // The view's keys (arrows, pages, Home/End, Ctrl+C); true when used.
    bool handle_key(int key, Qt::KeyboardModifiers mods, const QString& text);

    std::uint64_t top_line() const { return top_; }
    float h_offset() const { return h_offset_; }
    std::optional<std::pair<TextPos, TextPos>> selection() const { return selection_; }
    std::uint64_t line_count() const;
    std::uint64_t page_rows() const;
    // The text that Ctrl+C hands to the copy handler.
    std::string copy_text() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void wheelEvent(QWheelEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    struct Geometry {
        float g, text_left, tw, th;
        bool h_bar;
        std::uint64_t count, page, max_top;
        float widest, max_h;
    };
    Geometry geometry() const;
    void apply_target();
    void set_top(std::int64_t top);
    void set_h(float h);
    void poll_index();

    std::shared_ptr<LineIndex> index_;
    Matches matches_;
    std::optional<std::size_t> current_;
    std::optional<std::uint64_t> last_target_;
    std::optional<std::uint64_t> pending_target_;
    CopyHandler copy_;
    bool dark_ = true;
    QFont font_;

    std::uint64_t top_ = 0;
    float h_offset_ = 0;
    std::optional<std::pair<TextPos, TextPos>> selection_;  // anchor, head
    std::optional<float> v_drag_, h_drag_;
    bool selecting_ = false;
    QTimer index_poll_;
};

}  // namespace zorvik::widget_ext
