// Saved connections: account texts that never collide, base URLs, matching a
// saved tab location at a "/" boundary, reading only the matching share's
// secret, the connection form and the share a confirmed form saves.
#include <gtest/gtest.h>

#include "connection/saved_connections.hpp"
#include "memory_keyring.hpp"

using namespace zorvik;
using namespace zorvik::connection;
using zorvik::app_tests::MemoryKeyring;
using config::NetworkShare;
using plugin_host::FieldKind;
using plugin_host::FieldSpec;
using plugin_host::PluginManifest;

namespace {

// The order of the fields is the order of the form values in the tests below: host 0, port 1, user
// 2, password 3. The "21" and "anonymous" are the defaults used when a value is left open.
PluginManifest ftp_manifest() {
    PluginManifest m;
    m.id = "ftp";
    m.name = "FTP";
    m.kind = plugin_host::PluginKind::Vfs;
    m.exe = "ftpvane";
    m.connection = plugin_host::ConnectionSpec{{
        {"host", "Host", FieldKind::Text, "", true},
        {"port", "Port", FieldKind::Number, "21", false},
        {"user", "User", FieldKind::Text, "anonymous", false},
        {"password", "Password", FieldKind::Secret, "", false},
    }};
    return m;
}

// Unlike ftp it has no port field, and its extra share field ends up in the URL path and in the
// fields map of a saved share.
PluginManifest smb_manifest() {
    PluginManifest m;
    m.id = "smb";
    m.name = "SMB";
    m.kind = plugin_host::PluginKind::Vfs;
    m.exe = "smbvane";
    m.connection = plugin_host::ConnectionSpec{{
        {"host", "Host", FieldKind::Text, "", true},
        {"share", "Share", FieldKind::Text, "", false},
        {"user", "User", FieldKind::Text, "", false},
        {"password", "Password", FieldKind::Secret, "", false},
    }};
    return m;
}

// Port 0 means that no port was saved. It stays 0 in the keyring account, while the form and the
// URL use the plugin's default port.
NetworkShare share(std::string scheme, std::string user, std::string host, std::uint16_t port,
                   std::map<std::string, std::string> fields = {}, std::string label = "") {
    NetworkShare s;
    s.label = std::move(label);
    s.scheme = std::move(scheme);
    s.user = std::move(user);
    s.host = std::move(host);
    s.port = port;
    s.fields = std::move(fields);
    return s;
}

// Records which accounts were read.
class RecordingKeyring : public MemoryKeyring {
public:
    std::expected<std::optional<std::string>, std::string> load(const std::string& service,
                                                                const std::string& account) override {
        // Noted before the lookup, so an account without an entry is recorded as well.
        loaded.push_back(account);
        return MemoryKeyring::load(service, account);
    }
    std::vector<std::string> loaded;
};

}  // namespace

// The account reads scheme:user@host:port, followed by "#" and key=value pairs joined by commas.
// The pairs come in key order, so {b, a} gives "#a=1,b=2" however the map was filled. Separators
// inside a value are percent-escaped, and so is "%" itself, or an escaped text could equal a plain
// one.
TEST(KeyringAccount, PlainValuesKeepTheirFormAndSpecialOnesAreEscaped) {
    struct Case {
        NetworkShare s;
        std::string account;
    };
    const Case cases[] = {
        {share("ftp", "anonymous", "mirror", 21), "ftp:anonymous@mirror:21"},
        {share("ftp", "", "h", 0), "ftp:@h:0"},
        {share("smb", "bob", "nas", 0, {{"share", "docs"}}), "smb:bob@nas:0#share=docs"},
        {share("smb", "u", "h", 0, {{"b", "2"}, {"a", "1"}}), "smb:u@h:0#a=1,b=2"},
        {share("ftp", "a@b", "c", 21), "ftp:a%40b@c:21"},
        {share("ftp", "a:b", "c", 21), "ftp:a%3Ab@c:21"},
        {share("smb", "u", "h", 0, {{"share", "x#y,z=w%"}}), "smb:u@h:0#share=x%23y%2Cz%3Dw%25"},
    };
    for (const auto& c : cases) EXPECT_EQ(keyring_account(c.s), c.account);
}

