// The App's update does no file-system work and starts no program: over the
// real composition root, the real archive plugins and real files, each path
// that reads the disk (Enter, F3, Ctrl+M, Alt+Enter, the trash view,
// start-up's drive list, a folder gone, the settings page's terminal hint, a
// new tab, a bookmark, a paste, a drop, a copy's conflict check, a pack onto
// an archive that is there) or starts a program (F3's viewer, F4's editor,
// the terminal, an archive's plugin on Enter and in a saved tab) leaves it to
// a task, and its answer does what was asked. A program whose start answers
// after the window has gone ends as the window's own programs end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "app/app.hpp"
#include "env/default_env.hpp"
#include "gui_thread_guard.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/runtime/test_runtime.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::app;
using zorvik::app_tests::IoLog;
using zorvik::cmd::Command;
using zorvik::cmd::CommandId;
using zorvik::runtime::TestRuntime;
namespace fs = std::filesystem;

namespace {

// G runs an App over real files in a temporary HOME and tells work done inside an update from work
// done in a task: in_update is raised around App::start and around every step, and the IoLog
// handed to note_io keeps the two apart. A test sends a message, which only steps the App, then
// lets run_pending do the queued work and deliver its answers, and checks the log and the outcome.
// Program starts, the drive list and the update calls are answered inside G. The archive tests
// need the zip and 7zz tools.
struct G {
    zorvik::test_support::TempFolder root;
    // Both variables point into root before the App is built, so its home folder and home trash
    // belong to the test. root is declared first because these members take their paths from it.
    zorvik::test_support::ScopedEnv home{"HOME", root.path()};
    zorvik::test_support::ScopedEnv data{"XDG_DATA_HOME", root.sub("data")};
    std::string work = root.mkdir("work");
    std::shared_ptr<IoLog> io = std::make_shared<IoLog>();
    // The argument list of each start that was asked for, in order. An empty list after a press
    // means that the update started nothing.
    std::vector<std::vector<std::string>> spawned;
    std::unique_ptr<App> app;
    std::optional<TestRuntime<Message>> rt;
    std::string start_io;
    // What the answers to start-up's tasks did inside an update.
    std::string answers_io;

    // `saved` changes the saved configuration before the start.
    explicit G(const std::function<void(G&, zorvik::config::Config&)>& saved = {}) {
        zorvik::i18n::install_catalogues("en");
        root.write("work/a.txt", "alpha\n");
        root.write("work/b.txt", "beta\n");
        const std::string tool = root.write("work/tool.sh", "#!/bin/sh\n");
        // Owner-only rwx, 0700: the execute bit makes Enter run the script instead of handing it
        // to the desktop, and the properties case expects this mode back.
        fs::permissions(tool, fs::perms::owner_all);
        zorvik::config::Config cfg;
        cfg.left_tabs = {work};
        cfg.right_tabs = {root.path()};
        // The files and the default tabs are there by now, so the hook can add files and override
        // tabs. app and rt are still empty, so it must not use them.
        if (saved) saved(*this, cfg);
        // The archive plugins of the build, with a host of their own.
        const std::string app_dir = zorvik::base::path_parent(zorvik::base::path_parent(
            zorvik::test_support::program_path("plugins/zipvane")));
        AppEnv env = zorvik::env::default_app_env(zorvik::plugin_host::PluginHost::create(std::chrono::seconds(8)));
        // Each start fails with ENOENT. Nothing runs, and the alert cases have a known error text
        // to compare with.
        env.spawn = [this](const zorvik::base::SpawnOptions& o) -> std::expected<zorvik::base::Child, int> {
            spawned.push_back(o.argv);
            return std::unexpected(ENOENT);
        };
        env.load_drives = [] {
            return std::vector<zorvik::drives::Drive>{{"/", std::nullopt, std::string("/"), false}};
        };
        // The update server and the restart, answered here: nothing leaves
        // the machine.
        env.check_update = [] {
            return zorvik::self_update::CheckResult(std::optional<zorvik::self_update::Offer>(
                zorvik::self_update::Offer{"9.9.9", "notes", "https://u/app", "ab", "cd", 10}));
        };
        env.download_update = [](const zorvik::self_update::Offer& o,
                                 const std::function<void(const zorvik::self_update::DownloadProgress&)>& p)
            -> std::expected<zorvik::self_update::DownloadedUpdate, zorvik::self_update::UpdateError> {
            p({true, 10, 10});
            return zorvik::self_update::DownloadedUpdate{"/nowhere/.app.update", o};
        };
        // A restart that worked would replace the test process, so this one fails; its text "held"
        // comes back in the Restart case.
        env.relaunch = [](const zorvik::self_update::DownloadedUpdate&) {
            return zorvik::self_update::UpdateError{zorvik::self_update::UpdateErrorKind::ApplyFailed, "held"};
        };
        // Called after the replacements above, so that it gets the functions the App will really
        // use, and before env is moved into App::start.
        zorvik::app_tests::note_io(env, io);
        // Start-up runs before the first paint: it is held to the same rule
        // for the drive list and the saved tabs.
        io->in_update = true;
        auto [a, t] = App::start(cfg, std::nullopt, std::move(env),
                                 zorvik::plugin_host::load_plugin_manifests(app_dir, std::nullopt), app_dir);
        io->in_update = false;
        start_io = io->during_update();
        io->clear();
        app = std::move(a);
        t.add(app->drive_list_task());  // as the window does after its first frame
        // The flag is up only while step runs. Tasks run outside it, so the same call counts as
        // task work there and as a breach here.
        rt.emplace([this](Message m) {
            io->in_update = true;
            AppTask out = app->step(std::move(m));
            io->in_update = false;
            return out;
        });
        rt->submit(std::move(t));
        rt->run_pending();
        // What start-up did is set aside and the log emptied, so a test's own checks see only what
        // it caused itself.
        answers_io = io->during_update();
        io->clear();
    }

