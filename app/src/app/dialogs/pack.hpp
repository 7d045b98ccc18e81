// The pack form: its state, its sub-messages and the rules of its fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include <string_view>
#include "app/panel_helpers.hpp"
#include "zorvik/plugin_host/manifest.hpp"

namespace zorvik::app {

namespace dialog {
// The pack form. `packer` and `level` index `packers` and the chosen
// packer's levels; readers clamp them. `existing`: the archive path that was
// found to exist at the last confirmation, while the form asks whether to
// overwrite it; confirming again with the same target overwrites.
struct Pack {
    std::vector<std::string> items;
    std::string target_dir;
    std::string name;
    std::vector<PackerChoice> packers;
    std::string password;
    std::string confirm;
    std::string volume_text;
    std::size_t packer = 0;
    std::size_t level = 0;
    bool encrypt = false;
    bool encrypt_names = false;
    bool reveal = false;
    std::optional<std::string> existing;
};
}  // namespace dialog

// The sub-messages of the pack dialog.
namespace pack {
struct NameEdited { std::string text; };
struct PackerChosen { std::size_t index = 0; };
struct LevelChosen { std::size_t index = 0; };
struct EncryptToggled { bool on = false; };
struct EncryptNamesToggled { bool on = false; };
struct PasswordEdited { std::string text; };
struct ConfirmEdited { std::string text; };
struct RevealToggled { bool on = false; };
struct VolumeSizeEdited { std::string text; };
struct Confirm {};
struct Close {};
}  // namespace pack
using PackMsg = std::variant<pack::NameEdited, pack::PackerChosen, pack::LevelChosen, pack::EncryptToggled,
                             pack::EncryptNamesToggled, pack::PasswordEdited, pack::ConfirmEdited,
                             pack::RevealToggled, pack::VolumeSizeEdited, pack::Confirm, pack::Close>;

namespace request {
// The pack form for `items` (local paths), creating the archive in `target_dir`.
struct Pack { std::vector<std::string> items; std::string target_dir; std::string name; };
}  // namespace request

// The pack form may be confirmed: a name that is not blank, a packer, and
// with encryption on a password-capable packer a password (matched by its
// confirmation unless it is shown).
bool pack_dialog_valid(const std::string& name, const std::vector<PackerChoice>& packers, std::size_t packer,
                       bool encrypt, const std::string& password, const std::string& confirm, bool reveal);
// A volume-size text that reads as a size: blank (one volume), or a whole
// number with an optional leading "+" and an optional K, M or G.
bool volume_text_valid(std::string_view text);
// The whole form: pack_dialog_valid, and a readable volume size where the
// chosen packer offers volumes.
bool pack_form_valid(const dialog::Pack& d);
// The packer the form has chosen (its index clamped); none without packers.
const PackerChoice* chosen_packer(const dialog::Pack& d);
// The offered packers: enabled packer plugins that can create archives,
// sorted by lower-cased name, ties by id.
std::vector<PackerChoice> offered_packers(const std::vector<plugin_host::PluginManifest>& manifests,
                                          const std::vector<std::string>& disabled_plugins);

}  // namespace zorvik::app
