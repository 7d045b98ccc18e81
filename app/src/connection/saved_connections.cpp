// Saved network connections and their keyring secrets.
#include "connection/saved_connections.hpp"

#include <algorithm>

#include "zorvik/base/log.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/text.hpp"
#include "zorvik/plugin_host/selection.hpp"

namespace zorvik::connection {

namespace {

constexpr std::string_view kLogTarget = "zorvik::config";

using plugin_host::ConnectionSpec;
using plugin_host::FieldKind;
using plugin_host::FieldSpec;
using plugin_host::PluginKind;
using plugin_host::PluginManifest;

// Escapes the separators of the account text, and the percent sign itself so that the result stays
// unambiguous: "a@b" becomes "a%40b", while a literal "a%40b" becomes "a%2540b".
std::string escape(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '%' || c == ':' || c == '@' || c == '#' || c == ',' || c == '=') {
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// A null section yields a shared empty list, so callers can loop without a check. Otherwise the
// reference is valid only as long as the section.
const std::vector<FieldSpec>& fields_of(const ConnectionSpec* section) {
    static const std::vector<FieldSpec> none;
    return section ? section->fields : none;
}

}  // namespace

// User "a@b" on host "nas", scheme "sftp", port 22 and a field share=x give
// "sftp:a%40b@nas:22#share=x". The label is not included, so renaming a share keeps its secret,
// while changing any other part points to a different entry. The format must stay stable, or
// stored secrets are no longer found.
std::string keyring_account(const config::NetworkShare& share) {
    std::string out =
        escape(share.scheme) + ":" + escape(share.user) + "@" + escape(share.host) + ":" + std::to_string(share.port);
    if (!share.fields.empty()) {
        out += '#';
        bool first = true;
        for (const auto& [key, value] : share.fields) {  // std::map: byte order of the keys
            if (!first) out += ',';
            first = false;
            out += escape(key) + "=" + escape(value);
        }
    }
    return out;
}

// A keyring failure and a missing entry look the same to the caller; only the log tells them
// apart. The log lines carry the account text, not the secret.
std::optional<std::string> load_share_secret(Keyring& keyring, const config::NetworkShare& share) {
    const std::string account = keyring_account(share);
    auto r = keyring.load(std::string(kKeyringService), account);
    if (!r) {
        log::warn(kLogTarget, "keychain: failed to load secret for " + account + ": " + r.error());
        return std::nullopt;
    }
    if (!*r) {
        log::warn(kLogTarget, "keychain: no entry found for " + account);
        return std::nullopt;
    }
    log::info(kLogTarget, "keychain: loaded secret for " + account);
    return std::move(*r);
}

std::expected<void, std::string> save_share_secret(Keyring& keyring, const config::NetworkShare& share,
                                                  const std::string& secret) {
    const std::string account = keyring_account(share);
    auto r = keyring.store(std::string(kKeyringService), account, secret);
    if (!r) {
        log::warn(kLogTarget, "keychain: failed to save secret for " + account + ": " + r.error());
        return r;
    }
    log::info(kLogTarget, "keychain: saved secret for " + account);
    return {};
}

// The account is rebuilt from the share as passed, so after an edit the old entry can only be
// deleted with the share's old values.
void delete_share_secret(Keyring& keyring, const config::NetworkShare& share) {
    (void)keyring.remove(std::string(kKeyringService), keyring_account(share));
}

std::string connection_value(const std::vector<FieldSpec>& fields, const std::vector<std::string>& values,
                             std::string_view key) {
    // Fields and values are parallel lists paired by position. The shorter length bounds the loop,
    // so a field without a value counts as not found.
    const std::size_t n = std::min(fields.size(), values.size());
    for (std::size_t i = 0; i < n; ++i)
        if (fields[i].key == key) return values[i];
    return {};
}

std::string connection_base_url(std::string_view scheme, const ConnectionSpec* section,
                                const std::vector<std::string>& values) {
    if (!section) return {};
    const auto& fields = section->fields;
    const std::string host = connection_value(fields, values, "host");
    if (host.empty()) return {};
    const std::string user = connection_value(fields, values, "user");
    const std::string port = connection_value(fields, values, "port");
    const std::string share = connection_value(fields, values, "share");
    // The port is left out of the URL when it equals the default of the first port field, so a
    // share saved with port 0 and one saved with the default port share one base URL.
    std::string port_default;
    for (const auto& f : fields)
        if (f.key == "port") {
            port_default = f.default_value;
            break;
        }
    std::string out(scheme);
    out += "://";
    if (!user.empty()) out += user + "@";
    out += host;
    if (!port.empty() && port != port_default) out += ":" + port;
    if (!share.empty()) out += "/" + share;
    return out;
}

std::optional<std::string> path_inside(std::string_view location, std::string_view base_url) {
    // Every text starts with an empty one, so without the first test an empty base URL would match
    // any location beginning with a slash.
    if (base_url.empty() || !location.starts_with(base_url)) return std::nullopt;
    std::string_view rest = location.substr(base_url.size());
    if (rest.empty()) return std::string("/");
    if (rest.front() != '/') return std::nullopt;  // "ftp://nas" does not cover "ftp://nas2"
    return std::string(rest);
}

std::vector<std::string> share_values(const ConnectionSpec* section, const config::NetworkShare& share,
                                      const std::string& secret) {
    std::vector<std::string> out;
    // Exactly one value is pushed per field, which keeps the result parallel to the field list as
    // connection_value needs. Port 0 means "not set" and takes the field's default.
    for (const auto& f : fields_of(section)) {
        if (f.key == "host")
            out.push_back(share.host);
        else if (f.key == "port")
            out.push_back(share.port ? std::to_string(share.port) : f.default_value);
        else if (f.key == "user")
            out.push_back(share.user);
        else if (f.kind == FieldKind::Secret)
            out.push_back(secret);
        else if (auto it = share.fields.find(f.key); it != share.fields.end())
            out.push_back(it->second);
        else
            out.push_back(f.default_value);
    }
    return out;
}

std::optional<SavedLocation> match_saved_location(const std::vector<PluginManifest>& manifests,
                                                  const std::vector<config::NetworkShare>& shares, Keyring& keyring,
                                                  const std::string& location) {
    // A location without "://" is not a network location and ends the search before any plugin or
    // share is looked at.
    const auto sep = location.find("://");
    if (sep == std::string::npos) return std::nullopt;
    const std::string scheme = location.substr(0, sep);
    const PluginManifest* m = plugin_host::find_plugin_by_id(manifests, PluginKind::Vfs, scheme);
    if (!m) return std::nullopt;
    // Without a connection section the base URL is empty, and path_inside then rejects every
    // share.
    const ConnectionSpec* section = m->connection ? &*m->connection : nullptr;
    for (const auto& share : shares) {
        if (share.scheme != scheme) continue;
        // The base URL holds no secret: the match is decided before any
        // secret is read, so only the matching share's entry is opened.
        const std::string base = connection_base_url(scheme, section, share_values(section, share, {}));
        auto path = path_inside(location, base);
        if (!path) continue;
        SavedLocation out;
        // Points into the caller's manifests, so the result must not outlive that vector or be
        // used after it is changed.
        out.manifest = m;
        // The values are built a second time, now with the secret. If none can be loaded the match
        // still stands, with empty text in the secret fields.
        out.values = share_values(section, share, load_share_secret(keyring, share).value_or(""));
        out.base_url = base;
        out.path = std::move(*path);
        return out;
    }
    return std::nullopt;
}

std::optional<ConnectionForm> new_connection_form(const std::vector<PluginManifest>& manifests, std::size_t preferred) {
    auto offered = plugin_host::connectable_vfs_plugins(manifests);
    // This check also protects the clamp below, where size() - 1 on an empty list would wrap to a
    // huge index.
    if (offered.empty()) return std::nullopt;
    ConnectionForm f;
    for (const PluginManifest* m : offered) f.plugins.emplace_back(m->id, m->name);
    // With three plugins offered, a preferred index of 7 becomes 2.
    f.plugin = std::min(preferred, offered.size() - 1);
    // Reads the connection section without a check, relying on connectable_vfs_plugins to offer
    // only manifests that have one.
    f.fields = offered[f.plugin]->connection->fields;
    for (const auto& field : f.fields) f.values.push_back(field.default_value);
    return f;
}

std::optional<ConnectionForm> load_connection_form(const config::NetworkShare& share,
                                                   const std::vector<PluginManifest>& manifests, Keyring& keyring) {
    auto offered = plugin_host::connectable_vfs_plugins(manifests);
    auto it =
        std::find_if(offered.begin(), offered.end(), [&](const PluginManifest* m) { return m->id == share.scheme; });
    if (it == offered.end()) return std::nullopt;
    // The offered list holds pointers but new_connection_form takes manifests, so they are copied
    // in the same order to keep the found index valid. The form copies ids, names and fields, so
    // nothing in it refers to this temporary list.
    std::vector<PluginManifest> list;
    list.reserve(offered.size());
for (const PluginManifest* m : offered) list.push_back(*m);
    auto form = new_connection_form(list, static_cast<std::size_t>(it - offered.begin()));
    if (!form) return std::nullopt;
    // Read only once the plugin is known to be offered, so a share that cannot be edited causes no
    // keyring access.
    const std::optional<std::string> secret = load_share_secret(keyring, share);
    form->name = share.label;
    form->save = true;
    const std::size_t n = std::min(form->fields.size(), form->values.size());
    // The form starts with the plugin's defaults and saved values replace them. A port of 0, a
    // secret that could not be loaded or a field the share does not have leaves the default in
    // place.
    for (std::size_t i = 0; i < n; ++i) {
        const FieldSpec& f = form->fields[i];
        std::string& v = form->values[i];
        if (f.key == "host")
            v = share.host;
        else if (f.key == "port") {
            if (share.port) v = std::to_string(share.port);
        } else if (f.key == "user")
            v = share.user;
        else if (f.kind == FieldKind::Secret) {
            if (secret) v = *secret;
        } else if (auto e = share.fields.find(f.key); e != share.fields.end())
            v = e->second;
    }
    return form;
}

bool form_secrets_filled(const ConnectionForm& form) {
    const std::size_t n = std::min(form.fields.size(), form.values.size());
    // Runs over all fields rather than the shared length, so a secret field without a value counts
    // as unfilled. The index test must come before the access to values. A form with no secret
    // fields passes.
    for (std::size_t i = 0; i < form.fields.size(); ++i)
        if (form.fields[i].kind == FieldKind::Secret && (i >= n || form.values[i].empty())) return false;
    return true;
}

std::pair<config::NetworkShare, std::string> share_from_form(const ConnectionForm& form) {
    config::NetworkShare s;
    std::string secret;
    const std::size_t n = std::min(form.fields.size(), form.values.size());
    for (std::size_t i = 0; i < n; ++i) {
        const FieldSpec& f = form.fields[i];
        const std::string& v = form.values[i];
        // Secret values are returned beside the share and not put into its fields, which
        // config_to_toml writes out as plain text.
        if (f.kind == FieldKind::Secret)
            secret = v;
        else if (f.key == "host")
            s.host = v;
        else if (f.key == "port")
            s.port = base::parse_port(v, 0);
        else if (f.key == "user")
            s.user = v;
        else if (!v.empty())
            s.fields[f.key] = v;
    }
    // An index outside the plugin list gives an empty scheme instead of an invalid read.
    const std::string id = form.plugin < form.plugins.size() ? form.plugins[form.plugin].first : std::string();
    s.scheme = id;
    const std::string_view name = base::trim_space(form.name);
    // The label falls back from the trimmed name to the host, then to the plugin id: a name of
    // only spaces with host "nas" gives "nas".
    s.label = !name.empty() ? std::string(name) : !s.host.empty() ? s.host : id;
    return {std::move(s), std::move(secret)};
}

void remember_share(std::vector<config::NetworkShare>& shares, config::NetworkShare share) {
    // Computed before the share is moved from. As the label is not part of the account, saving the
    // same connection under a new name replaces the old record in place. That keeps its position,
    // which matters because match_saved_location takes the first match.
    const std::string account = keyring_account(share);
    for (auto& s : shares)
        if (keyring_account(s) == account) {
            s = std::move(share);
            return;
        }
    shares.push_back(std::move(share));
}

}  // namespace zorvik::connection
