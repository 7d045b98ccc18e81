// The connection editor, the saved-connections list, the bookmark list and
// restored network tabs, driven through App::update with an in-memory
// keyring and a recorded plugin connector.
#include <gtest/gtest.h>

#include <map>

#include "app/app.hpp"
#include "mem_vfs.hpp"
#include "zorvik/runtime/test_runtime.hpp"
#include "i18n/i18n.hpp"
#include "memory_keyring.hpp"

using namespace zorvik;
using namespace zorvik::app;
using zorvik::runtime::TestRuntime;
using vfs::Capabilities;
using plugin_host::FieldKind;
using vfs::VfsError;
using vfs::VfsErrorKind;
template <class T>
using VfsResult = vfs::VfsResult<T>;

namespace {

using zorvik::app_tests::MemVfs;

// Mode 040755 is octal, the directory type bit plus rwxr-xr-x, so every entry made here is a
// folder.
VfsEntry d(std::string n) { return {std::move(n), std::nullopt, 0, 040755, true, false}; }

// The executable path is built from the id: "ftp" gives "/opt/ftpvane", which the connect test
// compares with the recorded call.
plugin_host::PluginManifest vfs_manifest(std::string id, std::string name, std::vector<plugin_host::FieldSpec> fields) {
    plugin_host::PluginManifest m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.kind = plugin_host::PluginKind::Vfs;
    // Reads m.id because the id parameter has already been moved from.
    m.exe = "/opt/" + m.id + "vane";
    m.connection = plugin_host::ConnectionSpec{std::move(fields)};
    return m;
}

// The order matters, since the tests address plugins and fields by index: plugin 0 is ftp and 1 is
// smb, and the ftp fields are 0 host, 1 port, 2 user, 3 password. The defaults "21" and
// "anonymous" are what a fresh editor must show.
std::vector<plugin_host::PluginManifest> manifests() {
    return {
        vfs_manifest("ftp", "FTP",
                     {{"host", "Host", FieldKind::Text, "", true},
                      {"port", "Port", FieldKind::Number, "21", false},
                      {"user", "User", FieldKind::Text, "anonymous", false},
                      {"password", "Password", FieldKind::Secret, "", false}}),
        vfs_manifest("smb", "SMB",
                     {{"host", "Host", FieldKind::Text, "", true},
                      {"share", "Share", FieldKind::Text, "", false},
                      {"password", "Password", FieldKind::Secret, "", false}}),
    };
}

// One recorded call of env.connect_vfs. `values` and `secret` run in parallel, one element per
// connection field in manifest order.
struct Connected {
    std::string exe;
    std::vector<std::string> values;
    std::string base_url;
    std::vector<bool> secret;
};

// Typing nas, 2121 and bob into the ftp editor gives the same account as this share. The tests on
// replacing a share and on keyring lookups depend on that match, so change these values only
// together with theirs.
config::NetworkShare nas_share() {
    config::NetworkShare s;
    s.label = "NAS";
    s.scheme = "ftp";
    s.host = "nas";
    s.port = 2121;
    s.user = "bob";
    return s;
}

// Runs a real App on in-memory fakes and keeps what it saved and connected. The callbacks capture
// `this`, so an H must stay where it was built. `rt` is declared after `app` and so is destroyed
// first, because its step function uses the app.
struct H {
    std::shared_ptr<MemVfs> local = std::make_shared<MemVfs>("file");
    std::shared_ptr<app_tests::MemoryKeyring> keyring = std::make_shared<app_tests::MemoryKeyring>();
    std::vector<Connected> connected;
    std::vector<config::Config> saved;
    std::unique_ptr<App> app;
    std::optional<TestRuntime<Message>> rt;

