// The password prompt of an encrypted archive: its sub-messages and the
// unlock task.
#include "app/dialogs/password.hpp"

#include "app/app.hpp"
#include "ops/dialog_tasks.hpp"
#include "zorvik/base/overloaded.hpp"

namespace zorvik::app {

using base::Overloaded;

// open is null when another dialog or none is in the slot, so late edits and submits have no
// effect.
AppTask App::update_password(PasswordMsg message) {
    auto* open = dialog ? std::get_if<dialog::Password>(&*dialog) : nullptr;
    return std::visit(Overloaded{
                          [&](password::TextEdited& m) -> AppTask {
                              if (open) {
                                  open->password = std::move(m.text);
                                  // Typing removes the last refusal, which was about the previous
                                  // text.
                                  open->error.reset();
                              }
                              return AppTask::none();
                          },
                          [&](password::ShowToggled& m) -> AppTask {
                              if (open) open->show = m.on;
                              return AppTask::none();
                          },
                          [&](password::Submit&) -> AppTask {
                              // An empty password is not sent, and busy keeps a second Submit from
                              // starting another unlock while one runs.
                              if (!open || open->busy || open->password.empty()) return AppTask::none();
                              open->busy = true;
                              // The password goes to the task and to the plugin only, never to a log.
                              return AppTask::run([vfs = open->vfs, path = open->path, password = open->password,
                                                   side = open->side]() mutable -> Message {
                                  auto r =
                                      ops::unlock_archive_task(std::move(vfs), std::move(password), std::move(path),
                                                               static_cast<std::uint8_t>(side.index()));
                                  // The side goes back with the result, so the answer can be
                                  // matched to the panel that asked, whichever is active by then.
                                  return msg::UnlockResult{r.outcome, std::move(r.error), std::move(r.vfs), side};
                              });
                          },
                          [&](password::Cancel&) -> AppTask {
                              // Closes the prompt without stopping a running unlock; that task
                              // holds its own data and still delivers its UnlockResult.
                              dialog.reset();
                              return AppTask::none();
                          },
                      },
                      message);
}

}  // namespace zorvik::app
