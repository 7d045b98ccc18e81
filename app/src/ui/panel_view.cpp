/*
 * Shows one tab of the App's state in a panel's widgets and turns clicks and typing there into
 * messages. The handlers leave the state alone: they send an action with the panel's side, and a
 * later sync shows the outcome. sync compares most of its input with what was shown last, so a
 * pass without changes costs little. The list holds no row texts; it calls build_row, which reads
 * the tab remembered by the last sync, so sync has to follow a change of tab before rows are built
 * again. The free functions produce texts and path answers from their arguments, without touching
 * the widgets.
 */
#include "ui/panel_view.hpp"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabBar>
#include <QVBoxLayout>

#include <algorithm>

#include <fmt/format.h>

#include "app/listing.hpp"
#include "app/text.hpp"
#include "i18n/i18n.hpp"
#include "ui/display_text.hpp"
#include "ui/drive_bar.hpp"
#include "ui/fonts.hpp"
#include "ui/padded_button.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/widget_ext/fill.hpp"
#include "zorvik/widget_ext/virtual_row_list.hpp"

namespace zorvik::ui {

using app::SortKey;

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
QString lossy(std::string_view bytes) { return qs(base::display_lossy(bytes)); }

// Compares whole path components: "/home/ann" matches "/home/ann" and "/home/ann/docs" but not
// "/home/anna". An empty prefix matches nothing, so an unknown home folder does not match each
// path.
bool starts_with_components(std::string_view path, std::string_view prefix) {
    if (prefix.empty()) return false;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
    // The root needs its own case: the test at the end looks for a slash after the prefix, and in
    // "/usr" the character after "/" is "u".
    if (prefix == "/") return !path.empty() && path.front() == '/';
    if (path.substr(0, prefix.size()) != prefix) return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// Each channel of `a` moved `t` of the way toward `b`.
QColor mix(const QColor& a, const QColor& b, float t) {
    auto ch = [&](float x, float y) { return x + (y - x) * t; };
    // The result is opaque, whatever the alpha of the two colours.
    return QColor::fromRgbF(ch(a.redF(), b.redF()), ch(a.greenF(), b.greenF()), ch(a.blueF(), b.blueF()), 1.0f);
}

const QColor& orange() {
    static const QColor c = QColor::fromRgbF(0.92f, 0.55f, 0.2f, 1.0f);
    return c;
}

// The text family comes first and the icon family second, so that one font serves both the names
// and the folder and file glyphs in the same cell.
QFont list_font() {
    QFont f(text_family());
    f.setFamilies({text_family(), icon_family()});
    return f;
}

const char* header_key(SortKey k) {
    switch (k) {
        case SortKey::Name: return "panel-col-name";
        case SortKey::Ext: return "panel-col-ext";
        case SortKey::Size: return "panel-col-size";
        case SortKey::DateTime: return "panel-col-date";
    }
    return "panel-col-name";
}

QPushButton* glyph_button(char32_t code_point, const char* tooltip_key) {
    auto* b = new PaddedButton(icon_text(code_point), 2, 4);
    QFont f(icon_family());
    f.setPixelSize(11);
    b->setFont(f);
    // Checkable so that sync can show the button pressed while the tab is at its place. A click
    // flips the state as well, and the next sync sets it again from the location.
    b->setCheckable(true);
    b->setFocusPolicy(Qt::NoFocus);
    if (tooltip_key) b->setToolTip(qs(i18n::tr(tooltip_key)));
    return b;
}

// The column header: the four sort buttons and the attributes label placed
// at the listing's column widths. It asks for no width of its own, so a
// narrow panel cuts the header at its right edge exactly as it cuts the rows.
class ColumnHeader : public QWidget {
public:
    ColumnHeader() { setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed); }
    void add(QWidget* w) {
        w->setParent(this);
        parts_.push_back(w);
        // A widget that was not laid out yet already has a default height, so the first part sets
        // the height alone and later parts can only raise it: hints of 20, 18 and 22 give 20, 20
        // and 22.
        setFixedHeight(std::max(height() > 0 && parts_.size() > 1 ? height() : 0, w->sizeHint().height()));
    }
    QSize sizeHint() const override { return {0, height()}; }
    QSize minimumSizeHint() const override { return {0, height()}; }

protected:
    void resizeEvent(QResizeEvent*) override {
        // The scroll strip's width is taken off before the name column is worked out, just as
        // build_row does; the two must agree or the headers drift away from the cells.
        const float name = app::name_column_width(static_cast<float>(width()) - widget_ext::VirtualRowList::kStripWidth);
        const float widths[5] = {name, app::kExtWidth, app::kSizeWidth, app::kDateWidth, app::kAttrsWidth};
        float x = 0;
        // Parts take their widths in the order they were added, so the constructor has to add them
        // as name, extension, size, date and attributes.
        for (std::size_t i = 0; i < parts_.size() && i < 5; ++i) {
            // x keeps its fraction from column to column and is cut to whole pixels just for
            // placing, so the lost fractions do not add up.
            parts_[i]->setGeometry(static_cast<int>(x), 0, static_cast<int>(widths[i]), height());
            x += widths[i];
        }
    }

private:
    std::vector<QWidget*> parts_;
};

}  // namespace

