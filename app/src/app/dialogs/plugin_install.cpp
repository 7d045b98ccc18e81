// The confirmation before a plugin program is installed: the chosen file
// (its digest taken on the pool) opens it, its sub-messages start the
// install, and the install's result.
#include "app/dialogs/plugin_install.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "zorvik/base/overloaded.hpp"

namespace zorvik::app {

using base::Overloaded;

// Carries a plugin install from the picked file to the list of manifests, each step ending in a
// message that starts the next. Digest and size are taken in a task and come back as
// PluginFileChosen, which opens the confirmation. Its Install step sends the approved digest along
// with the request and shows the settings page as installing; PluginInstallDone then puts the
// error on that page or adds the new manifests. The tasks own copies of what they use, env
// functions included, so they don't read App's state.
AppTask App::on(msg::PluginFilePicked& m) {
    // The digest reads the whole file: on the pool.
    return AppTask::run([digest = env.digest_plugin_file, path = std::move(m.path)]() -> Message {
        // The error text fills the digest field from the start, so without a digest function the
        // confirmation still opens, with size 0 and that text where the hash would be.
        plugin_install::PickedPluginFile picked{path, 0, std::string(plugin_install::kHashError)};
        if (digest) picked = digest(path);
        return msg::PluginFileChosen{std::move(picked.path), std::move(picked.sha256), picked.size};
    });
}

AppTask App::on(msg::PluginFileChosen& m) {
    if (dialog)
        if (auto* s = std::get_if<dialog::Settings>(&*dialog)) s->state.installing = false;
    dialog::PluginInstall d;
    // Must come before the next line, which moves m.source away.
    d.target = plugin_install::install_target(user_plugin_dir, m.source);
    d.source = std::move(m.source);
    d.sha256 = std::move(m.sha256);
    d.size = m.size;
    dialog = std::move(d);
    return AppTask::none();
}

AppTask App::on(msg::PluginInstallDone& m) {
    if (!m.result) {
        Dialog d = settings_dialog();
        auto& s = std::get<dialog::Settings>(d).state;
        s.install_error = std::move(m.result.error());
        s.installing = false;
        dialog = std::move(d);
        return AppTask::none();
    }
    for (auto& nm : *m.result) {
        // An id already listed keeps its old manifest and the new one is dropped: with a and b
        // listed, a result of b and c leaves a, b, c. The check runs against the growing list, so
        // an id repeated within the result is added once.
        const bool known = std::any_of(manifests.begin(), manifests.end(),
                                       [&](const plugin_host::PluginManifest& o) { return o.id == nm.id; });
        if (!known) manifests.push_back(std::move(nm));
    }
    dialog = settings_dialog();
    return AppTask::none();
}

AppTask App::update_plugin_install(PluginInstallMsg message) {
    auto* open = dialog ? std::get_if<dialog::PluginInstall>(&*dialog) : nullptr;
    return std::visit(Overloaded{
                          [&](install::AckToggled& m) -> AppTask {
                              if (open) open->ack = m.on;
                              return AppTask::none();
                          },
                          [&](install::Install&) -> AppTask {
                              // Without a digest there is nothing to check the copy against.
                              if (!open || !open->ack || !plugin_install::is_sha256_text(open->sha256))
                                  return AppTask::none();
                              // The request takes copies because open points into dialog, and the
                              // assignment below destroys what it points to.
                              plugin_install::InstallRequest r;
                              r.source = open->source;
                              r.target = open->target;
                              r.approved_sha256 = open->sha256;
                              r.base_dir = program_dir;
                              r.user_plugin_dir = user_plugin_dir;
                              Dialog d = settings_dialog();
                              std::get<dialog::Settings>(d).state.installing = true;
                              dialog = std::move(d);
                              return AppTask::run([run_install = env.install_plugin, r = std::move(r)]() -> Message {
                                  if (!run_install)
                                      return msg::PluginInstallDone{
                                          std::unexpected(std::string("plugin installs are not available"))};
                                  return msg::PluginInstallDone{run_install(r)};
                              });
                          },
                          [&](install::Cancel&) -> AppTask {
                              // A late Cancel, arriving when another dialog is shown, must not
                              // replace that one.
                              if (open) dialog = settings_dialog();
                              return AppTask::none();
                          },
                      },
                      message);
}

}  // namespace zorvik::app
