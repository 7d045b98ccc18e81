// The tabs of one panel side with its active index, and the tab-bar model
// that shows them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/tab.hpp"

namespace zorvik::app {

// 0 left, 1 right.
using PanelSide = std::uint8_t;
inline constexpr PanelSide kLeft = 0, kRight = 1, kNoSide = 2;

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