std::string path_bar_text(const app::Tab& tab) { return tab.bar_text(); }

// Draws the frame inside `rect` with corners of radius 2. The straight sides stop 2 px short of
// each corner, and two arcs of 45 degrees, one belonging to each adjoining side, close the gap.
void draw_panel_border(QPainter& p, const QRect& rect, const QColor& colour, int width) {
    constexpr qreal r = 2;
    const qreal w = width, x = rect.x(), y = rect.y(), right = x + rect.width(), bottom = y + rect.height();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour, w);
    pen.setCapStyle(Qt::SquareCap);
    p.setBrush(Qt::NoBrush);
    // One eighth of a circle in the r-by-r corner box at (cx, cy).
    auto arc = [&](qreal cx, qreal cy, int from, int span) {
        p.setPen(pen);
        // Qt counts angles in sixteenths of a degree. The box is moved in by half the pen, so that
        // the stroke's outer edge lies on the corner's circle: a width of 1 gives a 3 by 3 box
        // moved by 0.5, a width of 2 a 2 by 2 box moved by 1. A width of 4 or more would leave no
        // box.
        p.drawArc(QRectF(cx + w / 2, cy + w / 2, 2 * r - w, 2 * r - w), from * 16, span * 16);
    };
    const qreal cr = right - 2 * r, cb = bottom - 2 * r;
    // The sides are whole pixels: the two tall ones are blended on this
    // thread (a translucent colour of the inactive panel).
    const int iw = width, ir = static_cast<int>(r);
    p.fillRect(QRectF(x + r, bottom - w, rect.width() - 2 * r, w), colour);
    arc(x, cb, 225, 45);
    arc(cr, cb, 315, -45);
    // QRect::right() is the last column inside the rectangle, hence the + 1: for x = 0, width 100
    // and a 2 px border the side starts at 99 + 1 - 2 = 98.
    widget_ext::fill_rect_serially(p, QRect(rect.right() + 1 - iw, rect.y() + ir, iw, rect.height() - 2 * ir), colour);
    arc(cr, y, 45, -45);
    arc(cr, cb, 315, 45);
    widget_ext::fill_rect_serially(p, QRect(rect.x(), rect.y() + ir, iw, rect.height() - 2 * ir), colour);
    arc(x, y, 135, 45);
    arc(x, cb, 225, -45);
    p.fillRect(QRectF(x + r, y, rect.width() - 2 * r, w), colour);
    arc(x, y, 135, -45);
    arc(cr, y, 45, 45);
    p.restore();
}

