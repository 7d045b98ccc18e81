/*
 * Keeps a panel side's active index on the same tab as tabs come and go, and rebuilds the tab-bar
 * items only when a title or the close buttons differ.
 */
#include "app/panel_tabs.hpp"

namespace zorvik::app {

void PanelTabs::push_active(Tab tab) {
    tabs.push_back(std::move(tab));
    active = tabs.size() - 1;
}

void PanelTabs::remove(std::size_t index) {
    if (index >= tabs.size() || tabs.size() < 2) return;
    tabs.erase(tabs.begin() + static_cast<std::ptrdiff_t>(index));
    const std::size_t n = tabs.size();
    if (active < n) {
        // With tabs A, B, C and B active (1), removing A makes it 0, which is still B.
        if (index < active) --active;
    } else {
        active = n - 1;
    }
}

void sync_tab_bar(TabBarModel& model, const std::vector<std::string>& titles, std::size_t active) {
    const bool closable = titles.size() >= 2;
    bool same = model.items.size() == titles.size();
    for (std::size_t i = 0; same && i < titles.size(); ++i)
        same = model.items[i].title == titles[i] && model.items[i].closable == closable;
    if (!same) {
        model.items.clear();
        for (const auto& t : titles) model.items.push_back({t, closable});
        ++model.revision;
    }
    model.active = active;
}

}  // namespace zorvik::app
