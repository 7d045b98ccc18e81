// The pack and attributes confirmations over the real thing: the zip and tar
// plugins of the application folder write the archives (read back with
// unzip, 7zz and GNU tar), and the permission bits land on a temporary
// folder of the local disk (read back with stat).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <set>

#include "app/app.hpp"
#include "env/default_env.hpp"
#include "zorvik/runtime/test_runtime.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::app;
using zorvik::env::default_app_env;
using zorvik::runtime::TestRuntime;
namespace ops = zorvik::ops;
namespace ph = zorvik::plugin_host;
namespace ts = zorvik::test_support;

namespace {

// The standard output of a shell command, and whether it exited with 0.
std::pair<std::string, bool> run(const std::string& command) {
    // The appended redirection folds standard error into the text too, so a failing tool's own
    // message reaches the assertion output. In a command like `cd d && zip ...` it applies to the
    // last command only.
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return {"", false};
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // The pipe has been read to its end by now, so the child cannot be stuck writing. A non-zero
    // exit, death by a signal and a failed pclose all give a non-zero status, hence false.
    return {out, ::pclose(p) == 0};
}

// Splits a listing into a set, so the order in which a tool prints names does not matter. Empty
// lines are dropped: "a\n\nb" gives {a, b}.
std::set<std::string> lines(const std::string& text) {
    std::set<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        // A last line without a newline still counts: nl becomes the text's size, and start then
        // moves one past it, which ends the loop.
        if (nl == std::string::npos) nl = text.size();
        if (nl > start) out.insert(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// An App over the real plugins and a real temporary folder, driven by a TestRuntime instead of a
// window. The step callback captures `this`, so an instance must stay where it was built. `rt` is
// declared after `app` and is therefore destroyed before the App its callback uses.
struct Real {
    ts::TempFolder t;
    std::shared_ptr<ph::PluginHost> host = ph::PluginHost::create(std::chrono::seconds(8));
    std::unique_ptr<App> app;
    std::optional<TestRuntime<Message>> rt;
    std::string folder;

    Real() {
        zorvik::i18n::install_catalogues("en");
        folder = t.mkdir("work");
        t.write("work/report.txt", "quarterly numbers\n");
        t.write("work/docs/a.md", "# a\n");
        t.write("work/docs/deep/b.bin", std::string(70000, 'b'));
        zorvik::config::Config c;
        c.left_tabs = {folder};
        c.right_tabs = {folder};
        AppEnv env = default_app_env(host);
        // Settings changes stay in memory: the stub writes nothing and returns an empty optional.
        // The remembered packer is therefore checked in app->config, not in a file.
        env.save_config = [](const std::string&, const zorvik::config::Config&, std::uint64_t) {
            return std::optional<std::string>();
        };
        auto [a, task] = App::start(std::move(c), t.sub("config.toml"), env);
        app = std::move(a);
        // These are set after App::start has returned but before its task is submitted below, so
        // the startup work already runs with the plugin folder and manifests in place.
        app->program_dir = ts::app_dir();
        app->manifests = ph::load_plugin_manifests(ts::app_dir(), std::nullopt);
        rt.emplace([this](Message m) { return app->step(std::move(m)); });
        rt->submit(std::move(task));
        rt->run_pending();
    }
    // Runs the pending work before returning, which lets a test check the dialog, the outcome or
    // the disk right after a send without waiting.
    void send(Message m) {
        rt->send(std::move(m));
        rt->run_pending();
    }
    template <class D>
    D* dlg() {
        // Null when no dialog is open or another type is. The pointer leads into app->dialog, so
        // fetch it again after a message that may replace the dialog.
        return app->dialog ? std::get_if<D>(&*app->dialog) : nullptr;
    }
    // Marks `names` in the left panel and runs the pack command.
    dialog::Pack* pack_command(const std::set<std::string>& names) {
        app->active_tab().marked = names;
        send(msg::RunCommand{Command(zorvik::cmd::CommandId::PackFiles)});
        // These failures do not end the function. They record what was open instead of the form,
        // and the caller's own check on the null result stops the test.
        if (auto* a = dlg<dialog::Alert>()) ADD_FAILURE() << a->title << ": " << a->body;
        if (!app->dialog)
            ADD_FAILURE() << "no dialog; entries " << app->active_tab().entries.size() << " manifests "
                          << app->manifests.size();
        return dlg<dialog::Pack>();
    }
    // Turns a packer id into the index that PackerChosen carries, so tests do not depend on the
    // order of the packers. Needs an open pack dialog. It returns straight after the send because
    // `d` may no longer be valid then.
    void choose(const std::string& id) {
        auto* d = dlg<dialog::Pack>();
        for (std::size_t i = 0; i < d->packers.size(); ++i)
            if (d->packers[i].id == id) {
                send(msg::Inner{inner::Pack{pack::PackerChosen{i}}});
                return;
            }
        ADD_FAILURE() << "no packer " << id;
    }
    void confirm() { send(msg::Inner{inner::Pack{pack::Confirm{}}}); }
    // The outcome of the last job, once it has run.
    std::optional<ops::JobOutcome> outcome() {
        // A finished job is still found under running(), with its outcome filled in. An empty
        // result means that there is no job or that it has not ended, which is how tests check
        // that a question is holding the pack back.
        const auto& r = app->transfers.running();
        if (!r || !r->outcome) return std::nullopt;
        return *r->outcome;
    }
};

// What packing report.txt and docs should yield, as paths relative to the work folder, with
// directories marked by a trailing slash.
const std::set<std::string> kPacked = {"report.txt", "docs/", "docs/a.md", "docs/deep/", "docs/deep/b.bin"};

// Reduces a listing to its files, so a comparison holds whether or not an archive has entries of
// its own for directories: {"docs/", "docs/a.md"} becomes {"docs/a.md"}.
std::set<std::string> without_dirs(std::set<std::string> s) {
    std::erase_if(s, [](const std::string& x) { return x.ends_with("/"); });
    return s;
}

}  // namespace

TEST(PackReal, ZipWithAndWithoutAPasswordListsBackWhatWasPacked) {
    ASSERT_TRUE(ts::have_tool("unzip") && ts::have_tool("7zz"));
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "with a password" : "plain");
        // Each pass gets its own folder. With a shared one, the second pass would find the first
        // bundle.zip and be asked about overwriting it.
        Real r;
        auto* d = r.pack_command({"report.txt", "docs"});
        ASSERT_NE(d, nullptr);
        // With several entries marked, the suggested name is that of the folder that holds them.
        EXPECT_EQ(d->name, "work");
        r.choose("zip");
        if (locked) {
            r.send(msg::Inner{inner::Pack{pack::EncryptToggled{true}}});
            r.send(msg::Inner{inner::Pack{pack::PasswordEdited{"s3cret"}}});
            r.send(msg::Inner{inner::Pack{pack::ConfirmEdited{"s3cret"}}});
        }
        // The spaces around the name must be trimmed and the extension added, since the archive is
        // looked for as bundle.zip below.
        r.send(msg::Inner{inner::Pack{pack::NameEdited{" bundle "}}});
        r.confirm();
        ASSERT_FALSE(r.app->dialog);
        ASSERT_TRUE(r.outcome());
        EXPECT_TRUE(r.outcome()->is_done()) << r.outcome()->message;
        const std::string zip = r.folder + "/bundle.zip";
        ASSERT_TRUE(std::filesystem::exists(zip));
        auto [listing, ok] = run("unzip -Z1 '" + zip + "'");
        ASSERT_TRUE(ok) << listing;
        EXPECT_EQ(without_dirs(lines(listing)), without_dirs(kPacked));
        // The password is what 7-Zip needs to read the content back.
        auto [wrong, wrong_ok] = run("7zz t -p'guess' '" + zip + "'");
        // An unencrypted zip tests fine whatever password is given, so the wrong guess must
        // succeed on the plain pass and fail on the locked one.
        EXPECT_EQ(wrong_ok, !locked) << wrong;
        auto [right, right_ok] = run("7zz t -p's3cret' '" + zip + "'");
        EXPECT_TRUE(right_ok) << right;
        // Remembered: the packer, not the password.
        EXPECT_EQ(r.app->config.pack.last_packer, "zip");
        // The panel lists the new archive.
        bool listed = false;
        for (const auto& e : r.app->active_tab().entries) listed = listed || e.name == "bundle.zip";
        EXPECT_TRUE(listed);
    }
}

