// The bookmark list: opening it, its keys and its sub-messages.
#include "app/dialogs/bookmarks.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "zorvik/base/overloaded.hpp"

namespace zorvik::app {

using base::Overloaded;

bool App::open_dialog(request::Bookmarks&) {
    dialog = dialog::Bookmarks{config.bookmarks, 0};
    return false;
}

std::optional<AppTask> App::dialog_key(dialog::Bookmarks& d, const Key& key) {
    return list_key(d.selected, d.rows.size(), key,
                    [](std::size_t i) { return InnerMessage{inner::Bookmarks{bookmarks::Open{i}}}; });
}

AppTask App::update_bookmarks(BookmarksMsg message) {
    auto* open = dialog ? std::get_if<dialog::Bookmarks>(&*dialog) : nullptr;
    return std::visit(Overloaded{
                          [&](bookmarks::Open& m) -> AppTask {
                              if (!open || m.index >= open->rows.size()) return AppTask::none();
                              std::string path = open->rows[m.index].path;
                              dialog.reset();
                              return run_panel_action(active_side, panel::GoToLocal{std::move(path)});
                          },
                          [&](bookmarks::Remove& m) -> AppTask {
                              auto& marks = config.bookmarks;
                              if (m.index >= marks.size()) return AppTask::none();
                              marks.erase(marks.begin() + static_cast<std::ptrdiff_t>(m.index));
                              if (open) {
                                  open->rows = marks;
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
