// The permission editor: opening it, its sub-messages, the permission task
// and its answer.
#include "app/dialogs/attributes.hpp"

#include <fmt/format.h>
#include <charconv>

#include "app/app.hpp"
#include "i18n/i18n.hpp"
#include "ops/dialog_tasks.hpp"
#include "zorvik/base/overloaded.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

using base::Overloaded;

// Edits permission bits as an octal text and as single bits that stay in step, then applies them
// to the chosen paths. When the dialog opens with a path in reading, a task fetches that file's
// mode, and AttributesModeRead fills it in unless the user has edited first. Apply empties the
// slot and goes through execute_dialog to confirm_dialog, which starts the permission task;
// AttributesApplied reports failures and sends the panel to the folder. Bits are kept within 07777
// throughout.
std::optional<std::uint32_t> parse_octal_mode(std::string_view text) {
    std::string_view s = base::trim_space(text);
    if (s.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '7') return std::nullopt;
        value = value * 8 + static_cast<std::uint32_t>(c - '0');
        // Testing inside the loop also keeps long input from overflowing, since value is at most
        // 4095 before each step. "755" runs 7, 61, 493, which is 0755.
        if (value > 07777) return std::nullopt;
    }
    return value;
}

// The mask drops file type bits: 0100644 becomes "0644".
std::string octal_mode_text(std::uint32_t bits) { return fmt::format("{:04o}", bits & 07777); }

bool App::open_dialog(request::Attributes& r) {
    const std::uint32_t bits = r.mode & 07777;
    dialog = dialog::Attributes{std::move(r.paths), octal_mode_text(bits), bits, false, std::move(r.mode_of)};
    return true;
}

AppTask App::dialog_opened(dialog::Attributes& d) {
    if (!d.reading) return AppTask::none();
    return AppTask::run([mode_of = env.local_mode, path = *d.reading]() -> Message {
        return msg::AttributesModeRead{path, mode_of ? mode_of(path) : std::nullopt};
    });
}

AppTask App::on(msg::AttributesModeRead& m) {
    auto* open = dialog ? std::get_if<dialog::Attributes>(&*dialog) : nullptr;
    // An empty reading matches no path, so a mode that arrives after the user's first edit, or for
    // another file, is ignored.
    if (!open || open->reading != m.path) return AppTask::none();
    open->reading.reset();
    if (m.mode) {
        open->bits = *m.mode & 07777;
        open->octal = octal_mode_text(open->bits);
        open->error = false;
    }
    return AppTask::none();
}

AppTask App::update_attributes(AttributesMsg message) {
    auto* open = dialog ? std::get_if<dialog::Attributes>(&*dialog) : nullptr;
    return std::visit(Overloaded{
                          [&](attributes::OctalEdited& m) -> AppTask {
                              if (!open) return AppTask::none();
                              open->reading.reset();  // the user's bits stand
                              open->octal = std::move(m.text);
                              // Tested before parsing, because parse_octal_mode refuses empty text
                              // and that would show an error.
                              if (base::trim_space(open->octal).empty()) {
                                  open->error = false;  // being retyped: the boxes stand
                              } else if (auto bits = parse_octal_mode(open->octal)) {
                                  open->bits = *bits;
                                  open->error = false;
                              } else {
                                  // bits keeps its last good value, and confirm_dialog refuses to
                                  // apply while the flag is set.
                                  open->error = true;
                              }
                              return AppTask::none();
                          },
                          [&](attributes::BitsToggled& m) -> AppTask {
                              if (!open) return AppTask::none();
                              open->reading.reset();
                              // Each bit in the mask flips: 0644 with mask 0111 gives 0755, and
                              // the same mask again gives 0644.
                              open->bits = (open->bits ^ m.mask) & 07777;
                              open->octal = octal_mode_text(open->bits);
                              open->error = false;
                              return AppTask::none();
                          },
                          [&](attributes::Apply&) -> AppTask {
                              if (!dialog) return AppTask::none();
                              Dialog d = std::move(*dialog);
                              dialog.reset();
                              return execute_dialog(std::move(d));
                          },
                          [&](attributes::Close&) -> AppTask {
                              dialog.reset();
                              return AppTask::none();
                          },
                      },
                      message);
}

AppTask App::confirm_dialog(dialog::Attributes& d) {
    // A text that does not read as mode bits is not applied.
    if (d.error) {
        // The slot was emptied before this call, so the dialog is put back for the user to
        // correct.
        dialog = std::move(d);
        return AppTask::none();
    }
    const std::uint32_t bits = d.bits & 07777;
    const Tab& tab = active_tab();
    VfsPtr vfs = tab.vfs;
    std::string folder = tab.location;
    if (!d.paths.empty()) {
        // For /srv/a/b.txt the folder is /srv/a; the tab's location serves when there are no paths
        // or no parent.
        std::string parent = base::path_parent(d.paths.front());
        if (!parent.empty()) folder = std::move(parent);
    }
    // The side is captured now, so the answer reaches the panel it was started from even if the
    // other one is active by then.
    return AppTask::run(
        [vfs, paths = std::move(d.paths), bits, folder = std::move(folder), side = active_side]() mutable -> Message {
            auto r = ops::set_permissions_task(vfs, std::move(paths), bits, std::move(folder),
                                               static_cast<std::uint8_t>(side.index()));
            return msg::AttributesApplied{std::move(r.folder), std::move(r.failures), side};
        });
}

AppTask App::on(msg::AttributesApplied& m) {
    if (!m.failures.empty()) {
        std::string body;
        for (const auto& [path, error] : m.failures) {
            if (!body.empty()) body += '\n';
            body += base::display_lossy(path) + ": " + error;
        }
        dialog = dialog::Alert{i18n::tr("alert-files-not-modified"), std::move(body)};
    } else if (dialog && std::holds_alternative<dialog::Attributes>(*dialog)) {
        dialog.reset();
    }
    // Done after failures too, since some of the paths may have been changed.
    return run_panel_action(m.side, panel::GoTo{m.folder});
}

}  // namespace zorvik::app