TEST(PackReal, TarFormsListBackWhatWasPacked) {
    for (const char* id : {"tar", "tar.gz", "tar.xz"}) {
        SCOPED_TRACE(id);
        Real r;
        ASSERT_NE(r.pack_command({"report.txt", "docs"}), nullptr);
        r.choose(id);
        auto* d = r.dlg<dialog::Pack>();
        EXPECT_FALSE(d->packers[d->packer].supports_password);
        r.confirm();
        ASSERT_TRUE(r.outcome());
        EXPECT_TRUE(r.outcome()->is_done()) << r.outcome()->message;
        // No name was typed, so the suggested "work" is used. The packer's id doubles as the
        // extension, as in work.tar.gz.
        const std::string archive = r.folder + "/work." + id;
        auto [listing, ok] = run("tar tf '" + archive + "'");
        ASSERT_TRUE(ok) << listing;
        std::set<std::string> names;
        for (auto n : lines(listing)) {
            // Tar may list members with a leading "./"; without it, "./docs/a.md" compares equal
            // to "docs/a.md".
            if (n.starts_with("./")) n.erase(0, 2);
            names.insert(n);
        }
        EXPECT_EQ(without_dirs(names), without_dirs(kPacked));
    }
}

TEST(PackReal, LinksAreNamedAndLeftOut) {
    Real r;
    // The target resolves from inside docs to the existing work/report.txt, so the link is not
    // dangling. Only docs is marked, so the link has to be found by looking into the folder.
    ASSERT_EQ(::symlink("../report.txt", (r.folder + "/docs/link").c_str()), 0);
    ASSERT_NE(r.pack_command({"docs"}), nullptr);
    r.choose("tar");
    r.confirm();
    auto* n = r.dlg<dialog::PackSymlinks>();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->link_count, 1u);
    EXPECT_EQ(n->paths, std::vector<std::string>{r.folder + "/docs/link"});
    EXPECT_FALSE(r.outcome());
    // The notice held the job back until now. The confirmation carries the variant index of the
    // dialog it answers.
    r.send(msg::Inner{inner::DialogConfirm{r.app->dialog->index()}});
    ASSERT_TRUE(r.outcome());
    EXPECT_TRUE(r.outcome()->is_done()) << r.outcome()->message;
    auto [listing, ok] = run("tar tf '" + r.folder + "/docs.tar'");
    ASSERT_TRUE(ok) << listing;
    std::set<std::string> names;
    for (auto n2 : lines(listing)) names.insert(n2.starts_with("./") ? n2.substr(2) : n2);
    EXPECT_EQ(without_dirs(names), (std::set<std::string>{"docs/a.md", "docs/deep/b.bin"}));
}

