// The Secret Service keyring against a real gnome-keyring-daemon (run by
// keyring_session.sh), with secret-tool as the oracle: what is saved can be
// looked up by other clients under service and account, two shares with
// similar account texts keep their own secrets, deleting removes only its
// own entry; and without a session bus the keyring answers errors and the
// saved-connection helpers fall back without crashing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "connection/saved_connections.hpp"

using namespace zorvik;
using namespace zorvik::connection;

namespace {

// What `secret-tool lookup service zorvik account ACCOUNT` prints.
std::string oracle_lookup(const std::string& account) {
    std::string quoted = "'";
    for (char c : account) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    const std::string command = "secret-tool lookup service zorvik account " + quoted + " 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return "<popen failed>";
    std::string out;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

config::NetworkShare share(std::string user, std::string host, std::uint16_t port,
                           std::map<std::string, std::string> fields = {}) {
    config::NetworkShare s;
    s.scheme = "smb";
    s.user = std::move(user);
    s.host = std::move(host);
    s.port = port;
    s.fields = std::move(fields);
    return s;
}

}  // namespace

TEST(KeyringWithDaemon, SaveLoadOverwriteAndDelete) {
    SecretServiceKeyring k;
    const auto s = share("bob", "nas", 445, {{"share", "docs"}});
    EXPECT_EQ(load_share_secret(k, s), std::nullopt);
    save_share_secret(k, s, "pässword 1");
    EXPECT_EQ(oracle_lookup(keyring_account(s)), "pässword 1");
    EXPECT_EQ(load_share_secret(k, s), std::optional<std::string>("pässword 1"));
    save_share_secret(k, s, "second");
    EXPECT_EQ(load_share_secret(k, s), std::optional<std::string>("second"));
    delete_share_secret(k, s);
    EXPECT_EQ(oracle_lookup(keyring_account(s)), "");
    EXPECT_EQ(load_share_secret(k, s), std::nullopt);
    delete_share_secret(k, s);  // again: nothing there, no harm
}

TEST(KeyringWithDaemon, SharesWithSimilarNamesKeepTheirOwnSecrets) {
    SecretServiceKeyring k;
    // Without escaping, a and b would both be "smb:a@b@c:0", and c and d both
    // "smb:u@h:0#share=x,y=z"; e is a prefix of f.
    const config::NetworkShare shares[] = {
        share("a@b", "c", 0),
        share("a", "b@c", 0),
        share("u", "h", 0, {{"share", "x,y=z"}}),
        share("u", "h", 0, {{"share", "x"}, {"y", "z"}}),
        share("u", "nas", 0),
        share("u", "nas2", 0),
    };
    for (std::size_t i = 0; i < std::size(shares); ++i) save_share_secret(k, shares[i], "secret-" + std::to_string(i));
    for (std::size_t i = 0; i < std::size(shares); ++i) {
        SCOPED_TRACE(keyring_account(shares[i]));
        EXPECT_EQ(load_share_secret(k, shares[i]), std::optional<std::string>("secret-" + std::to_string(i)));
        EXPECT_EQ(oracle_lookup(keyring_account(shares[i])), "secret-" + std::to_string(i));
    }
    delete_share_secret(k, shares[4]);
    EXPECT_EQ(load_share_secret(k, shares[4]), std::nullopt);
    EXPECT_EQ(load_share_secret(k, shares[5]), std::optional<std::string>("secret-5"));
}

TEST(KeyringWithoutDaemon, ErrorsAndTheFallBacks) {
    SecretServiceKeyring k;
    const auto s = share("bob", "nas", 0);
    EXPECT_FALSE(k.load("zorvik", keyring_account(s)).has_value());
    EXPECT_FALSE(k.store("zorvik", keyring_account(s), "pw").has_value());
    // A secret that cannot be loaded is none; one that cannot be saved is
    // only logged; the saved form then asks for the password.
    save_share_secret(k, s, "pw");
    EXPECT_EQ(load_share_secret(k, s), std::nullopt);
    delete_share_secret(k, s);
}

TEST(KeyringWithoutDaemon, AMissingClientLibraryIsAnError) {
    SecretServiceKeyring k("libzorvik-no-such-secret.so.0");
    const auto s = share("bob", "nas", 0);
    auto loaded = k.load("zorvik", keyring_account(s));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().find("cannot load libzorvik-no-such-secret.so.0"), std::string::npos) << loaded.error();
    auto stored = k.store("zorvik", keyring_account(s), "pw");
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), loaded.error());
    EXPECT_FALSE(k.remove("zorvik", keyring_account(s)).has_value());
    // The saved-connection helpers fall back as for any keyring failure.
    save_share_secret(k, s, "pw");
    EXPECT_EQ(load_share_secret(k, s), std::nullopt);
}