TEST(KeyringAccount, SharesThatWouldReadAlikeUnescapedDoNotShareOneSecret) {
    // Unescaped, both read "ftp:a@b@c:21".
    const NetworkShare one = share("ftp", "a@b", "c", 21);
    const NetworkShare two = share("ftp", "a", "b@c", 21);
    // Unescaped, both read "smb:u@h:0#share=a,x=b".
    const NetworkShare three = share("smb", "u", "h", 0, {{"share", "a,x=b"}});
    const NetworkShare four = share("smb", "u", "h", 0, {{"share", "a"}, {"x", "b"}});
    EXPECT_NE(keyring_account(one), keyring_account(two));
    EXPECT_NE(keyring_account(three), keyring_account(four));
    // The same rule seen through the keyring: a secret saved for one share must not turn up for
    // its near twin.
    MemoryKeyring k;
    save_share_secret(k, one, "first");
    save_share_secret(k, three, "third");
    EXPECT_EQ(load_share_secret(k, one), std::optional<std::string>("first"));
    EXPECT_EQ(load_share_secret(k, two), std::nullopt);
    EXPECT_EQ(load_share_secret(k, four), std::nullopt);
}

// A port equal to the default is left out, so 21 vanishes and 2121 stays. An empty user drops the
// "@" too, an empty host gives no URL, and the password does not appear in the URL.
TEST(BaseUrl, PartsAndDefaults) {
    const auto ftp = ftp_manifest();
    const auto smb = smb_manifest();
    struct Case {
        const PluginManifest* m;
        std::vector<std::string> values;
        std::string url;
    };
    const Case cases[] = {
        {&ftp, {"mirror", "21", "anonymous", ""}, "ftp://anonymous@mirror"},
        {&ftp, {"mirror", "2121", "", "pw"}, "ftp://mirror:2121"},
        {&ftp, {"", "21", "anonymous", ""}, ""},
        {&smb, {"nas", "docs", "bob", "pw"}, "smb://bob@nas/docs"},
        {&ftp, {"mirror"}, "ftp://mirror"},  // fewer values than fields
    };
    for (const auto& c : cases) EXPECT_EQ(connection_base_url(c.m->id, &*c.m->connection, c.values), c.url);
    // A plugin without a connection description has no base URL.
    EXPECT_EQ(connection_base_url("ftp", nullptr, {"mirror"}), "");
}

// The URL built from a saved share must equal the location or be followed in it by "/". The rest
// becomes the path, or "/" when nothing is left. The match also carries the form values, with the
// secret filled in from the keyring.
TEST(SavedLocation, MatchesAtASlashBoundaryAndReadsOnlyTheMatchingSecret) {
    const std::vector<PluginManifest> manifests = {ftp_manifest(), smb_manifest()};
    const NetworkShare nas = share("ftp", "bob", "nas", 0, {}, "nas");
    const NetworkShare nas2 = share("ftp", "bob", "nas2", 2121, {}, "nas2");
    RecordingKeyring k;
    save_share_secret(k, nas, "pw-nas");
    save_share_secret(k, nas2, "pw-nas2");
    const std::vector<NetworkShare> shares = {nas, nas2};
    struct Case {
        std::string location;
        std::optional<std::string> path;
        std::string password;
        std::string port;
    };
    const Case cases[] = {
        {"ftp://bob@nas", "/", "pw-nas", "21"},
        {"ftp://bob@nas/pub", "/pub", "pw-nas", "21"},
        {"ftp://bob@nas2:2121/x", "/x", "pw-nas2", "2121"},
        {"ftp://bob@nas2/x", std::nullopt, "", ""},  // a prefix of nas2's URL is nas's, but not at a "/"
        {"ftp://bob@nasty/x", std::nullopt, "", ""},
        {"sftp://bob@nas/x", std::nullopt, "", ""},  // no such plugin
        {"/home/bob", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        auto m = match_saved_location(manifests, shares, k, c.location);
        ASSERT_EQ(m.has_value(), c.path.has_value());
        // A location that was expected not to match has nothing more to compare.
        if (!m) continue;
        EXPECT_EQ(m->path, *c.path);
        EXPECT_EQ(m->manifest->id, "ftp");
        EXPECT_EQ(m->values, (std::vector<std::string>{m->values[0], c.port, "bob", c.password}));
    }
    // Drops the accounts noted in the loop. The location belongs to the second share, so the first
    // one is tested and passed over without its secret being read.
    k.loaded.clear();
    ASSERT_TRUE(match_saved_location(manifests, shares, k, "ftp://bob@nas2:2121"));
    EXPECT_EQ(k.loaded, std::vector<std::string>{"ftp:bob@nas2:2121"});
    // The first matching share wins, with its own secret.
    const std::vector<NetworkShare> twice = {share("ftp", "bob", "nas", 21, {}, "a"), nas};
    auto m = match_saved_location(manifests, twice, k, "ftp://bob@nas/pub");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->values[3], "");  // the first share (port 21) has no entry of its own
}

