// The update dialog: Enter presses its main button, and its buttons.
#include "app/dialogs/update_available.hpp"

#include "app/app.hpp"
#include "config/load_save.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/overloaded.hpp"

namespace zorvik::app {

using base::Overloaded;

namespace {
constexpr std::string_view kTarget = "zorvik::app::selfupdate";

}  // namespace

// What the user reads when the restart did not happen: that the new build is
// in place only when the relaunch got as far as starting it.
std::string relaunch_failure_text(const self_update::UpdateError& err) {
    const std::string text = self_update::update_error_text(err);
    if (err.kind == self_update::UpdateErrorKind::ApplyFailed && err.detail.starts_with("relaunch:"))
        return i18n::tr_args("update-applied-relaunch-failed", {{"error", text}});
    return i18n::tr_args("update-not-applied", {{"error", text}});
}

namespace {
}  // namespace

// Enter presses the dialog's main button; nothing while it downloads.
std::optional<AppTask> App::dialog_key(dialog::UpdateAvailable& d, const Key& key) {
    if (!(key.kind == cmd::KeyKind::Named && key.named == cmd::NamedKey::Enter)) return std::nullopt;
    using Kind = dialog::UpdateStage::Kind;
    if (d.stage.kind == Kind::Available || d.stage.kind == Kind::Failed)
        return AppTask::now(msg::Inner{inner::Update{update_dialog::Download{}}});
    if (d.stage.kind == Kind::Ready) return AppTask::now(msg::Inner{inner::Update{update_dialog::Restart{}}});
    return AppTask::none();
}

AppTask App::update_update(UpdateMsg message) {
    return std::visit(
        Overloaded{
            [&](update_dialog::Download&) { return start_update_download(); },
            [&](update_dialog::Later&) -> AppTask {
                if (dialog && std::holds_alternative<dialog::UpdateAvailable>(*dialog)) dialog.reset();
                pending_update.reset();
                return AppTask::none();
            },
            [&](update_dialog::Restart&) -> AppTask {
                if (!pending_update) return AppTask::none();
                // The program is replaced only when no file operation would be
                // cut short; the user can restart once they are done.
                if (transfers.busy()) {
                    if (dialog)
                        if (auto* d = std::get_if<dialog::UpdateAvailable>(&*dialog))
                            d->stage = {dialog::UpdateStage::Kind::Failed, std::nullopt,
                                        i18n::tr("update-wait-for-jobs")};
                    return AppTask::none();
                }
                self_update::DownloadedUpdate update = std::move(*pending_update);
                pending_update.reset();
                log::info(kTarget, "applying update", {{"version", update.offer.version}});
                update_busy = true;
                store_tabs_in_config();
                // The configuration is written and the plugins stopped before
                // the new build replaces this one.
                return AppTask::run([update = std::move(update), relaunch = env.relaunch, stop = env.stop_plugins,
                                     save = env.save_config, path = config_path, snapshot = config,
                                     sequence = config::take_save_sequence()]() -> Message {
                    if (path && save) {
                        if (auto err = save(*path, snapshot, sequence))
                            log::warn(kTarget, "could not save the configuration before the update", {{"error", *err}});
                    }
                    if (stop) stop();
                    if (!relaunch)
                        return msg::RelaunchFailed{
                            relaunch_failure_text({self_update::UpdateErrorKind::NotPackaged, "no relaunch"})};
                    auto err = relaunch(update);
                    log::warn(kTarget, "update relaunch failed", {{"error", self_update::update_error_text(err)}});
                    return msg::RelaunchFailed{relaunch_failure_text(err)};
                });
            },
        },
        message);
}

}  // namespace zorvik::app
