// The tabs of one panel side with its active index, and the tab-bar model
// that shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/tab.hpp"

namespace zorvik::app {

// A panel side: left or right and nothing else. It indexes the per-side
// arrays of the window (0 left, 1 right); a side that may be absent is an
// optional one.
class PanelSide {
public:
    constexpr PanelSide() = default;
    static constexpr PanelSide left() { return PanelSide(false); }
    static constexpr PanelSide right() { return PanelSide(true); }
    // Nothing for an index other than 0 and 1.
    static constexpr std::optional<PanelSide> from_index(std::uint64_t index) {
        if (index > 1) return std::nullopt;
        return PanelSide(index == 1);
    }
    constexpr std::size_t index() const { return right_ ? 1 : 0; }
    constexpr operator std::size_t() const { return index(); }
    constexpr PanelSide other() const { return PanelSide(!right_); }
    friend constexpr bool operator==(PanelSide, PanelSide) = default;

private:
    constexpr explicit PanelSide(bool right) : right_(right) {}
    bool right_ = false;
};
inline constexpr PanelSide kLeft = PanelSide::left(), kRight = PanelSide::right();

struct PanelTabs {
    std::vector<Tab> tabs;  // never empty once filled
    std::size_t active = 0;

    Tab& active_tab() { return tabs[active]; }
    const Tab& active_tab() const { return tabs[active]; }
    void push_active(Tab tab);
    // Removes a tab unless it is the only one; closing the active tab
    // activates its right neighbour, or the new last tab.
    void remove(std::size_t index);
};

// One item per tab: its title and whether it shows a close button.
struct TabBarItem {
    std::string title;
    bool closable = false;
    friend bool operator==(const TabBarItem&, const TabBarItem&) = default;
};

struct TabBarModel {
    std::vector<TabBarItem> items;
    std::size_t active = 0;
    // Bumped whenever the items are rebuilt (the view rebuilds its buttons).
    std::uint64_t revision = 0;
};

// Brings the model in line with the titles of a side's tabs: when the items
// already match only the active item is corrected, else they are rebuilt.
void sync_tab_bar(TabBarModel& model, const std::vector<std::string>& titles, std::size_t active);

}  // namespace zorvik::app