TEST(PackReal, AnExistingArchiveIsAskedAboutAndKeptWhenThePackFails) {
    Real r;
    const std::string zip = r.folder + "/report.zip";
    auto [made, ok] = run("cd '" + r.folder + "' && zip -q '" + zip + "' docs/a.md");
    ASSERT_TRUE(ok) << made;
    ASSERT_NE(r.pack_command({"report.txt"}), nullptr);
    r.choose("zip");
    r.confirm();
    auto* d = r.dlg<dialog::Pack>();
    ASSERT_NE(d, nullptr);
    // The first confirmation only records the path already taken and starts no job. The same
    // message sent again means overwrite.
    EXPECT_EQ(d->existing, std::optional<std::string>(zip));
    EXPECT_FALSE(r.outcome());
    // Overwrite: the new archive replaces the old one.
    r.confirm();
    ASSERT_TRUE(r.outcome());
    EXPECT_TRUE(r.outcome()->is_done()) << r.outcome()->message;
    auto [listing, listed] = run("unzip -Z1 '" + zip + "'");
    ASSERT_TRUE(listed) << listing;
    EXPECT_EQ(lines(listing), std::set<std::string>{"report.txt"});
    EXPECT_FALSE(std::filesystem::exists(zip + ".zorvik-replaced"));

    // A pack that fails leaves the old archive where it was.
    Real g;
    const std::string old = g.folder + "/gone.zip";
    auto [m2, ok2] = run("cd '" + g.folder + "' && zip -q '" + old + "' report.txt");
    ASSERT_TRUE(ok2) << m2;
    // The request is made directly, not through marks, so the form can hold a source that does not
    // exist. The form still asks about gone.zip first, and the missing source only makes the job
    // fail after the second confirmation.
    g.app->run_app_action(action::OpenDialog{request::Pack{{g.folder + "/no-such-file"}, g.folder, "gone"}});
    g.choose("zip");
    g.confirm();
    ASSERT_TRUE(g.dlg<dialog::Pack>() && g.dlg<dialog::Pack>()->existing);
    g.confirm();
    ASSERT_TRUE(g.outcome());
    EXPECT_TRUE(g.outcome()->is_failed());
    auto [kept, kept_ok] = run("unzip -Z1 '" + old + "'");
    EXPECT_TRUE(kept_ok) << kept;
    EXPECT_EQ(lines(kept), std::set<std::string>{"report.txt"});
    EXPECT_FALSE(std::filesystem::exists(old + ".zorvik-replaced"));
}

TEST(AttributesReal, BitsAreSetOnTheDiskAndTheFailuresNamed) {
    Real r;
    const std::string a = r.folder + "/report.txt";
    const std::string b = r.folder + "/docs/a.md";
    const std::string gone = r.folder + "/vanished";
    // The form is put in place directly, with two real files and one path that does not exist,
    // starting from 0644.
    r.app->dialog = dialog::Attributes{{a, b, gone}, "0644", 0644, false};
    // The text is trimmed and read as octal, giving 04750. Toggling 0004 then adds read for
    // others, which makes 04754.
    r.send(msg::Inner{inner::Attributes{attributes::OctalEdited{" 4750 "}}});
    r.send(msg::Inner{inner::Attributes{attributes::BitsToggled{0004}}});
    r.send(msg::Inner{inner::Attributes{attributes::Apply{}}});
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode but keeps the set-user-ID bit, the leading 4.
    EXPECT_EQ(st.st_mode & 07777, 04754u);
    ASSERT_EQ(::stat(b.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04754u);
    auto* alert = r.dlg<dialog::Alert>();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title, "Some files could not be modified");
    EXPECT_TRUE(alert->body.starts_with(gone + ": ")) << alert->body;
    // One failed path makes one line, so a newline here would mean that one of the two real files
    // had been reported as well.
    EXPECT_EQ(alert->body.find('\n'), std::string::npos);
    // The panel shows the new bits.
    for (const auto& e : r.app->active_tab().entries)
        if (e.name == "report.txt") {
            EXPECT_EQ(e.mode & 07777, 04754u);
        }
}
