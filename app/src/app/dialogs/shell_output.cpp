// The output of a command run from the command line.
#include "app/dialogs/shell_output.hpp"

#include "app/app.hpp"

namespace zorvik::app {

std::optional<AppTask> App::dialog_key(dialog::ShellOutput&, const Key& key) { return close_on_enter(key); }

}  // namespace zorvik::app
