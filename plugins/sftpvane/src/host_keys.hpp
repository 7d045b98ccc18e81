// The server's host key against the user's known-hosts file (OpenSSH
// format): a listed key goes on, a different or differently typed key is
// refused, an unknown host is recorded by appending one line under a lock.
#pragma once

#include <libssh2.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::sftpvane {

// "SHA256:" and the unpadded base64 of a 32-byte digest, as OpenSSH shows it.
std::string sha256_fingerprint(std::string_view digest);
// Unpadded base64 (standard alphabet).
std::string base64_unpadded(std::string_view bytes);
// The short key type name OpenSSH uses ("ED25519", "ECDSA", "RSA", "DSA").
std::string host_key_type_label(int libssh2_hostkey_type);
// The host's name in known_hosts: "host" for port 22, else "[host]:port".
std::string known_hosts_name(const std::string& host, std::uint16_t port);
// `$HOME/.ssh/known_hosts`, the home folder taken from the password
// database when HOME is unset.
std::string default_known_hosts_path();

// Host-key algorithms with those of the keys recorded for the host first, so
// a server holding several keys offers the one the user already trusts.
// Nothing when the file has no entry for the host.
std::optional<std::string> preferred_host_key_methods(LIBSSH2_SESSION* session, const std::string& host,
                                                      std::uint16_t port, const std::string& known_hosts);

// Checks the key the session's handshake received. The error text names the
// host, the reason, the key type and its fingerprint. A newly recorded key
// is reported on standard error with its fingerprint.
std::expected<void, std::string> verify_host_key(LIBSSH2_SESSION* session, const std::string& host, std::uint16_t port,
                                                 const std::string& known_hosts);

}  // namespace zorvik::sftpvane