    Tab& left() { return app->panels[kLeft].active_tab(); }
    // Steps the App and no more: the tasks it returns stay queued until run_pending, which lets a
    // test look at the state before the answer.
    void send(Message m) { rt->send(std::move(m)); }
    void run(CommandId id) { send(msg::RunCommand{Command(id)}); }
    // Finds the row by name, so the tests don't depend on the sort order or on the ".." row. FAIL
    // returns from this function only, so enter would still open whatever the cursor is on.
    void cursor_to(const std::string& name) {
        for (std::size_t row = 0; row < left().row_count(); ++row) {
            const auto e = left().entry_at_row(row);
            if (e && e->name == name) {
                send(msg::Panel{panel::SetCursor{row}, kLeft});
                return;
            }
        }
        FAIL() << "no row " << name;
    }
    void enter(const std::string& name) {
        cursor_to(name);
        send(msg::Panel{panel::OpenCursor{}, kLeft});
    }
    dialog::MultiRename* multi_rename() {
        return app->dialog ? std::get_if<dialog::MultiRename>(&*app->dialog) : nullptr;
    }
    // Gives a readable text when there is no alert, so a failed comparison shows what was missing
    // and no null is followed.
    std::string alert_body() const {
        const auto* a = app->dialog ? std::get_if<dialog::Alert>(&*app->dialog) : nullptr;
        return a ? a->body : std::string("(no alert)");
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : left().visible_entries()) out.emplace_back(e.name);
        return out;
    }
};

// An archive `name` of work/ holding inside.txt, made by the real tool
// (`7zz` for .7z, else `zip`).
std::string make_archive(G& g, const std::string& name) {
    // Staged outside work, so the listing gains the archive alone. The cd in the command makes the
    // stored name a plain inside.txt.
    g.root.write("stage/inside.txt", "inside\n");
    const std::string out = g.work + "/" + name;
    const std::string cmd = name.ends_with(".7z") ? "cd '" + g.root.sub("stage") + "' && 7zz a -bd -bb0 '" + out + "' inside.txt >/dev/null"
                                                 : "cd '" + g.root.sub("stage") + "' && zip -q '" + out + "' inside.txt";
    // FAIL cannot be used in a function that returns a value, because it expands to a bare return.
    // The failure is recorded and the test goes on.
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not make " << name << " with " << cmd;
    return out;
}

// Makes the archive, shows it in the listing, and presses Enter on it.
void enter_archive(G& g, const std::string& name) {
    make_archive(g, name);
    // The panel was listed before the archive existed, so it has to be read again. That work is
    // run and its log emptied first, which leaves only Enter to be judged.
    g.send(msg::Panel{panel::Reread{}, kLeft});
    g.rt->run_pending();
    g.io->clear();
    g.enter(name);
}

// Keeps the nanoseconds, because the result is compared for equality with the time a task read. A
// failed stat gives nullopt.
std::optional<zorvik::vfs::FileTime> mtime_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return zorvik::vfs::FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// The year in local time, or 0 if the file can't be read. tm_year counts from 1900, so 124 becomes
// 2024.
int year_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    std::tm tm{};
    ::localtime_r(&st.st_mtim.tv_sec, &tm);
    return tm.tm_year + 1900;
}