// Counts the visible entries, so a marked entry hidden by the filter adds nothing. Two files of
// 100 and 200 bytes and a folder, with the larger file marked, give 1 marked of 3 and 200 of 300
// bytes.
std::string status_text(const app::Tab& tab, bool binary_units, std::uint8_t decimals) {
    std::uint64_t shown = 0, marked = 0, all_bytes = 0, marked_bytes = 0;
    for (std::size_t idx : tab.visible) {
        const app::EntryView e = tab.entries[idx];
        ++shown;
        // A folder counts as an item but adds no bytes, even when its size has been worked out for
        // the list.
        const std::uint64_t size = e.is_dir ? 0 : e.size;
        all_bytes += size;
        // The test for an empty set comes first, as the lookup builds a string for each entry.
        if (!tab.marked.empty() && tab.marked.count(std::string(e.name))) {
            ++marked;
            marked_bytes += size;
        }
    }
    std::vector<std::string> parts;
    const std::string count = std::to_string(shown);
    if (tab.attributes_pending) {
        // The byte figures come with the attributes.
        parts.push_back(marked > 0 ? i18n::tr_args("status-marked", {{"marked", std::to_string(marked)}, {"count", count}})
                                   : i18n::tr_args("status-items", {{"count", count}}));
    } else if (marked > 0) {
        parts.push_back(i18n::tr_args("status-marked-size",
                                      {{"marked", std::to_string(marked)},
                                       {"count", count},
                                       {"chosen", app::format_size(marked_bytes, binary_units, decimals)},
                                       {"size", app::format_size(all_bytes, binary_units, decimals)}}));
    } else {
        parts.push_back(i18n::tr_args("status-items-size",
                                      {{"count", count}, {"size", app::format_size(all_bytes, binary_units, decimals)}}));
    }
    // This figure is the number of entries held, which can be larger than the count of visible
    // items given before it.
    if (tab.listing_cut)
        parts.push_back(i18n::tr_args("status-listing-cut", {{"count", std::to_string(tab.entries.size())}}));
    if (tab.listing_unreadable > 0)
        parts.push_back(i18n::tr_args("status-unreadable", {{"count", std::to_string(tab.listing_unreadable)}}));
    if (tab.show_hidden) parts.push_back(i18n::tr("status-hidden"));
    if (tab.filter) parts.push_back(i18n::tr_args("status-filter", {{"text", tab.filter->text}}));
    if (!tab.quick_find.empty()) parts.push_back(i18n::tr_args("status-find", {{"text", tab.quick_find}}));
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += "  ";
        out += parts[i];
    }
    return out;
}

// True for a path at or below a trash folder. ".Trash" and ".Trashes" count by themselves; "Trash"
// or a name beginning with ".Trash" counts when "files" comes right after it. So
// "/mnt/disk/.Trash-1000/files/a" is in the trash, while "/mnt/disk/.Trash-1000" is not.
bool is_in_trash(std::string_view path) {
    // Components from the last to the first.
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        // Repeated slashes and a slash at the end yield no empty component, so "//a//files/" gives
        // just "a" and "files".
        if (j > i) parts.push_back(path.substr(i, j - i));
        i = j;
    }
    for (std::size_t k = parts.size(); k-- > 0;) {
        if (parts[k] == ".Trash" || parts[k] == ".Trashes") return true;
        if (parts[k] == "files" && k > 0 && (parts[k - 1] == "Trash" || parts[k - 1].rfind(".Trash", 0) == 0))
            return true;
    }
    return false;
}

// Builds the texts of one list row: name, extension, size, date and attributes. It works from the
// tab and the given settings alone; build_row turns the result into cells.
RowTexts list_row(const app::Tab& tab, std::size_t row, float name_width, const ArchiveGlyphs& glyphs,
                  bool binary_units, std::uint8_t decimals) {
    RowTexts out;
    if (tab.has_up_row() && row == 0) {
        out.cells[0] = " " + app::utf8_of(app::kFolderGlyph) + "\u00a0..";
        out.cells[2] = "<UP>";
        // The up row has no date or attributes; build_row leaves the cells from this count on
        // empty but keeps their widths.
        out.cell_count = 3;
        return out;
    }
    const std::optional<app::EntryView> e = tab.entry_at_row(row);
    // A row without an entry gives the default result instead of reading past the listing.
    if (!e) return out;
    // A tab without a vfs is treated as one on the local file system.
    const std::string scheme = tab.vfs ? tab.vfs->scheme() : std::string("file");
    std::string name(e->name);
    // Search hits are stored under their whole paths: the row shows the name
    // and then its folder, so that hits of one name in two folders differ.
    std::string folder;
    if (scheme == "trash" || scheme == "search")
        if (auto last = base::path_file_name(e->name)) {
            name = *last;
            if (scheme == "search" && e->name.size() > name.size()) {
                // "/docs/a/note.txt" has the name "note.txt" and leaves "/docs/a/", shown as
                // "/docs/a". A hit directly under the root keeps its single slash.
                folder = std::string(e->name.substr(0, e->name.size() - name.size()));
                if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
            }
        }
    auto [stem, ext] = app::split_name(name, e->is_dir);
    std::string glyph = app::utf8_of(app::kFolderGlyph);
    if (!e->is_dir) {
        glyph = app::utf8_of(app::kFileGlyph);
        if (!ext.empty()) {
            // archive_glyphs stores its keys in lower case, so the extension is folded the same
            // way here: "ZIP" finds the glyph of "zip". Folders do not get this far and keep the
            // folder glyph.
            if (auto it = glyphs.find(app::lower_utf8(ext)); it != glyphs.end()) glyph = it->second;
        }
    }
    std::string shown = " " + glyph + " " + display_name(stem);
    if (!folder.empty()) shown += "  \u2014 " + display_name(folder);
    // The folder of a search hit is part of the text that is fitted, so it shares the column's
    // width with the name.
    out.cells[0] = app::fit_name(shown, name_width);
    out.cells[1] = display_name(ext);
    if (e->is_dir) {
        auto it = tab.dir_sizes.find(e->name);
        // A folder shows its size once one is known for it, and "<DIR>" until then; this does not
        // wait for the attributes.
        out.cells[2] = it != tab.dir_sizes.end() ? app::format_size(it->second, binary_units, decimals) : "<DIR>";
    } else if (!tab.attributes_pending) {
        out.cells[2] = app::format_size(e->size, binary_units, decimals);
    }
    // Size, time and permissions are blank until the attributes are in.
    if (!tab.attributes_pending) {
        out.cells[3] = app::date_cell(e->mtime);
        out.cells[4] = app::attrs_cell(*e);
    }
    // Marks are looked up by the stored name, not the shortened one, so two search hits of the
    // same name in different folders are marked apart.
    out.marked = !tab.marked.empty() && tab.marked.count(std::string(e->name)) > 0;
    return out;
}

