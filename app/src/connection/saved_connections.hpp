// Saved network connections: the keyring account of a share, its secret in
// the keyring, the base URL that prefixes every location inside a
// connection, the matching of a saved tab location to a saved share, and the
// connection form (the connection editor's state) built for a plugin or
// filled from a saved share.
#pragma once

#include <expected>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/records.hpp"
#include "connection/keyring.hpp"
#include "zorvik/plugin_host/manifest.hpp"

namespace zorvik::connection {

// The keyring service of every entry.
inline constexpr std::string_view kKeyringService = "zorvik";

// "{scheme}:{user}@{host}:{port}", then "#" and the extra fields as
// "key=value" sorted by key and joined by ",". Inside every value the
// characters "%", ":", "@", "#", "," and "=" are written as "%" and two hex
// digits, so that two different shares never have one account text.
std::string keyring_account(const config::NetworkShare& share);

// The share's password; nothing when there is no entry or the keyring fails.
std::optional<std::string> load_share_secret(Keyring& keyring, const config::NetworkShare& share);
// Stores a password under the share's account; failures are logged only.
// The keyring's error text when it could not store the secret.
std::expected<void, std::string> save_share_secret(Keyring& keyring, const config::NetworkShare& share,
                                                  const std::string& secret);
// Deletes the share's entry; a failure is ignored.
void delete_share_secret(Keyring& keyring, const config::NetworkShare& share);

// The value at the position of the first field with `key` (empty text when
// there is none).
std::string connection_value(const std::vector<plugin_host::FieldSpec>& fields, const std::vector<std::string>& values,
                             std::string_view key);

// "{scheme}://{user@}{host}{:port}{/share}"; empty text without a host or a
// connection section.
std::string connection_base_url(std::string_view scheme, const plugin_host::ConnectionSpec* section,
                                const std::vector<std::string>& values);

// The path inside a connection that `location` names: the rest after
// `base_url` when the location is the base URL itself ("/") or continues it
// with "/"; nothing otherwise (also for an empty base URL).
std::optional<std::string> path_inside(std::string_view location, std::string_view base_url);

// The values of a saved share for a plugin's connection fields, in field
// order; secret fields (other than host, port and user) take `secret`.
std::vector<std::string> share_values(const plugin_host::ConnectionSpec* section, const config::NetworkShare& share,
                                      const std::string& secret);

// A saved tab location reopened over a saved share.
struct SavedLocation {
    const plugin_host::PluginManifest* manifest = nullptr;
    std::vector<std::string> values;  // with the secret, for the plugin only
    std::string base_url;
    std::string path;
};

// The first share (in list order) of the location's scheme whose base URL
// the location lies in, with that share's secret loaded from the keyring;
// nothing when the location is no network location or no share matches.
// Only the matching share's secret is read.
std::optional<SavedLocation> match_saved_location(const std::vector<plugin_host::PluginManifest>& manifests,
                                                  const std::vector<config::NetworkShare>& shares, Keyring& keyring,
                                                  const std::string& location);

// The connection editor's state.
struct ConnectionForm {
    std::vector<std::pair<std::string, std::string>> plugins;  // (id, name) offered
    std::vector<plugin_host::FieldSpec> fields;                // of the chosen plugin
    std::vector<std::string> values;                           // one per field
    std::string name;
    std::size_t plugin = 0;
    bool save = false;
};

// The editor for the manifests of kind "vfs" with a connection section, the
// `preferred` one chosen (clamped); nothing when none is offered.
std::optional<ConnectionForm> new_connection_form(const std::vector<plugin_host::PluginManifest>& manifests,
                                                  std::size_t preferred);

// The editor filled from a saved share (its plugin chosen, its values, its
// secret from the keyring, its label, save on); nothing when its plugin is
// not offered.
std::optional<ConnectionForm> load_connection_form(const config::NetworkShare& share,
                                                   const std::vector<plugin_host::PluginManifest>& manifests,
                                                   Keyring& keyring);

// Every secret field of the form has a non-empty value.
bool form_secrets_filled(const ConnectionForm& form);

// The share a confirmed form saves, and its secret (the last secret field).
std::pair<config::NetworkShare, std::string> share_from_form(const ConnectionForm& form);

// Replaces the first share with the same account text, else appends.
void remember_share(std::vector<config::NetworkShare>& shares, config::NetworkShare share);

}  // namespace zorvik::connection
