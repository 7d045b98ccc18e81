// The settings page on the App's state: each edit of the six pages as a
// table (what lands in the configuration, whether it is saved, whether the
// theme is applied again), refused numbers, plugins switched off and on as
// the archive opening sees them, removal, and the plugin-install flow.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "null_vfs.hpp"
#include "app/app.hpp"
#include "env/default_env.hpp"
#include "zorvik/runtime/test_runtime.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace {

using namespace zorvik::app;
using zorvik::runtime::TestRuntime;
using zorvik::plugin_host::PluginKind;
using zorvik::plugin_host::PluginManifest;
using zorvik::vfs::Vfs;
using zorvik::vfs::VfsEntry;
using zorvik::vfs::VfsError;
using zorvik::vfs::VfsErrorKind;
template <class T>
using VfsResult = zorvik::vfs::VfsResult<T>;
namespace st = zorvik::app::settings;
namespace fs = std::filesystem;

class FlatVfs : public zorvik::app_tests::NullVfs {
public:
    std::string scheme() const override { return "file"; }
    VfsResult<std::vector<VfsEntry>> list(const std::string&) override {
        return std::vector<VfsEntry>{{"notes.zip", std::nullopt, 10, 0100644, false, false}};
    }
};

PluginManifest packer(std::string id, std::string dir) {
    PluginManifest m;
    m.id = id;
    m.name = id;
    m.kind = PluginKind::Packer;
    m.exe = "/opt/" + id;
    m.manifest_dir = std::move(dir);
    m.packer = zorvik::plugin_host::PackerSpec{};
    m.packer->extensions = {"zip"};
    m.packer->mime = {"application/zip"};
    return m;
}

struct S {
    std::shared_ptr<FlatVfs> fs = std::make_shared<FlatVfs>();
    std::unique_ptr<App> app;
    std::optional<TestRuntime<Message>> rt;
    std::vector<zorvik::config::Config> saved;
    std::vector<std::string> opened;

    S() {
        zorvik::i18n::install_catalogues("en");
        zorvik::config::Config c;
        c.left_tabs = {"/home/u"};
        c.right_tabs = {"/home/u"};
        AppEnv env;
        env.now = [] { return std::chrono::steady_clock::time_point{}; };
        env.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
        env.new_local_vfs = [this] { return fs; };
        env.home_dir_or_root = [] { return std::string("/home/u"); };
        env.is_local_dir = [](const std::string& p) { return !p.ends_with(".zip"); };
        env.path_exists = [](const std::string&) { return false; };
        env.is_regular_file = [](const std::string&) { return false; };
        env.local_mode = [](const std::string&) -> std::optional<std::uint32_t> { return 0100644; };
        env.spawn = [](const zorvik::base::SpawnOptions&) -> std::expected<zorvik::base::Child, int> {
            return std::unexpected(ENOENT);
        };
        env.sniff_mime = [](const std::string&) { return std::string("application/zip"); };
        env.open_archive = [this](const std::string& exe, const std::string&) -> VfsPtr {
            opened.push_back(exe);
            return nullptr;
        };
        env.save_config = [this](const std::string&, const zorvik::config::Config& cfg, std::uint64_t) {
            saved.push_back(cfg);
            return std::optional<std::string>();
        };
        // A plugin file's digest and an installed plugin's removal are the
        // real ones, over real files.
        const AppEnv real = zorvik::env::default_app_env();
        env.digest_plugin_file = real.digest_plugin_file;
        env.install_plugin = real.install_plugin;
        env.remove_plugin_files = real.remove_plugin_files;
        auto [a, t] = App::start(std::move(c), std::string("/cfg/config.toml"), env);
        app = std::move(a);
        rt.emplace([this](Message m) { return app->step(std::move(m)); });
        rt->submit(std::move(t));
        rt->run_pending();
    }
    void send(Message m) {
        rt->send(std::move(m));
        rt->run_pending();
    }
    void enter_archive() {
        send(msg::Panel{panel::SetCursor{1}, kLeft});
        send(msg::Panel{panel::OpenCursor{}, kLeft});
    }
    void settings(SettingsMsg m) { send(msg::Inner{inner::Settings{std::move(m)}}); }
    void open() { send(msg::RunCommand{Command(zorvik::cmd::CommandId::Configuration)}); }
    SettingsState* state() {
        auto* d = app->dialog ? std::get_if<dialog::Settings>(&*app->dialog) : nullptr;
        return d ? &d->state : nullptr;
    }
    // Whether the edit's follow-up applies the theme again.
    bool reapplies_theme(SettingsMsg m) {
        AppTask t = app->update_more(inner::Settings{std::move(m)});
        bool theme = false;
        for (const auto& item : t.items())
            if (auto* now = std::get_if<AppTask::Now>(&item))
                theme = theme || std::holds_alternative<msg::ThemeChanged>(now->message);
        rt->submit(std::move(t));
        rt->run_pending();
        return theme;
    }
};