// Maps lower-case extensions without a leading dot to the glyph of the packer that handles them.
// Plugins that are disabled or have no packer add nothing, so their files keep the plain file
// glyph.
ArchiveGlyphs archive_glyphs(const std::vector<plugin_host::PluginManifest>& manifests,
                             const std::vector<std::string>& disabled) {
    ArchiveGlyphs out;
    for (const auto& m : manifests) {
        if (!m.packer || std::find(disabled.begin(), disabled.end(), m.id) != disabled.end()) continue;
        const std::string glyph = m.packer->icon ? *m.packer->icon : app::utf8_of(ui::glyph::Archive);
        for (const auto& ext : m.packer->extensions) {
            std::string_view e = ext;
            while (!e.empty() && e.front() == '.') e.remove_prefix(1);
            const std::string key = app::lower_utf8(e);
            if (key.empty()) continue;
            // emplace keeps an existing entry, so the earlier manifest wins when two name the same
            // extension.
            out.emplace(key, glyph);
            // A compound extension is entered under its last part too: ".Tar.GZ" gives "tar.gz"
            // and "gz". That short form also counts as taken for the manifests that follow.
            if (auto dot = key.rfind('.'); dot != std::string::npos) out.emplace(key.substr(dot + 1), glyph);
        }
    }
    return out;
}

// The column the tab is sorted by carries an arrow, up for ascending and down for descending; the
// other columns show their plain name.
std::string header_label(const app::Tab& tab, SortKey key) {
    std::string label = i18n::tr(header_key(key));
    if (tab.sort_key == key) label += tab.sort_ascending ? " \u25b2" : " \u25bc";
    return label;
}