// Opens the bookmark list on one bookmark of `path` and picks it.
void open_bookmark(G& g, const std::string& path) {
    // The list is replaced by this one bookmark, so index 0 is sure to be it. The log is emptied
    // after the list opens, so only the pick is judged.
    g.app->config.bookmarks = {{"mark", path, ""}};
    g.run(CommandId::DirectoryHotlist);
    g.io->clear();
    g.send(msg::Inner{inner::Bookmarks{bookmarks::Open{0}}});
}

// The zip packer as its manifest offers it.
zorvik::plugin_host::PluginManifest zip_packer() {
    // exe is a bare name and not the path of the built plugin: the cases that use this manifest
    // check only what the dialog does.
    zorvik::plugin_host::PluginManifest m;
    m.id = "zip";
    m.name = "Zip";
    m.kind = zorvik::plugin_host::PluginKind::Packer;
    m.exe = "zipvane";
    m.packer = zorvik::plugin_host::PackerSpec{};
    m.packer->extensions = {"zip"};
    m.packer->can_pack = true;
    return m;
}

}  // namespace

TEST(GuiThread, StartUpLeavesTheDriveListAndTheSavedTabsToTasks) {
    // Three saved tabs with the missing folder in the middle, and that one active, so the fallback
    // happens in the tab that has to be listed.
    G g([](G& g, zorvik::config::Config& cfg) {
        g.root.mkdir("work/sub");
        cfg.left_tabs = {g.work + "/sub", g.work + "/gone", g.work};
        cfg.left_active = 1;
    });
    EXPECT_EQ(g.start_io, "");
    EXPECT_EQ(g.answers_io, "");
    // The list came with the task's answer.
    ASSERT_EQ(g.app->drives.size(), 1u);
    EXPECT_EQ(g.app->drives[0].mount_point, std::optional<std::string>("/"));
    // The saved tabs open where they were saved; a folder that is gone opens
    // the home folder, and the active tab lists.
    std::vector<std::string> left;
    for (const auto& t : g.app->panels[kLeft].tabs) left.push_back(t.location);
    // Only the middle tab changes: work/gone becomes root, which is HOME here. The order and the
    // active index stay as they were saved.
    EXPECT_EQ(left, (std::vector<std::string>{g.work + "/sub", g.root.path(), g.work}));
    EXPECT_EQ(g.app->panels[kLeft].active, 1u);
    std::vector<std::string> names;
    for (const auto& e : g.left().visible_entries()) names.emplace_back(e.name);
    // The active tab fell back to root, and work is a folder in it, so finding the name shows that
    // the home folder was really listed.
    EXPECT_NE(std::find(names.begin(), names.end(), "work"), names.end());
    ASSERT_EQ(g.app->panels[kRight].tabs.size(), 1u);
    EXPECT_EQ(g.app->panels[kRight].active_tab().location, g.root.path());
}

// A saved tab the user changed before start-up's answer came stays as the
// user left it.
TEST(GuiThread, StartUpAnswerLeavesATabChangedMeanwhile) {
    zorvik::test_support::TempFolder root;
    zorvik::test_support::ScopedEnv home{"HOME", root.path()};
    const std::string a = root.mkdir("a");
    const std::string b = root.mkdir("b");
    zorvik::config::Config cfg;
    cfg.left_tabs = {a};
    cfg.right_tabs = {b};
    // start only returns the task; none of it runs before submit, which leaves room to change the
    // tab in between.
    auto [app, task] = App::start(cfg, std::nullopt, zorvik::env::default_app_env());
    TestRuntime<Message> rt([&](Message m) { return app->step(std::move(m)); });
    // The new tab's own load is dropped, since only its location matters here.
    auto [other, other_load] = Tab::open(app->env.new_local_vfs(), b);
    (void)other_load;
    app->panels[kLeft].tabs[0] = std::move(other);
    rt.submit(std::move(task));
    rt.run_pending();
    ASSERT_EQ(app->panels[kLeft].tabs.size(), 1u);
    EXPECT_EQ(app->panels[kLeft].active_tab().location, b);
    // The right tab was left alone and ends in its saved folder.
    EXPECT_EQ(app->panels[kRight].active_tab().location, b);
}

