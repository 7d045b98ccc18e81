// The bookmark list: opening it, its keys and its sub-messages.
#include "app/dialogs/bookmarks.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/base/overloaded.hpp"

namespace zorvik::app {

using base::Overloaded;

// The rows are a copy of the configured bookmarks. A later change to `config.bookmarks` reaches an
// open list only when it is copied over again, as the Remove branch of update_bookmarks does.
bool App::open_dialog(request::Bookmarks&) {
    dialog = dialog::Bookmarks{config.bookmarks, 0};
    return false;
}

// Enter does not open the place here. It yields an Open message with the row number, and
// update_bookmarks does the work.
std::optional<AppTask> App::dialog_key(dialog::Bookmarks& d, const Key& key) {
    return list_key(d.selected, d.rows.size(), key,
                    [](std::size_t i) { return InnerMessage{inner::Bookmarks{bookmarks::Open{i}}}; });
}

AppTask App::open_bookmarked_place(const std::string& location, const msg::SavedPlace& place) {
    // A network folder opens through its saved connection, a place inside
    // an archive through the archive, in the active tab.
    const std::string home = env.home_dir_or_root ? env.home_dir_or_root() : std::string("/");
    auto [tab, task] = open_saved_location(location, place, env.new_local_vfs(), home);
    // A location with a scheme that still comes back on a local tab was not reached through its
    // connection. The alert is shown and the active tab stays as it was.
    if (location.find("://") != std::string::npos && tab.vfs && tab.vfs->scheme() == "file") {
        dialog = dialog::Alert{i18n::tr("alert-bookmark-unreachable"),
                               i18n::tr_args("alert-bookmark-no-connection", {{"location", location}})};
        return AppTask::none();
    }
    const PanelSide side = active_side;
    panels[side].tabs[panels[side].active] = std::move(tab);
    // The stored tabs are part of the configuration, so this comes before save_config.
    store_tabs_in_config();
    AppTask out = panel_task(std::move(task), side);
    begin_tab_load(side);
    out.add(save_config());
    return out;
}

AppTask App::update_bookmarks(BookmarksMsg message) {
    auto* open = dialog ? std::get_if<dialog::Bookmarks>(&*dialog) : nullptr;
    return std::visit(Overloaded{
                          [&](bookmarks::Open& m) -> AppTask {
                              if (!open || m.index >= open->rows.size()) return AppTask::none();
                              // The path is copied out first: closing the dialog destroys the rows
                              // that `open` points to.
                              std::string path = open->rows[m.index].path;
                              dialog.reset();
                              // A local one is looked at on the pool first.
                              if (path.find("://") != std::string::npos) return open_bookmarked_place(path, {});
                              return read_saved_place(std::move(path), active_side, false);
                          },
                          [&](bookmarks::Remove& m) -> AppTask {
                              auto& marks = config.bookmarks;
                              if (m.index >= marks.size()) return AppTask::none();
                              marks.erase(marks.begin() + static_cast<std::ptrdiff_t>(m.index));
                              if (open) {
                                  open->rows = marks;
                                  // Keeps the selection on a row. With three bookmarks and the
                                  // last one selected (2), removing one leaves two, and min(2, 1)
                                  // selects row 1. An empty list goes back to 0.
                                  open->selected = marks.empty() ? 0 : std::min(open->selected, marks.size() - 1);
                              }
                              return save_config();
                          },
                          [&](bookmarks::Close&) -> AppTask {
                              if (open) dialog.reset();
                              return AppTask::none();
                          },
                      },
                      message);
}

}  // namespace zorvik::app