// Builds the widgets once, from top to bottom, and connects them. Texts, tabs and rows come with
// sync, so until its first call the panel has no tab to show.
PanelView::PanelView(app::PanelSide side, Send send, QWidget* parent)
    : QFrame(parent), side_(side), send_(std::move(send)) {
    setObjectName(side == app::kLeft ? QStringLiteral("left-panel") : QStringLiteral("right-panel"));
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(3, 3, 3, 3);
    col->setSpacing(6);

    // Drive bar: home, the drives, trash.
    auto* drives = new QHBoxLayout;
    drives->setSpacing(2);
    home_ = glyph_button(glyph::Home, nullptr);
    trash_ = glyph_button(glyph::Trash, "drive-trash-tooltip");
    drive_bar_ = new DriveBar(side_, send_);
    drives->addWidget(home_);
    drives->addWidget(drive_bar_);
    drives->addStretch(1);
    drives->addWidget(trash_);
    col->addLayout(drives);
    QObject::connect(home_, &QPushButton::clicked, this, [this] {
        // The home folder is filled in by sync; while it is empty the button leads to the root.
        panel(app::panel::GoToLocal{home_dir_.empty() ? std::string("/") : home_dir_});
    });
    QObject::connect(trash_, &QPushButton::clicked, this, [this] { send_(app::msg::OpenTrash{side_}); });

    tabs_ = new QTabBar;
    tabs_->setTabsClosable(true);
    tabs_->setExpanding(false);
    tabs_->setFocusPolicy(Qt::NoFocus);
    tabs_->setDrawBase(false);
    col->addWidget(tabs_);
    // tabBarClicked reports the user's clicks, also on the tab that is already current, and not
    // the index changes made by sync.
    QObject::connect(tabs_, &QTabBar::tabBarClicked, this, [this](int i) {
        // A click beside the tabs arrives as -1, which would become a huge index once cast to an
        // unsigned type.
        if (i >= 0) send_(app::msg::TabBarActivate{static_cast<std::size_t>(i), side_});
    });
    QObject::connect(tabs_, &QTabBar::tabCloseRequested, this, [this](int i) {
        if (i >= 0) send_(app::msg::TabBarClose{static_cast<std::size_t>(i), side_});
    });

    path_ = new QLineEdit;
    path_->setObjectName(QStringLiteral("path-bar"));
    col->addWidget(path_);
    path_->installEventFilter(this);
    // textEdited is emitted for typing but not for setText, so the location written by sync does
    // not come back as an edit.
    QObject::connect(path_, &QLineEdit::textEdited, this,
                     [this](const QString& t) { panel(app::panel::PathTextEdited{t.toStdString()}); });
    // A path applied with Enter hands the keyboard back to the panels, so
    // that the next Enter (after Tab, say) acts on the active panel. The
    // hand-over waits until this press is done: the line edit passes Enter
    // on to its parents, and with the panels holding the keyboard already
    // the window would take that same press for one of its own.
    QObject::connect(path_, &QLineEdit::returnPressed, this, [this] {
        panel(app::panel::PathSubmit{});
        QMetaObject::invokeMethod(
            this,
            [this] {
                // The check is made when the queued call runs: if the focus has gone elsewhere in
                // the meantime, it stays there.
                if (path_->hasFocus() && window()) window()->setFocus(Qt::OtherFocusReason);
            },
            Qt::QueuedConnection);
    });

    auto* header = new ColumnHeader;
    // The index is cast to SortKey here and in sync, so the sort keys must have the values 0 to 3
    // in the order of the columns.
    for (int k = 0; k < 4; ++k) {
        auto* b = new PaddedButton(QString(), 2, 6, PaddedButton::Align::Left);
        b->setFlat(true);
        b->setFocusPolicy(Qt::NoFocus);
        QFont f(text_family());
        f.setPixelSize(13);
        b->setFont(f);
        headers_[k] = b;
        header->add(b);
        QObject::connect(b, &QPushButton::clicked, this,
                         [this, k] { panel(app::panel::SortBy{static_cast<SortKey>(k)}); });
    }
    attrs_header_ = new QLabel;
    attrs_header_->setContentsMargins(6, 0, 0, 0);
    header->add(attrs_header_);
    col->addWidget(header);

    list_ = new widget_ext::VirtualRowList;
    list_->setObjectName(QStringLiteral("row-list"));
    list_->set_row_height(19);
    list_->set_text_size(13);
    list_->set_inset(0);
    list_->set_striped(false);
    list_->set_list_font(list_font());
    // Below the narrowest list the columns keep their widths and are cut at
    // the right edge, as the header is.
    list_->set_min_cells_width(app::kMinListWidth + widget_ext::VirtualRowList::kStripWidth);
    // The builder uses this panel each time the list asks for a row; no row text is kept here, so
    // a changed state shows as soon as the list is drawn again.
    list_->set_row_builder(
        [this](std::uint64_t row, const QColor& text, const QColor& marked) { return build_row(row, text, marked); });
    list_->on_click = [this](std::uint64_t row) { panel(app::panel::SetCursor{static_cast<std::size_t>(row)}); };
    list_->on_double_click = [this](std::uint64_t row, QPointF) {
        panel(app::panel::ActivateRow{static_cast<std::size_t>(row)});
    };
    list_->on_right_click = [this](std::uint64_t row) {
        panel(app::panel::ToggleMarkAt{static_cast<std::size_t>(row)});
    };
    list_->on_scroll = [this](float offset, float viewport) { panel(app::panel::Scrolled{offset, viewport}); };
    // The list alone has a stretch factor, so it takes the height that the bars, the note and the
    // status line leave over.
    col->addWidget(list_, 1);

    note_ = new QLabel;
    note_->setWordWrap(true);
    note_->hide();
    col->addWidget(note_);

    status_ = new QLabel;
    QFont sf(text_family());
    sf.setPixelSize(12);
    status_->setFont(sf);
    col->addWidget(status_);
}