// Each press reads the disk only in the task it starts; the answer does
// what the press asks.
TEST(GuiThread, KeyPressesReadTheDiskOnlyInTasks) {
    // press sends the input and answered checks the result after the tasks have run. Both work on
    // the same G, which is made anew for each case.
    struct Case {
        const char* what;
        std::function<void(G&)> press;
        std::function<void(G&)> answered;
    };
    // The panel shows the archive's root.
    const auto in_archive = [](G& g) {
        ASSERT_TRUE(g.left().vfs);
        EXPECT_EQ(g.left().vfs->scheme(), "plugin");
        EXPECT_EQ(g.names(), std::vector<std::string>{"inside.txt"});
        EXPECT_FALSE(g.left().loading);
    };
    // To fit the loop below, a press must leave work pending and start nothing itself, and its
    // tasks must do something that the log counts.
    const std::vector<Case> cases = {
        {"Enter on a text file hands it to the desktop",
         [](G& g) { g.enter("a.txt"); },
         [](G& g) {
             ASSERT_EQ(g.spawned.size(), 1u);
             EXPECT_EQ(g.spawned[0], (std::vector<std::string>{"xdg-open", g.work + "/a.txt"}));
         }},
        {"Enter on a zip enters it through its plugin", [](G& g) { enter_archive(g, "pack.zip"); }, in_archive},
        {"Enter on a 7z enters it through its plugin", [](G& g) { enter_archive(g, "pack.7z"); }, in_archive},
        {"F4 starts the editor the settings name, and its failure is the alert",
         [](G& g) {
             g.app->config.editors = {{"*", "my-editor --wait"}};
             g.cursor_to("a.txt");
             g.run(CommandId::Edit);
         },
         [](G& g) {
             ASSERT_EQ(g.spawned.size(), 1u);
             // The setting is split at the space into program and argument, and the file comes
             // last; the alert quotes the setting unsplit.
             EXPECT_EQ(g.spawned[0], (std::vector<std::string>{"my-editor", "--wait", g.work + "/a.txt"}));
             EXPECT_EQ(g.alert_body(), "Could not run 'my-editor --wait': " + zorvik::base::os_error_text(ENOENT));
         }},
        {"the terminal starts in the folder, and its failure is the alert",
         [](G& g) {
             g.app->config.terminal_command = "my-term";
             g.run(CommandId::OpenTerminal);
         },
         [](G& g) {
             ASSERT_EQ(g.spawned.size(), 1u);
             EXPECT_EQ(g.spawned[0], std::vector<std::string>{"my-term"});
             EXPECT_EQ(g.alert_body(), "Failed to launch 'my-term': " + zorvik::base::os_error_text(ENOENT));
         }},
        {"Enter on an executable starts it",
         [](G& g) { g.enter("tool.sh"); },
         [](G& g) {
             ASSERT_EQ(g.spawned.size(), 1u);
             // The script is its own program, with no xdg-open in front: the execute bit sets it
             // apart from a.txt in the first case.
             EXPECT_EQ(g.spawned[0], (std::vector<std::string>{g.work + "/tool.sh"}));
         }},
        {"F3 on two marked files starts a viewer for each",
         [](G& g) {
             // The mask takes a.txt and b.txt and leaves tool.sh out, hence two starts, in listing
             // order.
             g.send(msg::Panel{panel::MarkByMask{"*.txt"}, kLeft});
             g.run(CommandId::List);
         },
         [](G& g) {
             ASSERT_EQ(g.spawned.size(), 2u);
             for (std::size_t i = 0; i < 2; ++i) {
                 const auto& argv = g.spawned[i];
                 EXPECT_TRUE(argv[0].ends_with("/zorvik_viewer"));
                 const std::string file = g.work + (i == 0 ? "/a.txt" : "/b.txt");
                 // Looked for anywhere in the arguments, so the test doesn't fix the place of the
                 // file among the viewer's other options.
                 EXPECT_NE(std::find(argv.begin(), argv.end(), file), argv.end()) << file;
             }
         }},
        {"the trash view lists every trash",
         [](G& g) {
             // These paths lie in the home trash, because XDG_DATA_HOME points to data.
             g.root.write("data/Trash/files/old.txt", "x");
             g.root.write("data/Trash/info/old.txt.trashinfo", "[Trash Info]\nPath=/old.txt\n");
             g.send(msg::OpenTrash{kLeft});
         },
         [](G& g) {
             ASSERT_TRUE(g.left().vfs);
             EXPECT_EQ(g.left().vfs->scheme(), "trash");
             std::vector<std::string> names;
             for (const auto& e : g.left().visible_entries()) names.emplace_back(e.name);
             // Searched for and not compared as a whole list: the drive list names "/", and a
             // trash there could add entries that belong to the machine.
             EXPECT_NE(std::find(names.begin(), names.end(), g.root.sub("data/Trash/files/old.txt")), names.end());
         }},
        {"a watched folder gone moves the panel up",
         [](G& g) {
             fs::remove_all(g.work);
             g.send(msg::FolderChanged{kLeft, zorvik::watch::FolderEvent::Gone, g.work});
         },
         [](G& g) { EXPECT_EQ(g.left().location, g.root.path()); }},
        {"a folder whose listing fails because it is gone sends the tab home",
         [](G& g) {
             fs::remove_all(g.work);
             g.send(msg::Panel{panel::Reread{}, kLeft});
         },
         [](G& g) {
             // root is both the parent of work and HOME, so the path equals that of the case
             // above, although there the panel goes up and here the tab goes home.
             EXPECT_EQ(g.left().location, g.root.path());
             EXPECT_FALSE(g.left().load_error);
         }},
        {"Alt+Enter before the attributes starts from the file's own bits",
         [](G& g) {
             g.cursor_to("tool.sh");
             // Puts the tab back into the state where names are known but attributes are not, so
             // the mode has to be read from the file.
             g.left().attributes_pending = true;
             g.run(CommandId::FileProperties);
         },
         [](G& g) {
             ASSERT_TRUE(g.app->dialog);
             const auto* d = std::get_if<dialog::Attributes>(&*g.app->dialog);
             ASSERT_NE(d, nullptr);
             // 0700 is the owner_all the constructor gave the script.
             EXPECT_EQ(d->octal, "0700");
             EXPECT_FALSE(d->reading);
         }},
        {"the settings page names the terminal it finds",
         [](G& g) { g.run(CommandId::Configuration); },
         [](G& g) {
             ASSERT_TRUE(g.app->dialog);
             const auto* s = std::get_if<dialog::Settings>(&*g.app->dialog);
             ASSERT_NE(s, nullptr);
             // Which terminal is found depends on the machine, so the test asks only for a name,
             // and for the App to have kept the same one.
             EXPECT_FALSE(s->state.terminal_hint.empty());
             EXPECT_EQ(g.app->detected_terminal, s->state.terminal_hint);
         }},
        {"Ctrl+T opens the same folder in a new tab",
         [](G& g) { g.run(CommandId::OpenNewTab); },
         [](G& g) {
             ASSERT_EQ(g.app->panels[kLeft].tabs.size(), 2u);
             EXPECT_EQ(g.app->panels[kLeft].active, 1u);
             EXPECT_EQ(g.left().location, g.work);
             // The configuration follows at once, so the saved left tabs list the folder twice.
             EXPECT_EQ(g.app->config.left_tabs, (std::vector<std::string>{g.work, g.work}));
         }},
        {"a bookmark of a local folder goes there in the active tab",
         [](G& g) { open_bookmark(g, g.root.mkdir("work/sub")); },
         [](G& g) {
             EXPECT_EQ(g.left().location, g.work + "/sub");
             // Still one tab: the bookmark moved the active tab and opened no other.
             EXPECT_EQ(g.app->panels[kLeft].tabs.size(), 1u);
         }},
        {"a pasted file of the folder is copied under a free Copy name",
         [](G& g) {
             // Takes the first free-looking name, so the copy of a.txt has to go on to "a Copy
             // 2.txt". The missing gone.txt in the same paste is passed over and does not stop the
             // copy.
             g.root.write("work/a Copy.txt", "taken");
             g.send(msg::ClipboardPaste{g.work + "/a.txt\n" + g.work + "/gone.txt\n"});
         },
         [](G& g) {
             EXPECT_EQ(zorvik::test_support::read_text(g.work + "/a Copy 2.txt"), "alpha\n");
             EXPECT_FALSE(fs::exists(g.work + "/gone Copy.txt"));
         }},
        {"dropped files are copied when they are there",
         [](G& g) {
             g.send(msg::FilesDropped{{g.work + "/b.txt", g.work + "/gone.txt"}});
             g.rt->advance(std::chrono::milliseconds(100));
         },
         [](G& g) {
             EXPECT_EQ(zorvik::test_support::read_text(g.work + "/b Copy.txt"), "beta\n");
             EXPECT_FALSE(fs::exists(g.work + "/gone Copy.txt"));
         }},
        {"F5 onto a name that is taken asks before it copies",
         [](G& g) {
             // The right panel shows root and is the target of the copy, so this file collides
             // with work/a.txt.
             g.root.write("a.txt", "other");
             g.cursor_to("a.txt");
             g.run(CommandId::Copy);
             ASSERT_TRUE(g.app->dialog);
             // The index names the kind of dialog being confirmed; taking it from the open dialog
             // makes the confirmation match.
             g.send(msg::Inner{inner::DialogConfirm{g.app->dialog->index()}});
         },
         [](G& g) {
             ASSERT_TRUE(g.app->transfers.conflict_dialog());
             EXPECT_EQ(g.app->transfers.conflict_dialog()->path, g.root.sub("a.txt"));
             // The target keeps its old text while the question is open: nothing is overwritten
             // before the user answers.
             EXPECT_EQ(zorvik::test_support::read_text(g.root.sub("a.txt")), "other");
         }},
        {"a pack onto an archive that is there asks before it replaces it",
         [](G& g) {
             g.root.write("work/a.zip", "old");
             // With the zip packer as the only manifest, the name "a" becomes work/a.zip, the file
             // written just above.
             g.app->manifests = {zip_packer()};
             (void)g.app->run_app_action(action::OpenDialog{request::Pack{{g.work + "/a.txt"}, g.work, "a"}});
             ASSERT_TRUE(g.app->dialog);
             g.send(msg::Inner{inner::Pack{pack::Confirm{}}});
         },
         [](G& g) {
             ASSERT_TRUE(g.app->dialog);
             const auto* d = std::get_if<dialog::Pack>(&*g.app->dialog);
             ASSERT_NE(d, nullptr);
             // The dialog stays open and now carries the path it would replace; in the next case
             // no fresh.zip exists, so the dialog closes.
             EXPECT_EQ(d->existing, std::optional<std::string>(g.work + "/a.zip"));
         }},
        {"a pack to a new archive makes the archive's file system in a task",
         [](G& g) {
             g.app->manifests = {zip_packer()};
             (void)g.app->run_app_action(action::OpenDialog{request::Pack{{g.work + "/a.txt"}, g.work, "fresh"}});
             ASSERT_TRUE(g.app->dialog);
             g.send(msg::Inner{inner::Pack{pack::Confirm{}}});
         },
         [](G& g) { EXPECT_FALSE(g.app->dialog); }},
        {"the update check asks in a task and offers what it found",
         [](G& g) { g.run(CommandId::CheckForUpdates); },
         [](G& g) {
             ASSERT_TRUE(g.app->dialog);
             const auto* d = std::get_if<dialog::UpdateAvailable>(&*g.app->dialog);
             ASSERT_NE(d, nullptr);
             EXPECT_EQ(d->version, "9.9.9");
         }},
        {"the update dialog downloads in a task",
         [](G& g) {
             // The download takes its offer from update_offer, so setting the field makes a check
             // beforehand unnecessary.
             g.app->update_offer = zorvik::config::CachedUpdate{"9.9.9", "", "https://u/app", "ab", "cd", 10};
             g.send(msg::StartUpdateDownload{});
         },
         [](G& g) {
             ASSERT_TRUE(g.app->dialog);
             const auto* d = std::get_if<dialog::UpdateAvailable>(&*g.app->dialog);
             ASSERT_NE(d, nullptr);
             EXPECT_EQ(d->stage.kind, dialog::UpdateStage::Kind::Ready);
             ASSERT_TRUE(g.app->pending_update);
             // The path comes straight from download_update in G. It is kept for the restart, and
             // no file needs to exist there.
             EXPECT_EQ(g.app->pending_update->path, "/nowhere/.app.update");
         }},
        {"Restart replaces the program in a task",
         [](G& g) {
             // Sets up the state after a finished download, both the pending update and the Ready
             // stage, so the case tests the restart alone.
             g.app->pending_update = zorvik::self_update::DownloadedUpdate{"/nowhere/.app.update", {}};
             g.app->dialog = dialog::UpdateAvailable{"9.9.9", "", {dialog::UpdateStage::Kind::Ready, {}, {}}};
             g.send(msg::Inner{inner::Update{update_dialog::Restart{}}});
         },
         [](G& g) {
             ASSERT_TRUE(g.app->dialog);
             const auto* d = std::get_if<dialog::UpdateAvailable>(&*g.app->dialog);
             ASSERT_NE(d, nullptr);
             // relaunch came back with an error, so the dialog stays and shows the failed stage
             // along with that error's text.
             EXPECT_EQ(d->stage.kind, dialog::UpdateStage::Kind::Failed);
             EXPECT_NE(d->stage.error.find("apply failed: held"), std::string::npos);
         }},
        {"a chosen plugin file is digested in a task",
         [](G& g) { g.send(msg::PluginFilePicked{g.work + "/a.txt"}); },
         [](G& g) {
             ASSERT_TRUE(g.app->dialog);
             const auto* d = std::get_if<dialog::PluginInstall>(&*g.app->dialog);
             ASSERT_NE(d, nullptr);
             EXPECT_EQ(d->source, g.work + "/a.txt");
             // "alpha" and its newline make six bytes; the digest below covers the same six.
             EXPECT_EQ(d->size, 6u);
             EXPECT_EQ(d->sha256, "b6a98d9ce9a2d9149288fa3df42d377c3e42737afdcdaf714e33c0a100b51060");  // of "alpha\n"
         }},
        {"a search makes its log and runs in tasks",
         [](G& g) {
             g.run(CommandId::SearchFor);
             g.send(msg::Inner{inner::Search{search::MaskEdited{"*.txt"}}});
             g.send(msg::Inner{inner::Search{search::Start{}}});
         },
         [](G& g) {
             ASSERT_TRUE(g.app->dialog);
             const auto* d = std::get_if<dialog::Search>(&*g.app->dialog);
             ASSERT_NE(d, nullptr);
             ASSERT_TRUE(d->log_path);
             // The log is a real file on disk, made by the search's task and not by the step that
             // handled Start.
             EXPECT_TRUE(fs::is_regular_file(*d->log_path));
         }},
        {"a bookmark of a folder that is gone opens the home folder",
         [](G& g) { open_bookmark(g, g.work + "/gone"); },
         [](G& g) {
             EXPECT_EQ(g.left().location, g.root.path());
             // The fallback to the home folder is silent: no alert tells that the bookmark's
             // folder is gone.
             EXPECT_FALSE(g.app->dialog);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        G g;
        c.press(g);
        // Checked before the tasks run: the press has started nothing and has left work behind.
        // Without the second check, a press that did nothing could pass as one that kept off the
        // disk.
        EXPECT_TRUE(g.spawned.empty());
        EXPECT_GT(g.rt->pending_work(), 0u);
        g.rt->run_pending();
        EXPECT_EQ(g.io->during_update(), "");
        // Shows that the log saw the work at all; the empty result above would mean little if
        // nothing had been counted.
        EXPECT_GT(g.io->in_tasks(), 0u);
        c.answered(g);
    }
}

// Ctrl+M before the panel's attributes are in: the dialog opens at once,
// reads the files' times in a task, and renames only once they are in.
TEST(GuiThread, MultiRenameReadsTheMissingTimesInATask) {
    G g;
    g.send(msg::Panel{panel::MarkByMask{"*.txt"}, kLeft});
    // The panel as its names-first listing leaves it.
    g.left().attributes_pending = true;
    auto& list = g.left().entries;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto e = list[i];
        // Only the first attribute, the modification time, is emptied. Size, mode and kind stay,
        // so the times are all that the dialog lacks.
        list.set_attributes(i, {std::nullopt, e.size, e.mode, e.is_dir, e.is_symlink});
    }
    g.run(CommandId::MultiRenameFiles);
    auto* d = g.multi_rename();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->times_pending);
    // [YYYY] needs the file's time, so a rename made too early could not fill in the year.
    d->fields[0] = "[N]-[YYYY]";
    // Rename waits for the times.
    g.send(msg::Inner{inner::MultiRename{rename_msg::Confirm{}}});
    // The dialog is still open, so the early confirmation was held back and nothing was renamed.
    ASSERT_NE(g.multi_rename(), nullptr);
    EXPECT_EQ(g.io->during_update(), "");

    g.rt->run_pending();
    // Fetched again, because the steps in between may have replaced the dialog and left the old
    // pointer dangling.
    d = g.multi_rename();
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->times_pending);
    // Two entries, since tool.sh was not marked. Each time must equal what stat gives for the file
    // under its old name.
    ASSERT_EQ(d->entries.size(), 2u);
    for (const auto& e : d->entries) EXPECT_EQ(e.modified, mtime_of(g.work + "/" + e.name)) << e.name;

    // Now the names carry the years the task read.
    g.send(msg::Inner{inner::MultiRename{rename_msg::Confirm{}}});
    g.rt->run_pending();
    EXPECT_EQ(g.io->during_update(), "");
    EXPECT_EQ(g.multi_rename(), nullptr);
    // The constructor wrote tool.sh right after the two texts and the rename leaves it alone, so
    // it still has its name and supplies the expected year.
    const std::string year = std::to_string(year_of(g.work + "/tool.sh"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(g.work)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a-" + year + ".txt", "b-" + year + ".txt", "tool.sh"}));
    // An answer for a dialog that is gone changes nothing.
    g.send(msg::MultiRenameTimes{g.work, {{"a.txt", std::nullopt}}});
    EXPECT_EQ(g.multi_rename(), nullptr);
}

// A tab saved inside an archive opens it with its plugin in the tab's first
// listing, not at start-up.
TEST(GuiThread, StartUpOpensASavedArchiveTabInItsTask) {
    // make_archive can run in the hook because it needs only root and work, which exist before the
    // App. The path after the archive's name is just "/", so the tab points to the root inside it.
    G g([](G& g, zorvik::config::Config& cfg) {
        make_archive(g, "saved.zip");
        cfg.left_tabs = {g.work + "/saved.zip/"};
    });
    EXPECT_EQ(g.start_io, "");
    EXPECT_EQ(g.answers_io, "");
    ASSERT_TRUE(g.left().vfs);
    EXPECT_EQ(g.left().vfs->scheme(), "plugin");
    // The listing comes from the plugin: inside.txt exists in the archive and in stage, not in
    // work.
    EXPECT_EQ(g.names(), std::vector<std::string>{"inside.txt"});

}

namespace {

// Signal 0 checks only that the process exists. One that has ended but was not waited for still
// counts as alive, so a false result means that it was also reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

// The starts run on the pool: delivered, the App keeps the process (a viewer
// on its list, an editor or a terminal until it ends); an answer that comes
// after the window has gone kills a viewer and removes its folder, and leaves
// an editor or a terminal running, as the window's end does with its own.
TEST(GuiThread, AStartAnsweredAfterTheWindowWentEndsAsTheWindowsOwn) {
    // outlives_window is what alive must report once the App is gone, in both orders of events.
    struct Case {
        const char* what;
        std::function<Message(G&)> press;
        bool outlives_window;
    };
    const std::vector<Case> cases = {
        {"a viewer of a staged copy",
         [](G& g) -> Message {
             // The folder is real, so that its removal can be checked; the message hands it over
             // together with the staged file.
             const std::string folder = g.root.mkdir("zorvik-viewer-test");
             const std::string staged = g.root.write("zorvik-viewer-test/a.txt", "a");
             return msg::ViewerFileStaged{StagedFile{"/a.txt", staged, folder, "text/plain"}};
         },
         false},
        {"an editor",
         [](G& g) -> Message {
             g.app->config.editors = {{"*", "my-editor"}};
             return msg::EditWithMime{g.work + "/a.txt", "text/plain"};
         },
         true},
        {"a terminal",
         [](G& g) -> Message {
             g.app->config.terminal_command = "my-term";
             return msg::RunCommand{Command(CommandId::OpenTerminal)};
         },
         true},
    };
    for (const auto& c : cases) {
        // Each case runs twice, once with the answer delivered before the App goes and once with
        // the App gone before the start even runs.
        for (const bool window_gone : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (window_gone ? ", window gone" : ", delivered"));
            G g;
            pid_t pid = -1;
            // Every program is a harmless sleep.
            g.app->env.spawn = [&pid](const zorvik::base::SpawnOptions& o) -> std::expected<zorvik::base::Child, int> {
                // A copy of the request with only the program and the folder changed, so the
                // process starts with the App's other options and whatever folder the case names.
                zorvik::base::SpawnOptions t = o;
                t.argv = {"sleep", "30"};
                t.cwd.clear();
                auto child = zorvik::base::spawn(t);
                // pid stays -1 until a start succeeds, which is how the check after step can tell
                // that nothing ran inside the update.
                if (child) pid = child->pid();
                return child;
            };
            const std::string folder = g.root.sub("zorvik-viewer-test");
            // step is called directly and not through rt, so the test holds the task and decides
            // when its work runs.
            AppTask task = g.app->step(c.press(g));
            EXPECT_EQ(pid, -1) << "started inside the update";
            // The App is destroyed before the work runs, so the work must not reach back into it.
            if (window_gone) g.app.reset();
            std::vector<Message> answers;
            // The work runs here on the test's own thread, and only the Run items of the task are
            // taken.
            for (auto& item : task.take())
                if (auto* run = std::get_if<AppTask::Run>(&item)) answers.push_back(run->work());
            ASSERT_GT(pid, 0);
            if (!window_gone) {
                for (auto& m : answers) g.rt->send(std::move(m));
                // A viewer counts in the first number and an editor or terminal in the second, so
                // the sum is one in all three cases.
                EXPECT_EQ(g.app->viewers.size() + g.app->live_children(), 1u);
                EXPECT_TRUE(alive(pid));
                g.app.reset();  // the window's end
            } else {
                // Destroying the answers is the point of this branch: they are the last to hold
                // the process, so what happens to it is decided here.
                answers.clear();  // the answers nobody takes
            }
            EXPECT_EQ(alive(pid), c.outlives_window);
            // Only the viewer case makes this folder; for the editor and the terminal the check
            // holds from the start.
            EXPECT_FALSE(fs::exists(folder));
            // The survivors are killed and waited for, or each sleep would go on for up to 30
            // seconds after its case.
            if (alive(pid)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
}