TEST(AppSettings, EachEditLandsInTheConfigurationAndIsSaved) {
    using C = zorvik::config::Config;
    struct Case {
        const char* what;
        SettingsMsg message;
        std::function<bool(const C&)> holds;
        bool theme = false;
    };
    const std::vector<Case> cases = {
        {"language", st::LanguageChosen{"pl"}, [](const C& c) { return c.language == "pl"; }},
        {"auto close", st::AutoCloseToggled{false}, [](const C& c) { return !c.auto_close_progress; }},
        {"single instance", st::SingleInstanceToggled{true}, [](const C& c) { return c.single_instance; }},
        {"decimals", st::SizeDecimalsChosen{2}, [](const C& c) { return c.size_decimals == 2; }},
        {"units", st::BinaryUnitsChosen{false}, [](const C& c) { return !c.size_binary_units; }},
        {"terminal", st::TerminalEdited{"kitty"}, [](const C& c) { return c.terminal_command == "kitty"; }},
        {"theme", st::ThemeChosen{"light"}, [](const C& c) { return c.theme == "light"; }, true},
        {"custom base", st::CustomBaseChosen{"light"}, [](const C& c) { return c.custom_base == "light"; }, true},
        {"swatch", st::PrimaryColorPicked{{0.98f, 0.55f, 0.15f, 1.0f}},
         [](const C& c) { return c.colors.primary == "#fa8c26" && c.theme == "custom"; }, true},
        {"reset colours", st::ResetColors{},
         [](const C& c) { return c.colors == zorvik::config::default_color_scheme(); }, true},
        {"log level", st::LogLevelChosen{"debug"}, [](const C& c) { return c.log_level == "debug"; }},
        {"quiet logs", st::QuietLogsToggled{false}, [](const C& c) { return !c.quiet_toolkit_logs; }},
        {"update check", st::AutoCheckToggled{false}, [](const C& c) { return !c.auto_check_updates; }},
        {"refresh delay", st::RefreshDelayEdited{" 15 "}, [](const C& c) { return c.watch_debounce_secs == 15; }},
        {"size jobs", st::SizeJobsEdited{"+8"}, [](const C& c) { return c.size_jobs_max == 8; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        S s;
        s.open();
        const auto before = s.saved.size();
        EXPECT_EQ(s.reapplies_theme(c.message), c.theme);
        EXPECT_TRUE(c.holds(s.app->config));
        ASSERT_EQ(s.saved.size(), before + 1);
        EXPECT_TRUE(c.holds(s.saved.back()));
        ASSERT_NE(s.state(), nullptr);  // the page stays open
    }
}

TEST(AppSettings, RefusedNumbersKeepTheOldValueAndSayso) {
    S s;
    s.open();
    const auto delay = s.app->config.watch_debounce_secs;
    const auto jobs = s.app->config.size_jobs_max;
    for (const char* text : {"0", "abc", "-3", "", "99999999999999999999999", "1.5"}) {
        SCOPED_TRACE(text);
        const auto before = s.saved.size();
        s.settings(st::RefreshDelayEdited{text});
        s.settings(st::SizeJobsEdited{text});
        EXPECT_EQ(s.app->config.watch_debounce_secs, delay);
        EXPECT_EQ(s.app->config.size_jobs_max, jobs);
        EXPECT_EQ(s.saved.size(), before);
        EXPECT_EQ(s.state()->watch_debounce_text, text);  // shown as typed
        EXPECT_TRUE(s.state()->watch_debounce_refused);
        EXPECT_TRUE(s.state()->size_jobs_refused);
    }
    s.settings(st::RefreshDelayEdited{"15"});
    EXPECT_FALSE(s.state()->watch_debounce_refused);
    EXPECT_EQ(s.app->config.watch_debounce_secs, 15u);
}

TEST(AppSettings, PagesEditorsAndTheRememberedPage) {
    S s;
    s.open();
    EXPECT_EQ(s.state()->page, 0);
    s.settings(st::PageChosen{3});
    EXPECT_EQ(s.state()->page, 3);
    // Editors: blank inputs add nothing; a full pair is appended and saved.
    s.settings(st::EditorMimeEdited{"  text/*  "});
    s.settings(st::AddEditor{});
    EXPECT_TRUE(s.app->config.editors.empty());
    s.settings(st::EditorCommandEdited{" code "});
    s.settings(st::AddEditor{});
    ASSERT_EQ(s.app->config.editors.size(), 1u);
    EXPECT_EQ(s.app->config.editors[0].mime, "text/*");
    EXPECT_EQ(s.app->config.editors[0].command, "code");
    EXPECT_EQ(s.state()->editor_rows.size(), 1u);
    EXPECT_TRUE(s.state()->new_editor_mime.empty());
    const auto saves = s.saved.size();
    s.settings(st::RemoveEditor{5});
    EXPECT_EQ(s.app->config.editors.size(), 1u);
    EXPECT_EQ(s.saved.size(), saves + 1);
    s.settings(st::RemoveEditor{0});
    EXPECT_TRUE(s.app->config.editors.empty());
    // Closing on a page and opening again shows that page.
    s.settings(st::PageChosen{2});
    s.settings(st::Close{});
    EXPECT_FALSE(s.app->dialog);
    s.open();
    EXPECT_EQ(s.state()->page, 2);
    EXPECT_EQ(shown_page(9), 0);
}

TEST(AppSettings, KeybindingConflictsMoveTheChord) {
    S s;
    s.open();
    s.settings(st::PageChosen{4});
    // F5 is Copy's; given to MkDir it leaves Copy without a chord.
    s.settings(st::CaptureKey{"cm_MkDir"});
    s.send(msg::KeyPressed{{}, zorvik::cmd::Key::from_function(5), false});
    std::map<std::string, std::string> chords;
    for (const auto& r : s.state()->keybinding_rows) chords[r.full_name] = r.chord_text;
    EXPECT_EQ(chords["cm_MkDir"], "f5");
    EXPECT_EQ(chords["cm_Copy"], "");
    EXPECT_EQ(s.app->config.keybindings.at("f5"), "cm_MkDir");
    EXPECT_EQ(s.app->config.keybindings.at("f7"), "");
    EXPECT_EQ(s.state()->page, 4);
}

TEST(AppSettings, DisabledPluginsAreNotOfferedForArchives) {
    S s;
    s.app->manifests = {packer("zipvane", "/app/plugins/zipvane")};
    s.open();
    s.settings(st::PageChosen{2});
    s.settings(st::PluginToggled{"zipvane", false});
    s.settings(st::PluginToggled{"zipvane", false});
    EXPECT_EQ(s.app->config.disabled_plugins, std::vector<std::string>{"zipvane"});
    EXPECT_FALSE(s.state()->plugin_rows[0].enabled);
    EXPECT_TRUE(enabled_plugins(*s.app).empty());
    s.enter_archive();
    EXPECT_TRUE(s.opened.empty());
    s.app->dialog.reset();
    s.open();
    s.settings(st::PluginToggled{"zipvane", true});
    EXPECT_TRUE(s.app->config.disabled_plugins.empty());
    EXPECT_EQ(enabled_plugins(*s.app).size(), 1u);
    s.app->dialog.reset();
    s.enter_archive();
    EXPECT_EQ(s.opened, std::vector<std::string>{"/opt/zipvane"});
}

TEST(AppSettings, RemovingAPluginDeletesOnlyItsFolder) {
    zorvik::test_support::TempFolder tmp;
    const std::string user = tmp.mkdir("plugins");
    tmp.write("plugins/a/a.toml", "x");
    tmp.write("plugins/a/a", "x");
    tmp.write("plugins/a/b.toml", "x");
    tmp.write("plugins/c/c.toml", "x");
    S s;
    s.app->user_plugin_dir = user;
    s.app->manifests = {packer("a", user + "/a"), packer("b", user + "/a"), packer("c", user + "/c")};
    s.app->config.disabled_plugins = {"b", "c", "b"};
    s.open();
    ASSERT_TRUE(s.state()->plugin_rows[0].user_installed);
    const auto saves = s.saved.size();
    s.settings(st::RemovePlugin{"nope"});
    EXPECT_EQ(s.saved.size(), saves);
    // A shipped plugin is never deleted, whoever asks.
    const std::string shipped = tmp.write("app/plugins/zip/zipvane", "x");
    s.app->manifests.push_back(packer("zip", tmp.sub("app/plugins/zip")));
    s.settings(st::RemovePlugin{"zip"});
    EXPECT_TRUE(fs::exists(shipped));
    EXPECT_EQ(s.app->manifests.size(), 4u);
    EXPECT_EQ(s.saved.size(), saves);
    // The files go in a task, after the list has changed.
    s.rt->send(msg::Inner{inner::Settings{st::RemovePlugin{"a"}}});
    EXPECT_TRUE(fs::exists(user + "/a/a"));
    s.rt->run_pending();
    ASSERT_EQ(s.app->manifests.size(), 2u);
    EXPECT_EQ(s.app->manifests[0].id, "c");
    EXPECT_EQ(s.app->config.disabled_plugins, std::vector<std::string>{"c"});
    EXPECT_FALSE(fs::exists(user + "/a"));
    EXPECT_TRUE(fs::exists(user + "/c/c.toml"));
    EXPECT_EQ(s.state()->plugin_rows.size(), 2u);
    EXPECT_EQ(s.saved.size(), saves + 1);
}

TEST(AppSettings, InstallFlowFromTheChoiceToThePluginList) {
    S s;
    s.app->user_plugin_dir = "/home/u/.config/zorvik/plugins";
    s.open();
    // The chooser is the window's own task item, answered on its event
    // loop: no pool thread waits on it.
    {
        AppTask t = s.app->update_more(inner::Settings{st::InstallPlugin{}});
        ASSERT_EQ(t.size(), 1u);
        const auto* chooser = std::get_if<AppTask::ChooseFile>(&t.items()[0]);
        ASSERT_NE(chooser, nullptr);
        EXPECT_EQ(chooser->title, zorvik::i18n::tr("settings-choose-plugin"));
        EXPECT_TRUE(s.state()->installing);
    }
    // Cancelling the file choice closes the page.
    s.settings(st::InstallPlugin{});
    EXPECT_FALSE(s.app->dialog);
    // A chosen file opens the confirmation with its digest (read on the
    // pool) and target.
    zorvik::test_support::TempFolder tmp;
    s.rt->chosen_file = tmp.write("tool.bin", "abc");
    s.open();
    s.rt->send(msg::Inner{inner::Settings{st::InstallPlugin{}}});
    EXPECT_EQ(s.rt->pending_work(), 1u);
    EXPECT_TRUE(s.state()->installing);
    s.rt->run_pending();
    auto* d = std::get_if<dialog::PluginInstall>(&*s.app->dialog);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(d->size, 3u);
    EXPECT_EQ(d->target, "/home/u/.config/zorvik/plugins/tool/tool.bin");
    EXPECT_FALSE(d->ack);
    // Install does nothing before the acknowledgement.
    std::vector<zorvik::plugin_install::InstallRequest> requests;
    zorvik::plugin_install::InstallResult answer = std::unexpected(std::string("binary exited with code 3"));
    s.app->env.install_plugin = [&](const zorvik::plugin_install::InstallRequest& r) {
        requests.push_back(r);
        return answer;
    };
    s.send(msg::Inner{inner::PluginInstall{install::Install{}}});
    EXPECT_TRUE(requests.empty());
    s.send(msg::Inner{inner::PluginInstall{install::AckToggled{true}}});
    s.send(msg::Inner{inner::PluginInstall{install::Install{}}});
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].approved_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ASSERT_NE(s.state(), nullptr);
    EXPECT_EQ(s.state()->install_error, "binary exited with code 3");
    EXPECT_FALSE(s.state()->installing);
    s.settings(st::DismissInstallError{});
    EXPECT_FALSE(s.state()->install_error);
    // Success: the new plugin joins the list and serves its files.
    answer = std::vector<PluginManifest>{packer("tool", "/home/u/.config/zorvik/plugins/tool")};
    s.settings(st::InstallPlugin{});
    s.send(msg::Inner{inner::PluginInstall{install::AckToggled{true}}});
    s.send(msg::Inner{inner::PluginInstall{install::Install{}}});
    ASSERT_NE(s.state(), nullptr);
    ASSERT_EQ(s.state()->plugin_rows.size(), 1u);
    EXPECT_EQ(s.state()->plugin_rows[0].id, "tool");
    EXPECT_TRUE(s.state()->plugin_rows[0].user_installed);
    s.app->dialog.reset();
    s.enter_archive();
    EXPECT_EQ(s.opened, std::vector<std::string>{"/opt/tool"});
    // A file that could not be read cannot be installed.
    s.send(msg::PluginFileChosen{"/x/unreadable", "error computing hash", 0});
    s.send(msg::Inner{inner::PluginInstall{install::AckToggled{true}}});
    s.send(msg::Inner{inner::PluginInstall{install::Install{}}});
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_NE(std::get_if<dialog::PluginInstall>(&*s.app->dialog), nullptr);
    s.send(msg::Inner{inner::PluginInstall{install::Cancel{}}});
    EXPECT_NE(s.state(), nullptr);
}

}  // namespace
