// The pack dialog: opening it, its sub-messages, its confirmation (the
// held-back pack job and the symbolic-link scan) and the scan's answer.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "app/dialogs/pack.hpp"

#include "app/app.hpp"
#include "config/records.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/overloaded.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/plugin_host/selection.hpp"

namespace zorvik::app {

namespace {

using base::Overloaded;

std::string lower(std::string s) {
    // The cast to unsigned char is needed: std::tolower is undefined for negative values, which
    // bytes of non-ASCII names can be where char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The default volume size: one archive, as the field's help says.
constexpr std::string_view kSingleVolume;

// The pack could not start: the packer's plugin could not be reached.
dialog::Alert pack_failed_alert(const std::string& packer) {
    return dialog::Alert{i18n::tr("alert-pack-failed"), i18n::tr_args("alert-pack-failed-body", {{"packer", packer}})};
}

}  // namespace

// ---------------------------------------------------------------- helpers

bool pack_dialog_valid(const std::string& name, const std::vector<PackerChoice>& packers, std::size_t packer,
                       bool encrypt, const std::string& password, const std::string& confirm, bool reveal) {
    // The test for no packers has to come before the clamp below, where size() - 1 would wrap
    // around for an empty list.
    if (base::trim_space(name).empty() || packers.empty()) return false;
    const PackerChoice& p = packers[std::min(packer, packers.size() - 1)];
    // Password fields are ignored for a packer without password support, so leftovers from an
    // earlier choice do not block the form.
    if (!encrypt || !p.supports_password) return true;
    if (password.empty()) return false;
    // A shown password needs no second entry, and update_pack empties the confirmation when reveal
    // is switched on.
    if (reveal) return true;
    return password == confirm;
}

// Peels the text from the end: trim, unit letter, trim again, one leading plus, then digits. " +10
// m " becomes "10" with factor 1048576. "K" or "+" alone is refused since no digits remain.
bool volume_text_valid(std::string_view text) {
    std::string_view s = base::trim_space(text);
    if (s.empty()) return true;
    std::uint64_t factor = 1;
    switch (s.back()) {
        case 'K':
        case 'k':
            factor = 1024ULL;
            break;
        case 'M':
        case 'm':
            factor = 1048576ULL;
            break;
        case 'G':
        case 'g':
            factor = 1073741824ULL;
            break;
        default:
            break;
    }
    // A factor other than 1 means a unit letter was found, so the last character is cut off; the
    // second trim allows a space before the unit.
    if (factor != 1) s = base::trim_space(s.substr(0, s.size() - 1));
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
    // The digits must reach the end of the text, so "1.5G" fails at the point, and a number too
    // large for 64 bits fails through ec.
    if (ec != std::errc() || end != s.data() + s.size()) return false;
    // Tests by division that value times factor fits in 64 bits without computing the product.
    // 17179869183G passes, while 17179869184G would be exactly 2^64 and is refused. Zero is let
    // through first to avoid dividing by it.
    return value == 0 || factor <= UINT64_MAX / value;
}

// The pointer leads into d.packers, so it is valid just as long as that list is left alone. With
// three packers, an index of 5 gives the last one.
const PackerChoice* chosen_packer(const dialog::Pack& d) {
    if (d.packers.empty()) return nullptr;
    return &d.packers[std::min(d.packer, d.packers.size() - 1)];
}

bool pack_form_valid(const dialog::Pack& d) {
    if (!pack_dialog_valid(d.name, d.packers, d.packer, d.encrypt, d.password, d.confirm, d.reveal)) return false;
    const PackerChoice* p = chosen_packer(d);
    // p cannot be null here, because pack_dialog_valid has already refused a form without packers.
    // The volume text is not looked at when the packer has no volumes.
    return !p->supports_chunking || volume_text_valid(d.volume_text);
}

// The archive the form would write; nothing while it cannot be confirmed.
std::optional<std::string> pack_destination(const dialog::Pack& d) {
    if (!pack_form_valid(d)) return std::nullopt;
    // The name is trimmed here as well as in the check: " docs " with extension "zip" gives
    // docs.zip in the target folder.
    const std::string file_name = std::string(base::trim_space(d.name)) + "." + chosen_packer(d)->extension;
    return base::path_join(d.target_dir, file_name);
}

std::vector<PackerChoice> offered_packers(const std::vector<plugin_host::PluginManifest>& manifests,
                                          const std::vector<std::string>& disabled_plugins) {
    auto out = packer_choices(manifests, disabled_plugins);
    std::stable_sort(out.begin(), out.end(), [](const PackerChoice& a, const PackerChoice& b) {
        const std::string la = lower(a.name), lb = lower(b.name);
        // Equal names fall back to the id, so the order does not depend on the order of the
        // manifests.
        if (la != lb) return la < lb;
        return a.id < b.id;
    });
    return out;
}

// ---------------------------------------------------------------- opening

bool App::open_dialog(request::Pack& r) {
    auto packers = offered_packers(manifests, config.disabled_plugins);
    if (packers.empty()) {
        dialog = dialog::Alert{i18n::tr("alert-no-packer-plugins"), i18n::tr("alert-no-packer-plugins-body")};
        return false;
    }
    const config::PackPrefs& prefs = config.pack;
    dialog::Pack d;
    d.items = std::move(r.items);
    d.target_dir = std::move(r.target_dir);
    d.name = std::move(r.name);
    // Looks for the packer used last time. If it is no longer offered, the index stays 0, the
    // first in the sorted list.
    for (std::size_t i = 0; i < packers.size(); ++i)
        if (packers[i].id == prefs.last_packer) {
            d.packer = i;
            break;
        }
    const PackerChoice& p = packers[d.packer];
    auto lv = std::find(p.compression_levels.begin(), p.compression_levels.end(), prefs.compression);
    // The saved level is a text and is turned back into an index into this packer's list. With
    // levels "a", "b", "c" a saved "c" gives 2; a text the packer does not have gives 0.
    d.level = lv == p.compression_levels.end() ? 0 : static_cast<std::size_t>(lv - p.compression_levels.begin());
    if (p.supports_chunking)
        d.volume_text = base::trim_space(prefs.chunk_size).empty() ? std::string(kSingleVolume) : prefs.chunk_size;
    d.packers = std::move(packers);
    dialog = std::move(d);
    return true;
}

// ---------------------------------------------------------------- sub-messages

AppTask App::update_pack(PackMsg message) {
    auto* open = dialog ? std::get_if<dialog::Pack>(&*dialog) : nullptr;
    return std::visit(Overloaded{
                          [&](pack::NameEdited& m) -> AppTask {
                              if (open) {
                                  open->name = std::move(m.text);
                                  // A new name means another archive, so the earlier overwrite
                                  // question no longer applies and must be asked again.
                                  open->existing.reset();
                              }
                              return AppTask::none();
                          },
                          [&](pack::PackerChosen& m) -> AppTask {
                              if (open && m.index < open->packers.size()) {
                                  open->packer = m.index;
                                  const std::size_t n = open->packers[m.index].compression_levels.size();
                                  // Keeps the level inside the new packer's list: level 5 with
                                  // three levels becomes 2. The max avoids a wrap-around for a
                                  // packer without levels, which gives 0.
                                  open->level = std::min(open->level, std::max<std::size_t>(n, 1) - 1);
                                  // Another packer can bring another extension and with it another
                                  // destination, so the overwrite question is dropped.
                                  open->existing.reset();
                              }
                              return AppTask::none();
                          },
                          [&](pack::LevelChosen& m) -> AppTask {
                              if (open) open->level = m.index;
                              return AppTask::none();
                          },
                          [&](pack::EncryptToggled& m) -> AppTask {
                              if (open) {
                                  open->encrypt = m.on;
                                  if (!m.on) {
                                      // Switching encryption off also wipes both password texts
                                      // and the options that depend on them, so switching it on
                                      // again starts from an empty form.
                                      open->password.clear();
                                      open->confirm.clear();
                                      open->encrypt_names = false;
                                      open->reveal = false;
                                  }
                              }
                              return AppTask::none();
                          },
                          [&](pack::EncryptNamesToggled& m) -> AppTask {
                              if (open) open->encrypt_names = m.on;
                              return AppTask::none();
                          },
                          [&](pack::PasswordEdited& m) -> AppTask {
                              if (open) open->password = std::move(m.text);
                              return AppTask::none();
                          },
                          [&](pack::ConfirmEdited& m) -> AppTask {
                              if (open) open->confirm = std::move(m.text);
                              return AppTask::none();
                          },
                          [&](pack::RevealToggled& m) -> AppTask {
                              if (open) {
                                  open->reveal = m.on;
                                  // The confirmation is not needed while the password shows. When
                                  // it is hidden again, the empty field makes the form invalid
                                  // until the password is repeated.
                                  if (m.on) open->confirm.clear();
                              }
                              return AppTask::none();
                          },
                          [&](pack::VolumeSizeEdited& m) -> AppTask {
                              if (open) open->volume_text = std::move(m.text);
                              return AppTask::none();
                          },
                          [&](pack::Confirm&) -> AppTask {
                              if (!dialog) return AppTask::none();
                              // The form leaves the slot before it is confirmed. confirm_pack puts
                              // it back itself where the form has to stay open.
                              Dialog d = std::move(*dialog);
                              dialog.reset();
                              return execute_dialog(std::move(d));
                          },
                          [&](pack::Close&) -> AppTask {
                              // The form, and the password in it, goes with the slot.
                              close_dialog_slot();
                              return AppTask::none();
                          },
                      },
                      message);
}

// ---------------------------------------------------------------- confirmation

AppTask App::confirm_dialog(dialog::Pack& d) { return confirm_pack(d, std::nullopt); }

// Second step of a confirmation: confirm_pack started the look at the destination, and this runs
// it again with the answer. The path is computed afresh, so edits made meanwhile void the answer;
// an invalid form has no path and matches nothing.
AppTask App::on(msg::PackDestinationRead& m) {
    auto* open = dialog ? std::get_if<dialog::Pack>(&*dialog) : nullptr;
    // An answer for a form that has gone or now names another archive is
    // not a confirmation.
    if (!open || pack_destination(*open) != m.destination) return AppTask::none();
    dialog::Pack d = std::move(*open);
    dialog.reset();
    return confirm_pack(d, m.exists);
}

// Can run up to three times for one archive: first without an answer, to start the look; then with
// it, to ask or go on; and after a yes to the question, with d.existing equal to the destination,
// which skips the look.
AppTask App::confirm_pack(dialog::Pack& d, std::optional<bool> destination_exists) {
    if (!pack_form_valid(d)) {
        dialog = std::move(d);
        return AppTask::none();
    }
    const PackerChoice c = *chosen_packer(d);
    const plugin_host::PluginManifest* manifest = nullptr;
    // The form carries its own packer list from when it was opened, so the id is looked up again
    // in the manifests; if it is gone, an alert takes the form's place.
    for (const auto& m : manifests)
        if (m.id == c.id && m.kind == plugin_host::PluginKind::Packer) {
            manifest = &m;
            break;
        }
    if (!manifest) {
        dialog =
            dialog::Alert{i18n::tr("alert-pack-failed"), i18n::tr_args("alert-pack-failed-body", {{"packer", c.id}})};
        return AppTask::none();
    }
    const std::string exe = plugin_host::resolve_plugin_exe(*manifest, program_dir);
    const std::string destination = *pack_destination(d);

    // An archive of that name is there already: ask before replacing it. A
    // second confirmation after the question replaces it; before that, the
    // form stays open while a task looks.
    const bool overwrite = d.existing == destination;
    if (!overwrite && !destination_exists) {
        dialog = std::move(d);
        return AppTask::run([exists = env.path_exists, destination]() -> Message {
            return msg::PackDestinationRead{destination, exists && exists(destination)};
        });
    }
    // Reading destination_exists is sound here, because the branch above has returned for an empty
    // one.
    if (!overwrite && *destination_exists) {
        d.existing = destination;
        dialog = std::move(d);
        return AppTask::none();
    }

    // The choices are remembered; the password never is.
    config.pack.last_packer = c.id;
    // The level is saved as its text, which open_dialog searches for, and not as an index, which
    // would mean something else for another packer. An index out of range saves an empty text.
    config.pack.compression = d.level < c.compression_levels.size() ? c.compression_levels[d.level] : std::string();
    config.pack.chunk_size = c.supports_chunking ? d.volume_text : std::string();
    // The save is a task of its own, so the returns below must hand back out or the choices would
    // not be written.
    AppTask out = save_config();

    ops::PackJob job;
    job.archive = destination;
    for (const auto& item : d.items) job.sources.emplace_back(item, base::path_file_name(item).value_or("item"));
    job.password = d.encrypt && c.supports_password ? d.password : std::string();
    job.volume_size = config::volume_size_from_text(d.volume_text);
    job.level = static_cast<std::uint32_t>(d.level);
    // Name encryption needs both switches and both abilities of the packer, since the switch can
    // stay on after a change to a packer that lacks it.
    job.encrypt_names = d.encrypt_names && d.encrypt && c.supports_password && c.supports_encrypt_names;
    job.total_files = 0;
    job.overwrite = overwrite;
    if (!env.open_archive) {
        dialog = pack_failed_alert(c.id);
        return out;
    }

    active_tab().marked.clear();
    held_job.reset();
    // The job is held back without a file system or file total. on(PackChecked) fills these in, so
    // it must be in place before the task's answer arrives.
    held_job.emplace(ops::TransferJob{std::move(job)}, job_refresh(active_side, std::nullopt));
    // The archive's file system is made in the task, beside the look at the
    // sources.
    out.add(AppTask::run([items = d.items, open = env.open_archive, exe, destination, packer = c.id]() -> Message {
        auto r = ops::scan_pack_sources_task(items);
        return msg::PackChecked{std::move(r.link_paths), r.link_count, r.file_count, open(exe, destination), packer};
    }));
    return out;
}

AppTask App::enqueue_pending_job() {
    if (!held_job) return AppTask::none();
    auto [job, refresh] = std::move(*held_job);
    // The slot is emptied before the job is queued, so a second call finds nothing and cannot
    // queue it twice.
    held_job.reset();
    return enqueue_request(std::move(job), refresh);
}

// ---------------------------------------------------------------- answers

AppTask App::on(msg::PackChecked& m) {
    // Without a held job there is nothing the answer could complete, so it is dropped.
    if (!held_job) return AppTask::none();
    if (auto* p = std::get_if<ops::PackJob>(&held_job->first)) {
        // No file system means the plugin could not be reached: the job is discarded, not left for
        // a later confirmation to queue.
        if (!m.vfs) {
            held_job.reset();
            dialog = pack_failed_alert(m.packer);
            return AppTask::none();
        }
        p->vfs = std::move(m.vfs);
        p->total_files = m.file_total;
    }
    // Without links the job goes straight to the queue. Otherwise it stays held until the notice
    // is confirmed.
    if (m.link_count == 0) return enqueue_pending_job();
    // The list is cut to its limit, while link_count still carries the full number for the notice.
    if (m.links.size() > ops::kPackScanKeptLinks) m.links.resize(ops::kPackScanKeptLinks);
    dialog = dialog::PackSymlinks{std::move(m.links), m.link_count, dialog::ButtonFocus::Confirm};
    return AppTask::none();
}

}  // namespace zorvik::app
