// The about dialog and the product web site it opens.
#include "app/dialogs/about.hpp"

#include "app/app.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"

namespace zorvik::app {

bool App::open_dialog(request::About&) {
    dialog = dialog::About{};
    return false;
}

std::optional<AppTask> App::dialog_key(dialog::About&, const Key& key) { return close_on_enter(key); }

void App::open_web_site() {
    base::SpawnOptions o;
    o.argv = {"xdg-open", std::string(kProductWebSite)};
    o.stdin_mode = base::Stdio::Null;
    o.stdout_mode = base::Stdio::Null;
    o.stderr_mode = base::Stdio::Null;
    auto child = env.spawn(o);
    if (!child) {
        log::warn("zorvik::app", "failed to open URL in browser", {{"error", base::os_error_text(child.error())}});
        return;
    }
    // Not waited for; reaped by a later update.
    children_.push_back(std::move(*child));
}

}  // namespace zorvik::app