// Without a host the base URL is empty, and an empty text is a prefix of every location, so it
// must not count as a match.
TEST(SavedLocation, AShareWithoutHostNeverMatches) {
    const std::vector<PluginManifest> manifests = {ftp_manifest()};
    MemoryKeyring k;
    EXPECT_FALSE(match_saved_location(manifests, {share("ftp", "", "", 0)}, k, "ftp://x/y"));
}

TEST(ConnectionForm, NewLoadedAndSaved) {
    const std::vector<PluginManifest> manifests = {ftp_manifest(), smb_manifest()};
    // 7 lies past the two manifests and is brought down to the last index, 1. That is smb, whose
    // defaults are all empty.
    auto f = new_connection_form(manifests, 7);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->plugin, 1u);
    EXPECT_EQ(f->values, (std::vector<std::string>{"", "", "", ""}));
    EXPECT_FALSE(new_connection_form({}, 0));

    MemoryKeyring k;
    const NetworkShare saved = share("ftp", "bob", "nas", 0, {}, "Home");
    // The saved port 0 appears in the form as the default "21". The keyring has no entry yet, so
    // the password stays empty and the form counts as lacking a secret.
    auto loaded = load_connection_form(saved, manifests, k);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->plugin, 0u);
    EXPECT_EQ(loaded->values, (std::vector<std::string>{"nas", "21", "bob", ""}));
    EXPECT_EQ(loaded->name, "Home");
    EXPECT_TRUE(loaded->save);
    EXPECT_FALSE(form_secrets_filled(*loaded));
    // The form holds a copy of what the keyring had when it was loaded, so it has to be loaded
    // again to pick up the new secret.
    save_share_secret(k, saved, "pw");
    loaded = load_connection_form(saved, manifests, k);
    EXPECT_EQ(loaded->values[3], "pw");
    EXPECT_TRUE(form_secrets_filled(*loaded));
    // No manifest has the id "sftp", so there is no plugin to build a form for.
    EXPECT_FALSE(load_connection_form(share("sftp", "", "h", 0), manifests, k));

    // Saving: label falls back to the host, then the id; the secret never
    // goes into the share.
    ConnectionForm form = *new_connection_form(manifests, 0);
    // The port text may carry a plus sign: "+21" is saved as 21. Host, port and user have members
    // of their own in the share, which leaves fields empty for ftp.
    form.values = {"nas", "+21", "bob", "s3cret"};
    // A name made up of spaces counts as no name.
    form.name = "  ";
    auto [s, secret] = share_from_form(form);
    EXPECT_EQ(s.label, "nas");
    EXPECT_EQ(s.port, 21);
    EXPECT_EQ(secret, "s3cret");
    EXPECT_TRUE(s.fields.empty());
    form.values = {"", "", "", ""};
    EXPECT_EQ(share_from_form(form).first.label, "ftp");
}

// Shares are the same when their keyring accounts are equal. The label is not part of the account,
// so saving under a new label renames the entry instead of adding a second one.
TEST(ConnectionForm, RememberReplacesTheSameAccountAndAppendsOthers) {
    std::vector<NetworkShare> shares = {share("ftp", "bob", "nas", 21, {}, "old")};
    remember_share(shares, share("ftp", "bob", "nas", 21, {}, "new"));
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].label, "new");
    remember_share(shares, share("ftp", "bob", "nas2", 21, {}, "other"));
    EXPECT_EQ(shares.size(), 2u);
}

// A keyring that fails looks like one without an entry: saving and deleting return quietly and
// loading gives nullopt, so callers need no error path of their own.
TEST(KeyringSecrets, FailuresGiveNothingAndDoNotThrow) {
    MemoryKeyring k;
    k.set_failure("no keyring");
    const NetworkShare s = share("ftp", "bob", "nas", 21);
    save_share_secret(k, s, "pw");
    EXPECT_EQ(load_share_secret(k, s), std::nullopt);
    delete_share_secret(k, s);
}