    explicit H(config::Config c = {}, std::vector<plugin_host::PluginManifest> m = manifests(),
               std::function<void(H&)> before = {}) {
        // Must come before the app starts, as the tests compare English dialog texts.
        i18n::install_catalogues("en");
        local->dirs["/home/u"] = {d("docs")};
        local->dirs["/home/u/docs"] = {};
        // A config without tabs gets one local tab per side, so a test that names no tabs makes no
        // connection at start.
        if (c.left_tabs.empty()) c.left_tabs = {"/home/u"};
        if (c.right_tabs.empty()) c.right_tabs = {"/home/u"};
        // Runs before App::start because restoring a network tab happens there and already needs
        // its password in the keyring.
        if (before) before(*this);
        AppEnv env;
        // The clock stands still, so no result here can depend on elapsed time.
        env.now = [] { return std::chrono::steady_clock::time_point{}; };
        env.getenv = [](const std::string&) { return std::optional<std::string>(); };
        env.new_local_vfs = [this] { return local; };
        env.home_dir_or_root = [] { return std::string("/home/u"); };
        // A folder exists exactly when it is a key of local->dirs. "/home/u/docs" passes and
        // "/gone" does not, which decides whether a restored local tab keeps its location.
        env.is_local_dir = [this](const std::string& p) { return local->dirs.count(p) > 0; };
        env.path_exists = [](const std::string&) { return false; };
        // Keeps every written configuration in order, so saved.back() is the latest state the app
        // asked to store.
        env.save_config = [this](const std::string&, const config::Config& cfg, std::uint64_t) {
            saved.push_back(cfg);
            return std::optional<std::string>();
        };
        env.keyring = keyring;
        // Each call is recorded before it succeeds, so connected.size() counts connection
        // attempts. The returned file system reports the scheme "plugin" and the base URL it was
        // given, which is how the tests tell a remote tab from a local one.
        env.connect_vfs = [this](const std::string& exe, std::vector<std::string> values, std::string base,
                                 std::vector<bool> secret) -> VfsPtr {
            connected.push_back({exe, values, base, secret});
            auto v = std::make_shared<MemVfs>("plugin", false, base);
            v->dirs["/"] = {d("pub")};
            v->dirs["/pub"] = {};
            return v;
        };
        // The app must be stored before the runtime exists, as the step function dereferences it.
        // Start also returns a first task, which is run to its end here so that a test begins with
        // a settled app.
        auto [a, t] = App::start(std::move(c), std::string("/cfg/config.toml"), env, std::move(m), "/opt");
        app = std::move(a);
        rt.emplace([this](Message msg) { return app->step(std::move(msg)); });
        rt->submit(std::move(t));
        rt->run_pending();
    }
    // Runs the follow-up work too, so a test can check the state right after sending.
    void send(Message m) {
        rt->send(std::move(m));
        rt->run_pending();
    }
    // A command with no dialog open (an open one blocks commands).
    void command(cmd::CommandId id) {
        // Destroys the open dialog, so a pointer taken from dlg() before a command must not be
        // used after it.
        app->dialog.reset();
        send(msg::RunCommand{cmd::Command(id)});
    }
    void conn(ConnectionMsg m) { send(msg::Inner{inner::Connection{std::move(m)}}); }
    void marks(BookmarksMsg m) { send(msg::Inner{inner::Bookmarks{std::move(m)}}); }
    void named(cmd::NamedKey k) { send(msg::KeyPressed{{}, cmd::Key::from_named(k), false}); }
    // Null when no dialog is open or another kind is. The pointer leads into app->dialog itself,
    // so fetch it again after a message that may replace the dialog.
    template <class D>
    D* dlg() {
        return app->dialog ? std::get_if<D>(&*app->dialog) : nullptr;
    }
    Tab& active() { return app->active_tab(); }
};

}  // namespace

TEST(ConnectionCommands, OpenTheDialogsWithTheirData) {
    {
        // The empty second argument means no plugins at all, so the command answers with an alert
        // instead of an editor.
        H h({}, {});
        h.command(cmd::CommandId::NetworkOpenConnection);
        auto* a = h.dlg<dialog::Alert>();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->title, "No connection plugins");
        EXPECT_EQ(a->body, "No connection-capable plugins are installed.");
    }
    config::Config c;
    c.network_shares = {nas_share()};
    c.bookmarks = {{"Docs", "/home/u/docs", ""}};
    H h(c);
    h.command(cmd::CommandId::NetworkOpenConnection);
    auto* e = h.dlg<dialog::ConnectionEditor>();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->plugins, (std::vector<std::pair<std::string, std::string>>{{"ftp", "FTP"}, {"smb", "SMB"}}));
    EXPECT_EQ(e->plugin, 0u);
    // A new editor starts from the manifest defaults: empty host, port 21, user anonymous, empty
    // password.
    EXPECT_EQ(e->values, (std::vector<std::string>{"", "21", "anonymous", ""}));
    EXPECT_FALSE(e->save);
    h.command(cmd::CommandId::NetworkBrowse);
    ASSERT_TRUE(h.dlg<dialog::NetworkShares>());
    EXPECT_EQ(h.dlg<dialog::NetworkShares>()->rows, c.network_shares);
    h.command(cmd::CommandId::DirectoryHotlist);
    ASSERT_TRUE(h.dlg<dialog::Bookmarks>());
    EXPECT_EQ(h.dlg<dialog::Bookmarks>()->rows, c.bookmarks);
}

