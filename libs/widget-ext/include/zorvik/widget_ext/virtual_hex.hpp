// The viewer's hex view: bytes of any number as rows of 16 (offset, hex
// pairs, printable ASCII), drawing only the visible rows, with row scrolling,
// byte-range selection, copying, match highlights and a one-shot scroll
// target.
#pragma once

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

class VirtualHex : public QWidget {
public:
    using CopyHandler = std::function<void(std::string)>;
    using Matches = std::shared_ptr<const std::vector<ByteMatch>>;

    explicit VirtualHex(QWidget* parent = nullptr);

    // The bytes (borrowed; the owner keeps them alive while shown); `owner`
    // identifies the content, a new one starts the view again at row 0.
    void set_bytes(std::string_view bytes, const void* owner);
    void set_matches(Matches matches, std::optional<std::size_t> current);
    void set_scroll_target(std::optional<std::uint64_t> offset);
    void set_copy_handler(CopyHandler handler) { copy_ = std::move(handler); }
    void set_dark(bool dark);
    void set_text_font(const QFont& font);

    bool handle_key(int key, Qt::KeyboardModifiers mods, const QString& text);

    std::uint64_t top_row() const { return top_; }
    std::uint64_t total_rows() const { return (bytes_.size() + 15) / 16; }
    std::uint64_t page_rows() const;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> selection() const { return selection_; }
    const HexLayout& layout() const { return layout_; }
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
    std::uint64_t max_top() const;
    void set_top(std::int64_t top);
    void apply_target();

    std::string_view bytes_;
    const void* owner_ = nullptr;
    HexLayout layout_;
    Matches matches_;
    std::optional<std::size_t> current_;
    std::optional<std::uint64_t> last_target_, pending_target_;
    CopyHandler copy_;
    bool dark_ = true;
    QFont font_;
    std::uint64_t top_ = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> selection_;
    std::optional<float> drag_;
    bool selecting_ = false;
};

}  // namespace zorvik::widget_ext