// Makes the suggestion list at its first use and returns the same one afterwards. It is inserted
// right below the path bar, wherever that stands in the layout.
QListWidget* PanelView::completion_list() {
    if (completion_) return completion_;
    completion_ = new QListWidget;
    completion_->setFocusPolicy(Qt::NoFocus);
    // The cast relies on the constructor having given the panel a box layout.
    auto* col = static_cast<QBoxLayout*>(layout());
    col->insertWidget(col->indexOf(path_) + 1, completion_);
    QObject::connect(completion_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        panel(app::panel::CompletionPick{static_cast<std::size_t>(completion_->row(item))});
    });
    return completion_;
}

void PanelView::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    if (border_width_ <= 0) return;
    QPainter p(this);
    draw_panel_border(p, rect(), border_colour_, border_width_);
}

// Acts just while the tab holds an edited path, so an ordinary change of focus sends nothing. The
// event itself is passed on, and the line edit still handles it.
bool PanelView::eventFilter(QObject* watched, QEvent* event) {
    // Escape, or leaving the path bar, drops what was typed there: the bar
    // shows the tab's location again.
    if (watched == path_ && tab_ && tab_->path_edited) {
        const bool escape = event->type() == QEvent::KeyPress &&
                            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape;
        bool left = false;
        if (event->type() == QEvent::FocusOut) {
            const Qt::FocusReason why = static_cast<QFocusEvent*>(event)->reason();
            // Switching to another window or opening a menu also takes the focus, but the user is
            // expected back, so the typed text stays.
            left = why != Qt::ActiveWindowFocusReason && why != Qt::PopupFocusReason;
        }
        if (escape || left) panel(app::panel::PathRevert{});
    }
    return QFrame::eventFilter(watched, event);
}

// Adds this panel's side to an action and sends it; the panel's own handlers for rows, sorting,
// scrolling and the path come through here.
void PanelView::panel(app::PanelAction action) {
    // A press on the list hands the keyboard back to the panels.
    const bool from_list = std::holds_alternative<app::panel::SetCursor>(action) ||
                           std::holds_alternative<app::panel::ActivateRow>(action) ||
                           std::holds_alternative<app::panel::ToggleMarkAt>(action);
    // The focus moves before the action is sent. If the path was edited, losing the focus makes
    // eventFilter send PathRevert first, and the row action follows it.
    if (from_list && path_->hasFocus() && window()) window()->setFocus(Qt::MouseFocusReason);
    send_(app::msg::Panel{std::move(action), side_});
}

// Called by the list for a row it needs. The two colours go unused: a marked cell just names its
// colour kind, and the row style set in sync supplies the colour.
std::vector<widget_ext::Cell> PanelView::build_row(std::uint64_t row, const QColor&, const QColor&) const {
    using widget_ext::Cell;
    std::vector<Cell> cells;
    if (!tab_) return cells;
    const float name_width = app::name_column_width(static_cast<float>(list_->width()) -
                                                    widget_ext::VirtualRowList::kStripWidth);
    RowTexts t = list_row(*tab_, static_cast<std::size_t>(row), name_width, glyphs_, binary_units_, decimals_);
    // The name's width is 0 here because its cell is a portion that takes the space left by the
    // fixed ones.
    const float widths[5] = {0, app::kExtWidth, app::kSizeWidth, app::kDateWidth, app::kAttrsWidth};
    for (std::size_t i = 0; i < 5; ++i) {
        Cell c = i == 0 ? Cell::portion_cell(map_icon_glyphs(qs(t.cells[0])), 1)
                        : Cell::fixed_cell(i < t.cell_count ? qs(t.cells[i]) : QString(), widths[i]);
        // The name is shortened once, by the listing's own rule; the other
        // cells are cut at their edge.
        c.elide = false;
        if (t.marked) c.colour_kind = Cell::Colour::Marked;
        cells.push_back(std::move(c));
    }
    // The scroll strip sits over the last pixels of the row.
    cells.push_back(Cell::fixed_cell(QString(), widget_ext::VirtualRowList::kStripWidth));
    return cells;
}