TEST(ConnectionEditor, EditsAndTheChoiceOfPluginResetsEverything) {
    H h;
    h.command(cmd::CommandId::NetworkOpenConnection);
    h.conn(connections::FieldEdited{0, "nas"});
    // Index 9 is past the four ftp fields. It must be dropped without touching the others.
    h.conn(connections::FieldEdited{9, "ignored"});
    h.conn(connections::SaveToggled{true});
    h.conn(connections::NameEdited{"Home"});
    auto* e = h.dlg<dialog::ConnectionEditor>();
    EXPECT_EQ(e->values[0], "nas");
    EXPECT_TRUE(e->save);
    EXPECT_EQ(e->name, "Home");
    h.named(cmd::NamedKey::Enter);  // Enter does not connect
    EXPECT_TRUE(h.dlg<dialog::ConnectionEditor>());
    EXPECT_TRUE(h.connected.empty());
    h.conn(connections::PluginChosen{1});
    // Choosing another plugin rebuilds the form: smb has three fields without defaults, and the
    // typed host, the save flag and the name are all gone.
    e = h.dlg<dialog::ConnectionEditor>();
    EXPECT_EQ(e->plugin, 1u);
    EXPECT_EQ(e->values, (std::vector<std::string>{"", "", ""}));
    EXPECT_FALSE(e->save);
    EXPECT_EQ(e->name, "");
    h.conn(connections::Close{});
    EXPECT_FALSE(h.app->dialog);
}

TEST(ConnectionEditor, ConnectOpensANewTabAndSavesOnlyWhenAsked) {
    struct Case {
        bool save;
        std::string name;
        std::size_t shares;
        std::string label;
    };
    // The name is trimmed, so "  Home  " is saved as "Home", and an empty one falls back to the
    // host, "nas". Without save, no share is stored whatever the name.
    const Case cases[] = {{false, "", 0, ""}, {true, "  Home  ", 1, "Home"}, {true, "", 1, "nas"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H h;
        const std::size_t tabs = h.app->panels[kLeft].tabs.size();
        h.command(cmd::CommandId::NetworkOpenConnection);
        h.conn(connections::FieldEdited{0, "nas"});
        h.conn(connections::FieldEdited{1, "2121"});
        h.conn(connections::FieldEdited{2, "bob"});
        h.conn(connections::FieldEdited{3, "pw"});
        h.conn(connections::SaveToggled{c.save});
        h.conn(connections::NameEdited{c.name});
        h.conn(connections::Connect{});
        EXPECT_FALSE(h.app->dialog);
        ASSERT_EQ(h.connected.size(), 1u);
        EXPECT_EQ(h.connected[0].exe, "/opt/ftpvane");
        EXPECT_EQ(h.connected[0].values, (std::vector<std::string>{"nas", "2121", "bob", "pw"}));
        EXPECT_EQ(h.connected[0].secret, (std::vector<bool>{false, false, false, true}));
        // The base URL carries user, host and port but not the password, so it can be written to
        // the configuration.
        EXPECT_EQ(h.connected[0].base_url, "ftp://bob@nas:2121");
        EXPECT_EQ(h.app->panels[kLeft].tabs.size(), tabs + 1);
        EXPECT_EQ(h.active().location, "/");
        // The stored tab is the base URL followed by the location, here "/", which is the form a
        // restored tab is read from.
        EXPECT_EQ(h.app->config.left_tabs.back(), "ftp://bob@nas:2121/");
        ASSERT_EQ(h.app->config.network_shares.size(), c.shares);
        if (c.save) {
            EXPECT_EQ(h.app->config.network_shares[0].label, c.label);
            EXPECT_EQ(h.keyring->entries().at({"zorvik", "ftp:bob@nas:2121"}), "pw");
        } else {
            EXPECT_TRUE(h.keyring->entries().empty());
        }
        // The configuration is written even when the share is not kept, because the new tab
        // belongs to it.
        ASSERT_FALSE(h.saved.empty());
        EXPECT_EQ(h.saved.back().network_shares.size(), c.shares);
    }
}

// The same scheme, user, host and port as the existing share must update that share, so the count
// stays at one and only the label changes. The failing keyring must stop neither the saving nor
// the connection.
TEST(ConnectionEditor, SavingTheSameAccountReplacesItAndAKeyringFailureStillConnects) {
    config::Config c;
    c.network_shares = {nas_share()};
    H h(c);
    h.keyring->set_failure("no keyring");
    h.command(cmd::CommandId::NetworkOpenConnection);
    h.conn(connections::FieldEdited{0, "nas"});
    h.conn(connections::FieldEdited{1, "2121"});
    h.conn(connections::FieldEdited{2, "bob"});
    h.conn(connections::FieldEdited{3, "pw"});
    h.conn(connections::SaveToggled{true});
    h.conn(connections::NameEdited{"Renamed"});
    h.conn(connections::Connect{});
    ASSERT_EQ(h.app->config.network_shares.size(), 1u);
    EXPECT_EQ(h.app->config.network_shares[0].label, "Renamed");
    EXPECT_EQ(h.connected.size(), 1u);
    // The user learns that the password was not kept, and why.
    auto* a = h.dlg<dialog::Alert>();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->title, "Password not saved");
    EXPECT_NE(a->body.find("without its password: no keyring"), std::string::npos) << a->body;
}

