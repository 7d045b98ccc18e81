// The editor choice for a file type without a configured editor.
#include "app/dialogs/editor_choice.hpp"

#include "app/app.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

AppTask App::confirm_dialog(dialog::EditorChoice& m) {
    const std::string command = std::string(base::trim_space(m.command));
    if (command.empty()) {
        dialog = std::move(m);  // nothing typed: the dialog stays
        return AppTask::none();
    }
    config.editors.push_back(config::EditorEntry{m.mime, command});
    AppTask out = save_config();
    out.add(launch_editor(command, m.path));
    return out;
}

}  // namespace zorvik::app