// Brings the widgets in line with the active tab of this side. The tab, the size format and the
// glyphs are stored first, because the rows built later read them from the members.
void PanelView::sync(const app::App& a, const WindowTheme& theme) {
    const app::Tab& tab = a.panels[side_].active_tab();
    // This points into the App's state and is not a copy: build_row and eventFilter read through
    // it between passes, so the tab must still be there when they run.
    tab_ = &tab;
    binary_units_ = a.config.size_binary_units;
    // The glyph map is built again when the manifest list has another address or length, or when
    // the set of disabled plugins differs; otherwise the pass reuses it.
    if (glyph_source_ != &a.manifests || glyph_source_count_ != a.manifests.size() ||
        glyph_disabled_ != a.config.disabled_plugins) {
        glyph_source_ = &a.manifests;
        glyph_source_count_ = a.manifests.size();
        glyph_disabled_ = a.config.disabled_plugins;
        glyphs_ = archive_glyphs(a.manifests, a.config.disabled_plugins);
    }
    decimals_ = a.config.size_decimals;

    const bool active = a.active_side == side_;
    const int border_width = active ? 2 : 1;
    const QColor border_colour = active ? QColor(theme->accent.rgb()) : QColor(128, 128, 128, 127);
    if (border_width != border_width_ || border_colour != border_colour_) {
        // The border keeps its width clear of the panel's contents.
        if (border_width != border_width_) setContentsMargins(border_width, border_width, border_width, border_width);
        border_width_ = border_width;
        border_colour_ = border_colour;
        update();
    }

    // Home and trash buttons.
    {
        // The home folder is asked for until an answer is not empty, and then kept.
        if (home_dir_.empty() && a.env.home_dir_or_root) home_dir_ = a.env.home_dir_or_root();
        const bool local = !tab.vfs || tab.vfs->scheme() == "file";
        const QSignalBlocker b1(home_), b2(trash_);
        // The button stays pressed in folders below home as well: with home "/home/ann" it is
        // pressed in "/home/ann/docs" but not in "/home/anna". A tab on another file system does
        // not count, even if its path looks alike.
        home_->setChecked(local && starts_with_components(tab.location, home_dir_));
        trash_->setChecked((tab.vfs && tab.vfs->scheme() == "trash") || is_in_trash(tab.location));
    }
    drive_bar_->sync(a);

    // Tab bar.
    const app::TabBarModel& model = a.tab_bars[side_];
    {
        const QSignalBlocker block(tabs_);
        // Tabs are removed and added again just when the model's revision or the number of tabs
        // differs, so an ordinary pass leaves the bar as it is.
        if (model.revision != tab_revision_ || tabs_->count() != static_cast<int>(model.items.size())) {
            tab_revision_ = model.revision;
            while (tabs_->count()) tabs_->removeTab(0);
            for (const auto& item : model.items) {
                int i = tabs_->addTab(display_text(item.title));
                if (!item.closable) tabs_->setTabButton(i, QTabBar::RightSide, nullptr);
            }
        }
        // Checked on each pass: the active tab can change without a rebuild, and a rebuild leaves
        // the first tab current.
        if (tabs_->currentIndex() != static_cast<int>(model.active)) tabs_->setCurrentIndex(static_cast<int>(model.active));
    }

    // Path bar and its suggestions.
    {
        const QString text = lossy(path_bar_text(tab));
        // Text that is already there is not set again, as setText would drop the selection and the
        // undo history while the user types.
        if (path_->text() != text) {
            const QSignalBlocker block(path_);
            const int pos = path_->cursorPosition();
            path_->setText(text);
            // setText puts the cursor at the end, so its old place is restored, at most at the end
            // of the new text: position 12 becomes 7 in a text of 7 characters.
            path_->setCursorPosition(std::min(pos, static_cast<int>(text.size())));
        }
        if (tab.completion && !tab.completion->items.empty()) {
            QListWidget* list = completion_list();
            const QSignalBlocker block(list);
            const auto& items = tab.completion->items;
            // The items are compared one by one before the list is filled again, and the
            // comparison stops at the first difference.
            bool same = list->count() == static_cast<int>(items.size());
            for (int i = 0; same && i < list->count(); ++i)
                same = list->item(i)->text() == lossy(items[static_cast<std::size_t>(i)] + "/");
            if (!same) {
                list->clear();
                for (const auto& s : items) list->addItem(lossy(s + "/"));
            }
            // Row -1 takes the highlight away when no suggestion is chosen.
            list->setCurrentRow(tab.completion->selected ? *tab.completion->selected : -1);
            // Allows 22 px for each row, up to eight rows, and 2 px more: 3 suggestions give 68 px
            // and 20 give 178 px, with the rest reached by scrolling.
            list->setFixedHeight(static_cast<int>(std::min<std::size_t>(items.size(), 8) * 22) + 2);
            list->show();
        } else if (completion_ && (completion_->isVisible() || completion_->count())) {
            // The list is emptied and hidden but not deleted, ready for the next suggestions.
            const QSignalBlocker block(completion_);
            completion_->clear();
            completion_->hide();
        }
    }

    // Header.
    for (int k = 0; k < 4; ++k) headers_[k]->setText(qs(header_label(tab, static_cast<SortKey>(k))));
    attrs_header_->setText(qs(i18n::tr("panel-col-attrs")));

    // Rows.
    const QColor accent = theme->accent;
    const QColor on_accent = theme->palette.color(QPalette::HighlightedText);
    const QColor normal = theme->palette.color(QPalette::Text);
    list_->set_row_count(tab.row_count());
    // An empty list has no cursor; otherwise row 0 would be named although it does not exist.
    list_->set_cursor(tab.row_count() ? std::optional<std::uint64_t>(tab.cursor) : std::nullopt);
    list_->set_scroll_request(tab.scroll_request, tab.scroll_request_id);
    // The list is drawn again only when what it shows changed, so a view
    // pass for anything else (a job's progress) costs no repaint.
    ListKey lk{tab.id,           tab.listing_generation, tab.entries.data(), tab.entries.size(),
               tab.visible.data(), tab.visible.size(),   tab.row_count(),    tab.cursor,
               tab.marked.size(), tab.dir_sizes.size(),  tab.sort_key,       tab.sort_ascending,
               binary_units_,     decimals_,             glyphs_.size(),     accent.rgba(),
               normal.rgba(),     theme->dark,           tab.attributes_pending};
    // The key holds just the number of marks, which stays the same when one mark is removed and
    // another set, so the sets themselves are compared here.
    const bool marks_same = list_marks_ && *list_marks_ == tab.marked;
    if (!(list_key_ && *list_key_ == lk) || !marks_same) {
        const bool restyle = !list_key_ || list_key_->accent != lk.accent || list_key_->text != lk.text;
        list_key_ = lk;
        // The set is copied only when it differs, which spares a large selection a copy on each
        // pass.
        if (!marks_same) list_marks_ = tab.marked;
        if (restyle) {
            // The style keeps its own copies of the colours, so a new accent or text colour needs
            // a new style and not just a repaint.
            list_->set_row_style([accent, on_accent, normal](bool, widget_ext::RowStatus status) {
                widget_ext::RowStyle s;
                if (status.selected) {
                    s.background = accent;
                    s.text = on_accent;
                    // A marked row under the cursor takes 35 percent of the orange: white text
                    // becomes about (0.97, 0.84, 0.72), which still differs from the other text on
                    // the accent.
                    s.marked = mix(on_accent, orange(), 0.35f);
                } else {
                    s.text = normal;
                    s.marked = orange();
                }
                return s;
            });
        }
        list_->update();
    }

    // Loading and error notes.
    if (tab.loading && tab.entries.empty() && !tab.load_error) {
        // Clears the red that an earlier error may have left on the same label.
        note_->setStyleSheet(QString());
        note_->setText(qs(i18n::tr("panel-loading")));
        note_->show();
    } else if (tab.load_error) {
        note_->setStyleSheet(QStringLiteral("color: rgb(230,77,77);"));
        // The error text may hold bytes that are not valid UTF-8, so it goes through the lossy
        // conversion.
        note_->setText(lossy(i18n::tr_args("panel-error", {{"error", *tab.load_error}})));
        note_->show();
    } else {
        note_->hide();
    }

    StatusKey key{tab.id,
                  tab.listing_generation,
                  tab.entries.data(),
                  tab.entries.size(),
                  tab.visible.size(),
                  {},
                  tab.show_hidden,
                  tab.filter ? std::optional<std::string>(tab.filter->text) : std::nullopt,
                  tab.quick_find,
                  binary_units_,
                  decimals_,
                  tab.attributes_pending};
    // The key starts with no marks, and the sets are compared on their own first. If they are
    // equal, the old set is put into the key, so that the comparison below depends on the other
    // fields; with the set left empty, any mark would make the keys differ.
    const bool same_marks = status_key_ && status_key_->marked == tab.marked;
    if (same_marks) key.marked = status_key_->marked;
    if (!same_marks || !(status_key_ && *status_key_ == key)) {
        // The marks go in before the key is stored, as the next pass compares against them.
        key.marked = tab.marked;
        status_key_ = std::move(key);
        status_->setText(lossy(status_text(tab, binary_units_, decimals_)));
    }
}

}  // namespace zorvik::ui