TEST(ConnectionEditor, APluginGoneByConfirmationGivesAnAlert) {
    H h;
    h.command(cmd::CommandId::NetworkOpenConnection);
    // Removes ftp while the editor still offers it. Connect has to look the plugin up again and
    // must not rely on the list the dialog was opened with.
    h.app->manifests.erase(h.app->manifests.begin());
    h.conn(connections::Connect{});
    auto* a = h.dlg<dialog::Alert>();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->title, "Connection failed");
    EXPECT_EQ(a->body, "No plugin is installed for 'ftp'.");
    EXPECT_TRUE(h.connected.empty());
}

TEST(SavedConnections, OpenEditDeleteAndKeys) {
    config::Config c;
    config::NetworkShare other = nas_share();
    other.host = "nas2";
    other.label = "Other";
    c.network_shares = {nas_share(), other};
    // The first has its password in the keyring, the second has none.
    H h(c, manifests(), [](H& h) { h.keyring->store("zorvik", "ftp:bob@nas:2121", "pw"); });

    h.command(cmd::CommandId::NetworkBrowse);
    // The selection stops at both ends: Up on row 0 stays there, and the second Down on a list of
    // two stays on row 1.
    h.named(cmd::NamedKey::Up);
    EXPECT_EQ(h.dlg<dialog::NetworkShares>()->selected, 0u);
    h.named(cmd::NamedKey::Down);
    h.named(cmd::NamedKey::Down);
    EXPECT_EQ(h.dlg<dialog::NetworkShares>()->selected, 1u);
    // Without a password the editor stays open for it, save on.
    h.named(cmd::NamedKey::Enter);
    auto* e = h.dlg<dialog::ConnectionEditor>();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->save);
    EXPECT_EQ(e->name, "Other");
    EXPECT_EQ(e->values, (std::vector<std::string>{"nas2", "2121", "bob", ""}));
    EXPECT_TRUE(h.connected.empty());

    // With its password it connects at once and saves nothing.
    h.command(cmd::CommandId::NetworkBrowse);
    h.conn(connections::OpenShare{0});
    EXPECT_FALSE(h.app->dialog);
    ASSERT_EQ(h.connected.size(), 1u);
    EXPECT_EQ(h.connected[0].values[3], "pw");
    EXPECT_EQ(h.app->config.network_shares.size(), 2u);

    h.command(cmd::CommandId::NetworkBrowse);
    // Editing fills in the stored password and leaves the form open, whereas opening the same
    // share connects.
    h.conn(connections::EditShare{0});
    ASSERT_TRUE(h.dlg<dialog::ConnectionEditor>());
    EXPECT_EQ(h.dlg<dialog::ConnectionEditor>()->values[3], "pw");

    h.command(cmd::CommandId::NetworkBrowse);
    // Selects row 1 so that the deletion below leaves the selection past the end, and it has to
    // come back to 0.
    h.named(cmd::NamedKey::Down);
    // Row 5 does not exist. Both messages must leave the list open and unchanged.
    h.conn(connections::OpenShare{5});
    h.conn(connections::DeleteShare{5});
    EXPECT_TRUE(h.dlg<dialog::NetworkShares>());
    h.conn(connections::DeleteShare{0});
    EXPECT_EQ(h.app->config.network_shares, std::vector<config::NetworkShare>{other});
    // Deleting a share also deletes its password, so nothing is left behind in the keyring.
    EXPECT_TRUE(h.keyring->entries().empty());
    auto* list = h.dlg<dialog::NetworkShares>();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->rows.size(), 1u);
    EXPECT_EQ(list->selected, 0u);
    h.conn(connections::DeleteShare{0});
    EXPECT_TRUE(h.dlg<dialog::NetworkShares>()->rows.empty());
    h.named(cmd::NamedKey::Enter);  // nothing to open
    EXPECT_TRUE(h.dlg<dialog::NetworkShares>());
    EXPECT_EQ(h.saved.back().network_shares.size(), 0u);
}

