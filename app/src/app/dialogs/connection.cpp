// The connection editor and the saved connections: opening them, their
// keys, connecting and their sub-messages.
#include "app/dialogs/connection.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/base/overloaded.hpp"
#include "zorvik/plugin_host/remote_vfs.hpp"
#include "zorvik/plugin_host/selection.hpp"

namespace zorvik::app {

using base::Overloaded;

// Starts with the enabled plugin at index 0. When no form can be made, an alert takes the editor's
// place.
bool App::open_dialog(request::NewConnection&) {
    if (auto form = connection::new_connection_form(enabled_plugins(*this), 0))
        dialog = std::move(*form);
    else
        dialog = dialog::Alert{i18n::tr("alert-no-connection-plugins"), i18n::tr("alert-no-connection-plugins-body")};
    return false;
}

bool App::open_dialog(request::NetworkShares&) {
    dialog = dialog::NetworkShares{config.network_shares, 0};
    return false;
}

// Enter in the editor's fields does nothing: only Connect connects.
std::optional<AppTask> App::dialog_key(dialog::ConnectionEditor&, const Key& key) {
    if (key.kind == cmd::KeyKind::Named && key.named == cmd::NamedKey::Enter) return AppTask::none();
    return std::nullopt;
}

// Enter on a row sends OpenShare, which connects at once if the secrets are there and otherwise
// shows the editor.
std::optional<AppTask> App::dialog_key(dialog::NetworkShares& d, const Key& key) {
    return list_key(d.selected, d.rows.size(), key,
                    [](std::size_t i) { return InnerMessage{inner::Connection{connections::OpenShare{i}}}; });
}

// Saves the connection if asked, then connects and opens the result at "/" in a new tab of the
// active panel. Saving comes first and does not depend on connecting: a failed connection still
// returns the task that writes the configuration.
AppTask App::confirm_dialog(dialog::ConnectionEditor& m) {
    if (m.plugin >= m.plugins.size()) return AppTask::none();
    const std::string id = m.plugins[m.plugin].first;
    AppTask out;
    // Why the password of a saved connection was not kept, for the user.
    std::optional<std::string> secret_lost;
    if (m.save) {
        auto [share, secret] = connection::share_from_form(m);
        // The secret goes to the keyring only; the share in the
        // configuration never holds it.
        if (!secret.empty()) {
            // A missing keyring or a failed store does not stop the connection. The reason is kept
            // in `secret_lost` and shown once the file system is there.
            if (!env.keyring)
                secret_lost = i18n::tr("connection-no-keyring");
            else if (auto stored = connection::save_share_secret(*env.keyring, share, secret); !stored)
                secret_lost = stored.error();
        }
        // The share is moved away here, so its secret has to be stored before this line.
        connection::remember_share(config.network_shares, std::move(share));
        out.add(save_config());
    }
    const auto* manifest = plugin_host::find_plugin_by_id(manifests, plugin_host::PluginKind::Vfs, id);
    VfsPtr vfs;
    if (manifest && env.connect_vfs) {
        // A plugin may have no connection section. Then the base address is built without one and
        // the mask of secret fields is empty.
        const auto* section = manifest->connection ? &*manifest->connection : nullptr;
        std::string base = connection::connection_base_url(id, section, m.values);
        auto mask = section ? plugin_host::secret_field_mask(*section) : std::vector<bool>{};
        vfs = env.connect_vfs(plugin_host::resolve_plugin_exe(*manifest, program_dir), m.values, std::move(base),
                              std::move(mask));
    }
    // Reached when the plugin is not found, when there is no connect function, or when that
    // function returns nothing.
    if (!vfs) {
        dialog = dialog::Alert{i18n::tr("alert-connection-failed"), i18n::tr_args("connection-no-plugin", {{"plugin", id}})};
        return out;
    }
    // The alert only informs: the new tab is still opened below.
    if (secret_lost)
        dialog = dialog::Alert{i18n::tr("alert-password-not-saved"),
                               i18n::tr_args("alert-password-not-saved-body", {{"error", *secret_lost}})};
    auto [tab, t] = Tab::open(std::move(vfs), "/");
    // The tab is added beside the existing ones, unlike a bookmark, which replaces the active tab.
    panels[active_side].push_active(std::move(tab));
    store_tabs_in_config();
    out.add(panel_task(std::move(t), active_side));
    begin_tab_load(active_side);
    out.add(save_config());
    return out;
}

// The pointers into the open dialog are null when another dialog, or none, is open, so a message
// that arrives after its dialog has closed finds nothing to change. They are not valid once
// `dialog` is reset or replaced.
AppTask App::update_connection(ConnectionMsg message) {
    auto* editor = dialog ? std::get_if<dialog::ConnectionEditor>(&*dialog) : nullptr;
    auto* list = dialog ? std::get_if<dialog::NetworkShares>(&*dialog) : nullptr;
    // A saved connection put into the editor: shown, or connected at once
    // when it has every secret it needs.
    auto open_form = [&](std::size_t index, bool connect) -> AppTask {
        if (!list || index >= list->rows.size()) return AppTask::none();
        auto form = connection::load_connection_form(list->rows[index], enabled_plugins(*this), *env.keyring);
        if (!form) return AppTask::none();
        if (connect && connection::form_secrets_filled(*form)) {
            // The share is already in the configuration, so confirm_dialog must not store it and
            // its secret again.
            form->save = false;
            // The form was built as a separate object, so it survives closing the list. Closing
            // comes before execute_dialog, which may put an alert into the slot.
            dialog.reset();
            return execute_dialog(std::move(*form));
        }
        dialog = std::move(*form);
        return AppTask::none();
    };
    return std::visit(Overloaded{
                          [&](connections::PluginChosen& m) -> AppTask {
                              // Another plugin brings other fields, so the whole form is replaced,
                              // including the typed values, the name and the save switch. If no
                              // form comes back, the current one stays.
                              if (editor)
                                  if (auto fresh = connection::new_connection_form(enabled_plugins(*this), m.index))
                                      dialog = std::move(*fresh);
                              return AppTask::none();
                          },
                          [&](connections::FieldEdited& m) -> AppTask {
                              // An index beyond the current fields is ignored, for example one
                              // sent for a plugin with more fields.
                              if (editor && m.index < editor->values.size())
                                  editor->values[m.index] = std::move(m.text);
                              return AppTask::none();
                          },
                          [&](connections::NameEdited& m) -> AppTask {
                              if (editor) editor->name = std::move(m.text);
                              return AppTask::none();
                          },
                          [&](connections::SaveToggled& m) -> AppTask {
                              if (editor) editor->save = m.on;
                              return AppTask::none();
                          },
                          [&](connections::OpenShare& m) { return open_form(m.index, true); },
                          [&](connections::EditShare& m) { return open_form(m.index, false); },
                          [&](connections::DeleteShare& m) -> AppTask {
                              auto& shares = config.network_shares;
                              if (m.index >= shares.size()) return AppTask::none();
                              // Copied before the erase because the keyring entry is looked up
                              // from the share itself.
                              const config::NetworkShare gone = shares[m.index];
                              shares.erase(shares.begin() + static_cast<std::ptrdiff_t>(m.index));
                              if (env.keyring) connection::delete_share_secret(*env.keyring, gone);
                              if (list) {
                                  list->rows = shares;
                                  // The selection stays within the list: with four shares and row
                                  // 3 selected, deleting one gives min(3, 2), so row 2.
                                  list->selected = shares.empty() ? 0 : std::min(list->selected, shares.size() - 1);
                              }
                              return save_config();
                          },
                          [&](connections::Connect&) -> AppTask {
                              if (!editor) return AppTask::none();
                              // Moved out before the reset, which would destroy the form. After
                              // this, `editor` must not be used.
                              Dialog d = std::move(*dialog);
                              dialog.reset();
                              return execute_dialog(std::move(d));
                          },
                          [&](connections::Close&) -> AppTask {
                              // Closes only the editor or the list, so a late Close leaves an
                              // alert or any other dialog open.
                              if (editor || list) dialog.reset();
                              return AppTask::none();
                          },
                      },
                      message);
}

}  // namespace zorvik::app
