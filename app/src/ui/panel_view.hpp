// One file panel of the main window: home and trash buttons, the side's tab
// bar, the path bar with its suggestions, the column header, the listing in
// the virtual row list and the status line. The widgets persist; sync()
// brings them in line with the App state and every input becomes a Message.
#pragma once

#include <QFrame>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "ui/theme.hpp"

class QLabel;
class QPainter;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTabBar;

namespace zorvik::widget_ext {
class VirtualRowList;
struct Cell;
}

namespace zorvik::ui {

using Send = std::function<void(app::Message)>;

class DriveBar;

// Lower-cased extension to the glyph (UTF-8) of the packer that opens it.
using ArchiveGlyphs = std::map<std::string, std::string, std::less<>>;

// The glyph map of the enabled packer plugins, in manifest order: the first
// manifest to name an extension keeps it; "tar.gz" also registers "gz".
ArchiveGlyphs archive_glyphs(const std::vector<plugin_host::PluginManifest>& manifests,
                             const std::vector<std::string>& disabled);

// The text of a tab's path bar.
std::string path_bar_text(const app::Tab& tab);

// The status line under a listing.
std::string status_text(const app::Tab& tab, bool binary_units, std::uint8_t decimals);

// Whether a path lies in a trash folder.
bool is_in_trash(std::string_view path);

// The texts of one shown row: name (already fitted to `name_width`),
// extension, size, date, attributes; and whether its entry is marked.
struct RowTexts {
    std::array<std::string, 5> cells;
    std::size_t cell_count = 5;
    bool marked = false;
};
RowTexts list_row(const app::Tab& tab, std::size_t row, float name_width, const ArchiveGlyphs& glyphs,
                  bool binary_units, std::uint8_t decimals);

// The header label of a sortable column: the key's label plus " ▲" or " ▼"
// on the tab's sort column.
std::string header_label(const app::Tab& tab, app::SortKey key);

// Draws a panel's border inside `rect`: `width` px of `colour` with corners
// rounded at 2 px, each corner as two antialiased arcs over the straight
// edges (blended twice where they overlap, as a translucent colour shows).
void draw_panel_border(QPainter& p, const QRect& rect, const QColor& colour, int width);

class PanelView : public QFrame {
public:
    PanelView(app::PanelSide side, Send send, QWidget* parent = nullptr);

    void sync(const app::App& app, const WindowTheme& theme);

    widget_ext::VirtualRowList* row_list() const { return list_; }
    QLineEdit* path_bar() const { return path_; }
    QTabBar* tab_bar() const { return tabs_; }
    QLabel* status_label() const { return status_; }
    QLabel* note_label() const { return note_; }
    QPushButton* trash_button() const { return trash_; }
    DriveBar* drive_bar() const { return drive_bar_; }
    QPushButton* header_button(app::SortKey key) const { return headers_[static_cast<int>(key)]; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void panel(app::PanelAction action);
    // The path bar's suggestions, made when there are suggestions first.
    QListWidget* completion_list();
    std::vector<widget_ext::Cell> build_row(std::uint64_t row, const QColor& text, const QColor& marked) const;

    app::PanelSide side_;
    Send send_;
    const app::Tab* tab_ = nullptr;
    bool binary_units_ = true;
    std::uint8_t decimals_ = 1;
    ArchiveGlyphs glyphs_;
    const std::vector<plugin_host::PluginManifest>* glyph_source_ = nullptr;
    std::size_t glyph_source_count_ = ~std::size_t{0};
    std::vector<std::string> glyph_disabled_;
    std::uint64_t tab_revision_ = ~std::uint64_t{0};
    // The panel's border: 2 px in the accent colour on the active panel,
    // 1 px half-transparent grey on the other.
    QColor border_colour_;
    int border_width_ = 0;
    std::string home_dir_;
    // The status line is summed over the shown entries only when they or
    // their marks changed, so that a cursor move costs the same in any folder.
    struct StatusKey {
        std::uint64_t tab_id = 0, generation = 0;
        const void* entries = nullptr;
        std::size_t entry_count = 0, shown = 0;
        std::set<std::string> marked;
        bool hidden = false;
        std::optional<std::string> filter;
        std::string find;
        bool binary = false;
        std::uint8_t decimals = 0;
        bool attributes_pending = false;
        bool operator==(const StatusKey&) const = default;
    };
    std::optional<StatusKey> status_key_;
    // What the row list shows; it is repainted only when this changes.
    struct ListKey {
        std::uint64_t tab_id = 0, generation = 0;
        const void* entries = nullptr;
        std::size_t entry_count = 0;
        const void* visible = nullptr;
        std::size_t visible_count = 0, rows = 0, cursor = 0, marks = 0, dir_sizes = 0;
        app::SortKey sort_key = app::SortKey::Name;
        bool ascending = true, binary = false;
        std::uint8_t decimals = 0;
        std::size_t glyphs = 0;
        unsigned accent = 0, text = 0;
        bool dark = false;
        bool attributes_pending = false;
        bool operator==(const ListKey&) const = default;
    };
    std::optional<ListKey> list_key_;
    std::optional<std::set<std::string>> list_marks_;

    QPushButton* home_ = nullptr;
    QPushButton* trash_ = nullptr;
    DriveBar* drive_bar_ = nullptr;
    QTabBar* tabs_ = nullptr;
    QLineEdit* path_ = nullptr;
    QListWidget* completion_ = nullptr;
    std::array<QPushButton*, 4> headers_{};
    QLabel* attrs_header_ = nullptr;
    widget_ext::VirtualRowList* list_ = nullptr;
    QLabel* note_ = nullptr;
    QLabel* status_ = nullptr;
};

}  // namespace zorvik::ui