TEST(Bookmarks, OpenRemoveAndKeys) {
    config::Config c;
    c.bookmarks = {{"Home", "/home/u", ""}, {"Docs", "/home/u/docs", "work"}};
    H h(c);
    h.command(cmd::CommandId::DirectoryHotlist);
    h.named(cmd::NamedKey::Down);
    h.named(cmd::NamedKey::Down);
    EXPECT_EQ(h.dlg<dialog::Bookmarks>()->selected, 1u);
    h.named(cmd::NamedKey::Enter);
    EXPECT_FALSE(h.app->dialog);
    EXPECT_EQ(h.active().location, "/home/u/docs");

    h.command(cmd::CommandId::DirectoryHotlist);
    // Neither opening nor removing row 7 of two may have an effect.
    h.marks(bookmarks::Open{7});
    h.marks(bookmarks::Remove{7});
    EXPECT_EQ(h.app->config.bookmarks.size(), 2u);
    // With row 1 selected and then removed, one row remains and the selection must fall back to 0.
    h.named(cmd::NamedKey::Down);
    h.marks(bookmarks::Remove{1});
    EXPECT_EQ(h.app->config.bookmarks.size(), 1u);
    EXPECT_EQ(h.dlg<dialog::Bookmarks>()->rows.size(), 1u);
    EXPECT_EQ(h.dlg<dialog::Bookmarks>()->selected, 0u);
    EXPECT_EQ(h.saved.back().bookmarks.size(), 1u);
    h.marks(bookmarks::Close{});
    EXPECT_FALSE(h.app->dialog);
}

TEST(RestoredTabs, ASavedNetworkLocationReopensItsShare) {
    struct Case {
        std::string location;
        bool remote;
        std::string path;
    };
    // A location belongs to a share when what follows the base URL is empty or starts with "/".
    // Port 21210 begins with the text of 2121, but the rest is "0/pub", so it is no match. An
    // empty rest becomes "/". What cannot be restored falls back to the home folder.
    const Case cases[] = {
        {"ftp://bob@nas:2121/pub", true, "/pub"},
        {"ftp://bob@nas:2121", true, "/"},
        {"ftp://bob@nas:21210/pub", false, "/home/u"},  // not at a "/" boundary
        {"sftp://bob@nas/pub", false, "/home/u"},       // no such plugin
        {"/gone", false, "/home/u"},
        {"/home/u/docs", false, "/home/u/docs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        config::Config cfg;
        cfg.left_tabs = {c.location};
        cfg.network_shares = {nas_share()};
        H h(cfg, manifests(), [](H& h) { h.keyring->store("zorvik", "ftp:bob@nas:2121", "pw"); });
        const Tab& t = h.app->panels[kLeft].active_tab();
        EXPECT_EQ(t.location, c.path);
        EXPECT_EQ(t.vfs->scheme(), c.remote ? "plugin" : "file");
        // The right side holds a local tab, so any connection counted here comes from the tab
        // under test.
        ASSERT_EQ(h.connected.size(), c.remote ? 1u : 0u);
        if (c.remote) {
            EXPECT_EQ(h.connected[0].values, (std::vector<std::string>{"nas", "2121", "bob", "pw"}));
            EXPECT_EQ(h.connected[0].base_url, "ftp://bob@nas:2121");
        }
    }
}
