// The pack form, the symbolic-link notice and the attributes dialog on the
// window's state: opening, every sub-message, the confirmations with their
// held-back job, and the answers of the background work.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "null_vfs.hpp"
#include "app/app.hpp"
#include "zorvik/runtime/test_runtime.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::app;
using zorvik::runtime::TestRuntime;
using zorvik::cmd::CommandId;
using zorvik::cmd::NamedKey;
using zorvik::vfs::VfsError;
using zorvik::vfs::VfsErrorKind;
namespace ops = zorvik::ops;
namespace ph = zorvik::plugin_host;
template <class T>
using VfsResult = zorvik::vfs::VfsResult<T>;

namespace {

// Local folders as lists of entries; permission changes are recorded and
// those of the paths in `refuse` fail.
class FakeFs : public zorvik::app_tests::NullVfs {
public:
    // Keyed by absolute path. A path that is missing here does not exist, while an empty list
    // would be an empty folder; the harness also answers its is_local_dir from these keys.
    std::map<std::string, std::vector<VfsEntry>> dirs;
    // Attempts in the order they came, the refused ones included.
    std::vector<std::pair<std::string, std::uint32_t>> perms;
    std::set<std::string> refuse;

    std::string scheme() const override { return "file"; }
    VfsResult<std::vector<VfsEntry>> list(const std::string& path) override {
        auto it = dirs.find(path);
        // An unknown path fails like a missing folder on disk, so a test that goes somewhere has
        // to add the folder first.
        if (it == dirs.end()) return std::unexpected(VfsError(VfsErrorKind::NotFound, path));
        return it->second;
    }
    VfsResult<void> set_perms(const std::string& path, std::uint32_t mode) override {
        // Recorded before the refusal is decided, so a test can see that the paths after a failing
        // one were still tried.
        perms.emplace_back(path, mode);
        if (refuse.count(path)) return std::unexpected(VfsError(VfsErrorKind::PermissionDenied, path));
        return {};
    }
};

// The archive file system a pack is sent to.
class ArchiveFs : public FakeFs {
public:
    // The scheme is the one difference from the local file system, and it is what lets the window
    // tell a tab inside an archive from a local one.
    std::string scheme() const override { return "plugin"; }
};

VfsEntry dir(std::string n) { return {std::move(n), std::nullopt, 0, 040755, true, false}; }
// The mode is a parameter for the sake of the attributes tests, which need a file with execute
// bits.
VfsEntry file(std::string n, std::uint32_t mode = 0100644) {
    return {std::move(n), std::nullopt, 1, mode, false, false};
}

// Builds a manifest with just the abilities the dialog looks at. The defaults describe a packer
// that can create archives but neither splits them nor hides their names.
ph::PluginManifest packer(std::string id, std::string name, std::vector<std::string> ext,
                          std::vector<std::string> levels, bool password, bool chunking = false,
                          bool encrypt_names = false, bool can_pack = true) {
    ph::PluginManifest m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.kind = ph::PluginKind::Packer;
    // Taken from m.id, because the parameter was moved from above. The confirmation tests look for
    // this name at the end of the path that is opened.
    m.exe = m.id + "-exe";
    m.manifest_dir = "/plugins";
    // The packer part is optional and has to exist before its fields are filled in.
    m.packer = ph::PackerSpec{};
    m.packer->extensions = std::move(ext);
    m.packer->can_pack = can_pack;
    m.packer->compression_levels = std::move(levels);
    m.packer->supports_password = password;
    m.packer->supports_chunking = chunking;
    m.packer->supports_encrypt_names = encrypt_names;
    return m;
}

// The packers of these tests, in registry order (the dialog sorts them by name).
std::vector<ph::PluginManifest> packers() {
    // Chosen to differ in one ability each: a password, three levels instead of four, hidden
    // names, splitting without levels or extension, and reading without packing. One extension has
    // a leading dot and the others do not, which tests that the dialog drops it.
    return {
        packer("zip", "Zip archive", {".zip"}, {"Store", "Fast", "Normal", "Best"}, true),
        packer("tar.gz", "Tar.gz", {"tar.gz"}, {"Fast", "Normal", "Best"}, false),
        packer("7z", "7-Zip archive", {"7z"}, {"Store", "Fast", "Normal", "Best"}, true, false, true),
        packer("split", "Split", {}, {}, false, true),
        packer("rar", "Rar", {"rar"}, {}, false, false, false, false),  // reads only
    };
}

// Runs a whole App on recorded surroundings: messages go through the test runtime into App::step,
// and the hooks in AppEnv answer from the members here or note what was asked. The hooks capture
// this, so an H must stay where it was built.
struct H {
    std::shared_ptr<FakeFs> fs = std::make_shared<FakeFs>();
    std::shared_ptr<ArchiveFs> archive = std::make_shared<ArchiveFs>();
    std::unique_ptr<App> app;
    std::optional<TestRuntime<Message>> rt;
    // Jobs handed over to run. None of them is carried out, so a test reads the job's fields
    // instead of looking for an archive.
    std::vector<ops::StartedJob> launched;
    std::vector<zorvik::config::Config> saved;
    // The paths for which the window is told that something is already there; empty means every
    // archive name is free.
    std::set<std::string> existing;
    std::vector<std::pair<std::string, std::string>> opened;  // (exe, archive)

    // Builds the fake folders and the hooks first, then starts the App with /home/u on the left
    // and its docs folder on the right. When it returns, the start's tasks have run and the left
    // tab can be searched by cursor_to.
    explicit H(std::vector<ph::PluginManifest> manifests = packers()) {
        zorvik::i18n::install_catalogues("en");
        fs->dirs["/"] = {dir("home"), dir("etc")};
        fs->dirs["/home"] = {dir("u")};
        fs->dirs["/home/u"] = {dir("docs"), file("b.txt"), file("run.sh", 0100755), file("notes.tar.gz")};
        fs->dirs["/home/u/docs"] = {file("x")};
        AppEnv env;
        env.now = [] { return std::chrono::steady_clock::time_point{}; };
        env.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
        // No process can be started from these tests; each attempt fails as if the program did not
        // exist.
        env.spawn = [](const zorvik::base::SpawnOptions&) -> std::expected<zorvik::base::Child, int> {
            return std::unexpected(ENOENT);
        };
        // The same object each time, so permissions changed through a tab show up in fs.
        env.new_local_vfs = [this] { return fs; };
        env.home_dir_or_root = [] { return std::string("/home/u"); };
        env.is_local_dir = [this](const std::string& p) { return fs->dirs.count(p) > 0; };
        env.path_exists = [this](const std::string& p) { return existing.count(p) > 0; };
        // Jobs are recorded as they start; the recorded chain
        // reports nothing.
        env.run_chain = [this](ops::StartedJob j, const ops::ChainSink&) { launched.push_back(std::move(j)); };
        // The attempt is noted before the answer. A test that resets archive makes this return
        // null, which is how a plugin that cannot be reached looks to the window.
        env.open_archive = [this](const std::string& exe, const std::string& path) -> VfsPtr {
            opened.emplace_back(exe, path);
            return archive;
        };
        env.save_config = [this](const std::string&, const zorvik::config::Config& c, std::uint64_t) {
            saved.push_back(c);
            return std::optional<std::string>();
        };
        zorvik::config::Config c;
        c.left_tabs = {"/home/u"};
        c.right_tabs = {"/home/u/docs"};
        auto [a, t] = App::start(std::move(c), std::string("/cfg/config.toml"), env);
        app = std::move(a);
        // Put in by hand between the start and its first task, so the packers on offer are those
        // of the test and not those installed on the machine.
        app->manifests = std::move(manifests);
        rt.emplace([this](Message m) { return app->step(std::move(m)); });
        rt->submit(std::move(t));
        rt->run_pending();
    }
    // Delivers the message and then runs what it set off, so background answers such as the scan
    // of a pack have arrived on return. Tests that need the state in between use rt->send
    // directly.
    void send(Message m) {
        rt->send(std::move(m));
        rt->run_pending();
    }
    void command(CommandId id) { send(msg::RunCommand{Command(id)}); }
    void named(NamedKey k) { send(msg::KeyPressed{{}, Key::from_named(k), false}); }
    void pack(PackMsg m) { send(msg::Inner{inner::Pack{std::move(m)}}); }
    void attr(AttributesMsg m) { send(msg::Inner{inner::Attributes{std::move(m)}}); }
    // Moves the cursor by a message, as a click would. It searches the active tab but addresses
    // the left panel, so the left side has to be the active one. Rows without an entry, such as
    // "..", are passed over.
    void cursor_to(const std::string& name) {
        Tab& t = app->active_tab();
        for (std::size_t r = 0; r < t.row_count(); ++r)
            if (auto e = t.entry_at_row(r); e && e->name == name) {
                send(msg::Panel{panel::SetCursor{r}, kLeft});
                return;
            }
        FAIL() << "no entry " << name;
    }
    // Null when no dialog is open or another kind is. The pointer leads into the App's own slot,
    // so it must be fetched again after a message that may close or replace the dialog.
    template <class D>
    D* dlg() {
        return app->dialog ? std::get_if<D>(&*app->dialog) : nullptr;
    }
    // The job that waits for the scan or for the answer to the link notice; null when nothing
    // waits or the waiting job is not a pack.
    const ops::PackJob* held() const {
        return app->held_job ? std::get_if<ops::PackJob>(&app->held_job->first) : nullptr;
    }
    const ops::PackJob* launched_pack(std::size_t i = 0) const {
        return i < launched.size() ? std::get_if<ops::PackJob>(&launched[i].job) : nullptr;
    }
    // A pack form over `items`, as the pack command opens it.
    dialog::Pack* open_pack(std::vector<std::string> items = {"/home/u/b.txt"}, std::string name = "b") {
        // An open dialog is cancelled first, so repeated calls each start from a fresh form. The
        // request skips the command and its look at marks and cursor, which is why the items may
        // be paths that the fake folders do not have. Null comes back when an alert opened
        // instead.
        send(msg::Inner{inner::DialogCancel{}});
        app->run_app_action(action::OpenDialog{request::Pack{std::move(items), "/home/u", std::move(name)}});
        return dlg<dialog::Pack>();
    }
    // The position in the form's sorted list, not in packers(): zip is 3 here but comes first
    // there. A pack form must be open. An unknown id fails the test but still returns a usable
    // index.
    std::size_t packer_index(const std::string& id) {
        auto* d = dlg<dialog::Pack>();
        for (std::size_t i = 0; i < d->packers.size(); ++i)
            if (d->packers[i].id == id) return i;
        ADD_FAILURE() << "no packer " << id;
        return 0;
    }
};

}  // namespace

// ------------------------------------------------------------ opening

TEST(PackDialogOpen, OffersThePackersThatCreateArchivesSortedByName) {
    H h;
    // Nothing is marked, so the entry under the cursor is what gets packed.
    h.cursor_to("b.txt");
    h.command(CommandId::PackFiles);
    auto* d = h.dlg<dialog::Pack>();
    ASSERT_NE(d, nullptr);
    std::vector<std::string> ids;
    for (const auto& p : d->packers) ids.push_back(p.id);
    // The order follows the names, "7-Zip archive" to "Zip archive", and not the ids. The rar
    // packer is left out because it only reads.
    EXPECT_EQ(ids, (std::vector<std::string>{"7z", "split", "tar.gz", "zip"}));
    EXPECT_EQ(d->packers[3].extension, "zip");  // leading dots dropped
    EXPECT_EQ(d->packers[1].extension, "");
    EXPECT_EQ(d->items, std::vector<std::string>{"/home/u/b.txt"});
    EXPECT_EQ(d->target_dir, "/home/u");
    EXPECT_EQ(d->name, "b");
    EXPECT_EQ(d->packer, 0u);
    EXPECT_TRUE(d->volume_text.empty());
    EXPECT_FALSE(d->encrypt || d->encrypt_names || d->reveal);
    EXPECT_EQ(h.rt->window_ops.back().kind, WindowOpKind::FocusInput);
}

TEST(PackDialogOpen, ProposedNames) {
    // One target gives its own name without the last extension, so notes.tar.gz becomes notes.tar.
    // Several give the name of their folder, and in the root, which has no name, the word
    // "archive".
    struct Case {
        std::vector<std::string> marks;
        std::string cursor;
        std::string location;
        std::string name;
    } cases[] = {
        {{}, "b.txt", "/home/u", "b"},           {{}, "notes.tar.gz", "/home/u", "notes.tar"},
        {{"b.txt", "docs"}, "", "/home/u", "u"}, {{"home"}, "", "/", "home"},
        {{"home", "etc"}, "", "/", "archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H h;
        h.send(msg::Panel{panel::GoTo{c.location}, kLeft});
        if (!c.cursor.empty()) h.cursor_to(c.cursor);
        h.app->active_tab().marked = {c.marks.begin(), c.marks.end()};
        h.command(CommandId::PackFiles);
        ASSERT_NE(h.dlg<dialog::Pack>(), nullptr);
        EXPECT_EQ(h.dlg<dialog::Pack>()->name, c.name);
        EXPECT_EQ(h.dlg<dialog::Pack>()->target_dir, c.location);
    }
}

TEST(PackDialogOpen, RemembersTheLastChoicesAndAlertsWithoutPackers) {
    {
        H h;
        // Remembered as packer id, level label and volume text. "Best" is looked up among the
        // labels of zip and found at index 3.
        h.app->config.pack = {"zip", "Best", "100M"};
        auto* d = h.open_pack();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->packers[d->packer].id, "zip");
        EXPECT_EQ(d->level, 3u);
        EXPECT_EQ(d->volume_text, "");  // zip does not split
    }
    {
        H h;
        // This packer has no levels, so the label finds nothing and the index falls back to 0. It
        // does split, so the volume text returns exactly as stored, spaces included.
        h.app->config.pack = {"split", "Best", " 20 k "};
        auto* d = h.open_pack();
        EXPECT_EQ(d->packers[d->packer].id, "split");
        EXPECT_EQ(d->level, 0u);
        EXPECT_EQ(d->volume_text, " 20 k ");
    }
    {
        H h;
        // A remembered packer that is no longer there selects the first one.
        h.app->config.pack = {"gone", "", "  "};
        auto* d = h.open_pack();
        EXPECT_EQ(d->packer, 0u);
    }
    {
        // Neither is usable, each for its own reason: rar cannot pack and zip is disabled. The
        // form would have nothing to offer, so an alert takes its place.
        H h({packer("rar", "Rar", {"rar"}, {}, false, false, false, false), packer("zip", "Zip", {"zip"}, {}, true)});
        h.app->config.disabled_plugins = {"zip"};
        EXPECT_EQ(h.open_pack(), nullptr);
        ASSERT_NE(h.dlg<dialog::Alert>(), nullptr);
        EXPECT_EQ(h.dlg<dialog::Alert>()->title, "No packer plugins");
        EXPECT_EQ(h.dlg<dialog::Alert>()->body, "No packer plugin that can create archives is installed or enabled.");
    }
    {
        // Packing reads local files: not from inside an archive.
        H h;
        auto zip = std::make_shared<ArchiveFs>();
        zip->dirs["/"] = {file("in.txt")};
        // The file system is exchanged before the GoTo, so that the listing, and with it the entry
        // the cursor looks for, comes from the archive.
        h.app->active_tab().vfs = zip;
        h.send(msg::Panel{panel::GoTo{"/"}, kLeft});
        h.cursor_to("in.txt");
        h.command(CommandId::PackFiles);
        ASSERT_NE(h.dlg<dialog::Alert>(), nullptr);
    }
}

// ------------------------------------------------------------ sub-messages

TEST(PackDialogArms, EverySubMessage) {
    H h;
    // Each case changes the open form directly, sends one message and checks the form afterwards.
    struct Case {
        const char* what;
        std::function<void(dialog::Pack&)> before;
        PackMsg message;
        std::function<void(const dialog::Pack&)> check;
    };
    auto none = [](dialog::Pack&) {};
    // Opens a form to learn the index; the two lookups after it rely on that form still being
    // open. The indices hold for the later forms too, since the manifests do not change.
    const std::size_t zip = [&] {
        h.open_pack();
        return h.packer_index("zip");
    }();
    const std::size_t tgz = h.packer_index("tar.gz");
    const std::size_t split = h.packer_index("split");
    std::vector<Case> cases = {
        {"name", none, pack::NameEdited{" backup "}, [](const dialog::Pack& d) { EXPECT_EQ(d.name, " backup "); }},
        {"name clears the overwrite question", [](dialog::Pack& d) { d.existing = "/home/u/b.zip"; },
         pack::NameEdited{"c"}, [](const dialog::Pack& d) { EXPECT_FALSE(d.existing); }},
        {"four levels to three keeps the last",
         [&](dialog::Pack& d) {
             // Index 3 is the last of four levels. The new packer has three, so the index is
             // pulled down to 2 and still means the last.
             d.packer = zip;
             d.level = 3;
         },
         pack::PackerChosen{tgz},
         [&](const dialog::Pack& d) {
             EXPECT_EQ(d.packer, tgz);
             EXPECT_EQ(d.level, 2u);
         }},
        {"to a packer without levels",
         [&](dialog::Pack& d) {
             d.packer = zip;
             d.level = 3;
         },
         pack::PackerChosen{split}, [&](const dialog::Pack& d) { EXPECT_EQ(d.level, 0u); }},
        {"packer out of range",
         [&](dialog::Pack& d) {
             // There are four packers, so 99 matches none and both the choice and the level stay.
             d.packer = zip;
             d.level = 2;
         },
         pack::PackerChosen{99},
         [&](const dialog::Pack& d) {
             EXPECT_EQ(d.packer, zip);
             EXPECT_EQ(d.level, 2u);
         }},
        {"packer keeps encrypt",
         [&](dialog::Pack& d) {
             // The tick survives a packer without passwords, and the form stays valid with an
             // empty password because that packer is not asked for one.
             d.packer = zip;
             d.encrypt = true;
         },
         pack::PackerChosen{tgz},
         [](const dialog::Pack& d) {
             EXPECT_TRUE(d.encrypt);
             EXPECT_TRUE(pack_form_valid(d));
         }},
        {"level", none, pack::LevelChosen{7}, [](const dialog::Pack& d) { EXPECT_EQ(d.level, 7u); }},
        {"encrypt on", none, pack::EncryptToggled{true}, [](const dialog::Pack& d) { EXPECT_TRUE(d.encrypt); }},
        {"encrypt off clears the secret",
         [](dialog::Pack& d) {
             // Everything is filled in first, so a field that is not reset shows up.
             d.encrypt = d.encrypt_names = d.reveal = true;
             d.password = d.confirm = "pw";
         },
         pack::EncryptToggled{false},
         [](const dialog::Pack& d) {
             EXPECT_FALSE(d.encrypt || d.encrypt_names || d.reveal);
             EXPECT_TRUE(d.password.empty() && d.confirm.empty());
         }},
        {"encrypt names", none, pack::EncryptNamesToggled{true},
         [](const dialog::Pack& d) { EXPECT_TRUE(d.encrypt_names); }},
        {"password", none, pack::PasswordEdited{"s3"}, [](const dialog::Pack& d) { EXPECT_EQ(d.password, "s3"); }},
        {"confirmation", none, pack::ConfirmEdited{"s4"}, [](const dialog::Pack& d) { EXPECT_EQ(d.confirm, "s4"); }},
        {"reveal empties the confirmation", [](dialog::Pack& d) { d.confirm = "x"; }, pack::RevealToggled{true},
         [](const dialog::Pack& d) {
             EXPECT_TRUE(d.reveal);
             EXPECT_TRUE(d.confirm.empty());
         }},
        {"hide keeps the confirmation",
         [](dialog::Pack& d) {
             // Turning the display on empties the confirmation; turning it off must not do so.
             d.reveal = true;
             d.confirm = "x";
         },
         pack::RevealToggled{false},
         [](const dialog::Pack& d) {
             EXPECT_FALSE(d.reveal);
             EXPECT_EQ(d.confirm, "x");
         }},
        {"volume", none, pack::VolumeSizeEdited{"100M"},
         [](const dialog::Pack& d) { EXPECT_EQ(d.volume_text, "100M"); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new form for each case, so no edit leaks into the next one.
        auto* d = h.open_pack();
        ASSERT_NE(d, nullptr);
        c.before(*d);
        h.pack(c.message);
        ASSERT_NE(h.dlg<dialog::Pack>(), nullptr);
        // Looked up again instead of using d, as the message could have replaced the dialog.
        c.check(*h.dlg<dialog::Pack>());
    }
    // Close empties the slot, the form and its password with it.
    h.open_pack()->password = "secret";
    h.pack(pack::Close{});
    EXPECT_FALSE(h.app->dialog);
    EXPECT_FALSE(h.app->held_job);
    // Sub-messages of a pack form that is not open change nothing.
    h.app->dialog = dialog::About{};
    h.pack(pack::NameEdited{"x"});
    h.pack(pack::PackerChosen{0});
    EXPECT_NE(h.dlg<dialog::About>(), nullptr);
}

TEST(PackDialogArms, Validity) {
    // The first of the three flags says whether the packer takes a password: zip does, tar does
    // not, which decides whether password and confirmation count at all.
    const std::vector<PackerChoice> p = {{"zip", "Zip", "zip", {}, true, false, false},
                                         {"tar", "Tar", "tar", {}, false, false, false}};
    struct Case {
        std::string name;
        std::size_t packer;
        bool encrypt;
        std::string password, confirm;
        bool reveal;
        bool valid;
    } cases[] = {
        {"   ", 0, false, "", "", false, false}, {" backup ", 0, false, "", "", false, true},
        {"b", 0, true, "", "", false, false},    {"b", 0, true, "pw", "", false, false},  // empty confirmation
        {"b", 0, true, "pw", "p", false, false},                                          // one character short
        {"b", 0, true, "pw", "pw", false, true}, {"b", 0, true, "pw", "", true, true},    // shown: no confirmation
        {"b", 0, true, "", "", true, false},     {"b", 1, true, "", "", false, true},     // no passwords: not asked
        {"b", 9, true, "", "", false, true},                                              // clamped to the last packer
    };
    for (const auto& c : cases)
        EXPECT_EQ(pack_dialog_valid(c.name, p, c.packer, c.encrypt, c.password, c.confirm, c.reveal), c.valid)
            << "'" << c.name << "' " << c.packer << " " << c.password << "/" << c.confirm;
    // With no packers there is nothing to clamp the index to, so even a good name is not enough.
    EXPECT_FALSE(pack_dialog_valid("b", {}, 0, false, "", "", false));

    // Units are powers of 1024: " 20 k " is 20 * 1024 = 20480. 4g would be 4294967296 and is held
    // at 4294967295, the largest 32-bit value. 17179869184G is 2^34 * 2^30 = 2^64 and no longer
    // fits in 64 bits. A refused text also reads as 0 bytes, like an empty one, so validity has to
    // be asked separately.
    struct Vol {
        const char* text;
        bool valid;
        std::uint64_t bytes;
    } vols[] = {
        {"", true, 0},
        {"  ", true, 0},
        {"100M", true, 104857600},
        {" 20 k ", true, 20480},
        {"4g", true, 4294967295},
        {"+22", true, 22},
        {"0", true, 0},
        {"1.5G", false, 0},
        {"abc", false, 0},
        {"G", false, 0},
        {"-1", false, 0},
        {"99999999999999999999", false, 0},
        {"17179869184G", false, 0},
    };
    for (const auto& v : vols) {
        EXPECT_EQ(volume_text_valid(v.text), v.valid) << v.text;
        EXPECT_EQ(zorvik::config::volume_size_from_text(v.text), v.bytes) << v.text;
    }
    // A volume size that does not read is refused where it is typed: only
    // for a packer that splits.
    H h;
    auto* d = h.open_pack();
    d->volume_text = "abc";
    d->packer = h.packer_index("split");
    EXPECT_FALSE(pack_form_valid(*d));
    d->packer = h.packer_index("zip");
    EXPECT_TRUE(pack_form_valid(*d));
}

// ------------------------------------------------------------ confirmation

TEST(PackConfirm, BuildsTheHeldJobRemembersChoicesAndScans) {
    // The scan reads the real disk, so the sources are real files although the panels show fake
    // folders.
    zorvik::test_support::TempFolder t;
    const std::string a = t.write("a.txt", "a");
    const std::string sub = t.mkdir("sub");
    t.write("sub/one", "1");
    t.write("sub/two", "2");
    H h;
    // The mark has nothing to do with the items given below; it is there to show that a confirmed
    // pack clears the marks.
    h.app->active_tab().marked = {"b.txt"};
    // The spaces around the name are trimmed when the archive path is built.
    auto* d = h.open_pack({a, sub}, " backup ");
    d->packer = h.packer_index("zip");
    d->level = 2;
    d->encrypt = true;
    d->password = d->confirm = "s3cret";
    h.pack(pack::Confirm{});
    EXPECT_FALSE(h.app->dialog);
    EXPECT_TRUE(h.app->active_tab().marked.empty());
    // No links: the scan queued the job at once with the file count.
    ASSERT_EQ(h.launched.size(), 1u);
    EXPECT_FALSE(h.app->held_job);
    const auto* j = h.launched_pack();
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->archive, "/home/u/backup.zip");
    // Each source is paired with its last path component, the name it gets inside the archive.
    EXPECT_EQ(j->sources, (std::vector<zorvik::vfs::PackSource>{{a, "a.txt"}, {sub, "sub"}}));
    EXPECT_EQ(j->password, "s3cret");
    EXPECT_EQ(j->level, 2u);
    // a.txt, sub/one and sub/two; the folder itself is not counted.
    EXPECT_EQ(j->total_files, 3u);
    EXPECT_FALSE(j->overwrite);
    EXPECT_EQ(j->vfs.get(), h.archive.get());
    ASSERT_EQ(h.opened.size(), 1u);
    // Just the end is compared, since the path in front of it comes from the manifest's folder.
    EXPECT_TRUE(h.opened[0].first.ends_with("zip-exe"));
    EXPECT_EQ(h.opened[0].second, "/home/u/backup.zip");
    // The choices are remembered, the password is not.
    EXPECT_EQ(h.app->config.pack, (zorvik::config::PackPrefs{"zip", "Normal", ""}));
    // The remembered level is the label "Normal", not index 2, so it can be looked up again in the
    // next form.
    ASSERT_FALSE(h.saved.empty());
    EXPECT_EQ(h.saved.back().pack, h.app->config.pack);
}

TEST(PackConfirm, Branches) {
    struct Case {
        const char* what;
        std::string packer;
        std::function<void(dialog::Pack&)> edit;
        std::function<void(const ops::PackJob&)> check;
    };
    std::vector<Case> cases = {
        {"no passwords: sent without one", "tar.gz",
         [](dialog::Pack& d) {
             // The confirmation is left empty on purpose: it would stop a packer that takes
             // passwords, but here both the password and the wish to hide names are dropped.
             d.encrypt = d.encrypt_names = true;
             d.password = "pw";
         },
         [](const ops::PackJob& j) {
             EXPECT_EQ(j.archive, "/home/u/b.tar.gz");
             EXPECT_TRUE(j.password.empty());
             EXPECT_FALSE(j.encrypt_names);
         }},
        {"encrypt names where the packer can", "7z",
         [](dialog::Pack& d) {
             // Hidden names need three things at once: the tick, encryption being on and a packer
             // that can do it. The case after this one leaves encryption off and loses the hiding.
             d.encrypt = d.encrypt_names = true;
             d.password = d.confirm = "pw";
         },
         [](const ops::PackJob& j) {
             EXPECT_EQ(j.password, "pw");
             EXPECT_TRUE(j.encrypt_names);
         }},
        {"names stay open without encryption", "7z", [](dialog::Pack& d) { d.encrypt_names = true; },
         [](const ops::PackJob& j) { EXPECT_FALSE(j.encrypt_names); }},
        {"the level index is sent as stored", "tar.gz", [](dialog::Pack& d) { d.level = 5; },
         [](const ops::PackJob& j) { EXPECT_EQ(j.level, 5u); }},
        {"no extension", "split", [](dialog::Pack& d) { d.volume_text = "100M"; },
         [](const ops::PackJob& j) {
             // The dot is added even when there is no extension to follow it.
             EXPECT_EQ(j.archive, "/home/u/b.");
             EXPECT_EQ(j.volume_size, 104857600u);
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        H h;
        // The path does not exist, so the scan finds no links and the job starts at once.
        auto* d = h.open_pack({"/nowhere/b.txt"});
        d->packer = h.packer_index(c.packer);
        c.edit(*d);
        h.pack(pack::Confirm{});
        ASSERT_NE(h.launched_pack(), nullptr);
        c.check(*h.launched_pack());
    }
}

TEST(PackConfirm, APathWithoutAFileNameIsPackedAsItem) {
    H h;
    // The root has no last component, so a fixed word names it inside the archive.
    auto* d = h.open_pack({"/"});
    d->packer = h.packer_index("zip");
    // Held back while the selection is scanned (not run here: it is the whole
    // disk); the look for the archive is answered by hand.
    h.rt->send(msg::Inner{inner::Pack{pack::Confirm{}}});
    // The false says that no archive of that name is there yet.
    h.rt->send(msg::PackDestinationRead{"/home/u/b.zip", false});
    ASSERT_NE(h.held(), nullptr);
    EXPECT_EQ(h.held()->sources, (std::vector<zorvik::vfs::PackSource>{{"/", "item"}}));
    EXPECT_EQ(h.app->held_job->second, (ops::Refresh{0, ops::kNoSide}));
}

TEST(PackConfirm, InvalidFormsStayAndAGonePackerAlerts) {
    H h;
    // Starting up may already have saved, so later counts are compared with this one instead of
    // with zero.
    const std::size_t saves = h.saved.size();
    auto* d = h.open_pack();
    d->packer = h.packer_index("zip");
    d->encrypt = true;
    d->password = "pw";
    // One character off, so the form stays open with the password still in it.
    d->confirm = "pv";
    h.pack(pack::Confirm{});
    ASSERT_NE(h.dlg<dialog::Pack>(), nullptr);
    EXPECT_EQ(h.dlg<dialog::Pack>()->password, "pw");
    EXPECT_EQ(h.saved.size(), saves);
    h.dlg<dialog::Pack>()->name = "  ";
    // With encryption off, the blank name is the one thing left that can refuse the form.
    h.dlg<dialog::Pack>()->encrypt = false;
    h.pack(pack::Confirm{});
    EXPECT_NE(h.dlg<dialog::Pack>(), nullptr);

    h.dlg<dialog::Pack>()->name = "b";
    // The open form keeps its own list and still offers zip; the confirmation looks the packer up
    // again and finds it gone.
    h.app->manifests.clear();
    h.pack(pack::Confirm{});
    ASSERT_NE(h.dlg<dialog::Alert>(), nullptr);
    EXPECT_EQ(h.dlg<dialog::Alert>()->title, "Pack failed");
    EXPECT_EQ(h.dlg<dialog::Alert>()->body, "The 'zip' packer plugin is no longer available.");
    // The choices are saved for a pack that goes ahead, not for a refused or failed one.
    EXPECT_EQ(h.saved.size(), saves);
    EXPECT_FALSE(h.app->held_job);
    EXPECT_TRUE(h.launched.empty());
}

TEST(PackConfirm, AnArchiveWhosePluginCannotBeReachedAlertsAndQueuesNothing) {
    H h;
    // The manifest is still there this time, so the lookup succeeds and opening the archive is
    // what fails. The user sees the same alert as for a missing packer.
    h.archive.reset();
    auto* d = h.open_pack();
    d->packer = h.packer_index("zip");
    h.pack(pack::Confirm{});
    ASSERT_EQ(h.opened.size(), 1u);
    ASSERT_NE(h.dlg<dialog::Alert>(), nullptr);
    EXPECT_EQ(h.dlg<dialog::Alert>()->title, "Pack failed");
    EXPECT_EQ(h.dlg<dialog::Alert>()->body, "The 'zip' packer plugin is no longer available.");
    EXPECT_FALSE(h.app->held_job);
    EXPECT_TRUE(h.launched.empty());
}

TEST(PackConfirm, AnExistingArchiveIsReplacedOnlyWhenTheUserSaysSo) {
    H h;
    const std::size_t saves = h.saved.size();
    h.existing = {"/home/u/b.zip"};
    auto* d = h.open_pack();
    d->packer = h.packer_index("zip");
    // The first confirmation finds the archive and becomes a question: the form stays open with
    // the path in existing, and neither a job nor a save follows.
    h.pack(pack::Confirm{});
    ASSERT_NE(h.dlg<dialog::Pack>(), nullptr);
    EXPECT_EQ(h.dlg<dialog::Pack>()->existing, std::optional<std::string>("/home/u/b.zip"));
    EXPECT_TRUE(h.launched.empty());
    EXPECT_EQ(h.saved.size(), saves);
    // Another name no longer asks; back to the same name asks again.
    h.pack(pack::NameEdited{"c"});
    // The answer belongs to one path, so editing the name withdraws it. Otherwise a second
    // confirmation could overwrite an archive the user was never asked about.
    EXPECT_FALSE(h.dlg<dialog::Pack>()->existing);
    h.pack(pack::NameEdited{"b"});
    h.pack(pack::Confirm{});
    ASSERT_TRUE(h.dlg<dialog::Pack>()->existing);
    // The second confirmation overwrites.
    h.pack(pack::Confirm{});
    EXPECT_FALSE(h.app->dialog);
    ASSERT_NE(h.launched_pack(), nullptr);
    // The flag travels with the job and is set just on this path; a pack to a free name leaves it
    // false.
    EXPECT_TRUE(h.launched_pack()->overwrite);
    EXPECT_EQ(h.launched_pack()->archive, "/home/u/b.zip");
    // Cancel at the question packs nothing.
    H g;
    g.existing = {"/home/u/b.zip"};
    {
        auto* form = g.open_pack();
        ASSERT_NE(form, nullptr);
        form->packer = g.packer_index("zip");
    }
    g.pack(pack::Confirm{});
    // Closing at the question counts as a no.
    g.pack(pack::Close{});
    EXPECT_FALSE(g.app->dialog);
    EXPECT_TRUE(g.launched.empty());
}

TEST(PackSymlinkNotice, ListsTheLinksAndHoldsTheJobUntilAnswered) {
    // At most five paths are listed while the count is passed separately, which is also how the
    // real scan answers in the next test.
    auto links = [](std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < std::min<std::size_t>(n, 5); ++i) out.push_back("/l" + std::to_string(i));
        return out;
    };
    enum class Answer { Continue, Cancel, EnterOnCancel, Escape };
    for (Answer answer : {Answer::Continue, Answer::Cancel, Answer::EnterOnCancel, Answer::Escape}) {
        H h;
        // The form is opened and dropped again to leave the state a confirmation leaves: no
        // dialog, and below it a job that waits.
        h.open_pack({"/nowhere"});
        h.app->dialog.reset();
        // The confirmation stores the job; the scan answers with links.
        h.app->held_job.emplace(ops::PackJob{"/home/u/b.zip"}, ops::Refresh{0, ops::kNoSide});
        // Five listed paths, seven links in all and twelve files, with the opened archive for the
        // job to use.
        h.send(msg::PackChecked{links(7), 7, 12, h.archive, "zip"});
        auto* n = h.dlg<dialog::PackSymlinks>();
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->paths.size(), 5u);
        EXPECT_EQ(n->link_count, 7u);
        // The notice starts on the confirming button, so Enter alone would go on. The third answer
        // therefore presses Left first to reach Cancel.
        EXPECT_EQ(n->focus, dialog::ButtonFocus::Confirm);
        ASSERT_NE(h.held(), nullptr);
        // The file count is entered as soon as the scan answers, before the user decides.
        EXPECT_EQ(h.held()->total_files, 12u);
        switch (answer) {
            case Answer::Continue:
                h.send(msg::Inner{inner::DialogConfirm{h.app->dialog->index()}});
                break;
            case Answer::Cancel:
                h.send(msg::Inner{inner::DialogCancel{}});
                break;
            case Answer::EnterOnCancel:
                h.named(NamedKey::Left);
                h.named(NamedKey::Enter);
                break;
            case Answer::Escape:
                h.named(NamedKey::Escape);
                break;
        }
        EXPECT_FALSE(h.app->dialog);
        EXPECT_FALSE(h.app->held_job);
        // Each answer empties the dialog and the held job; continuing is the one that launches it.
        EXPECT_EQ(h.launched.size(), answer == Answer::Continue ? 1u : 0u);
    }
    // A scan answer without a held job does nothing; a new pack replaces the held one.
    H h;
    // Such an answer can arrive late, after its job has been dropped, and must not start anything.
    h.send(msg::PackChecked{{}, 0, 1});
    EXPECT_TRUE(h.launched.empty());
    h.app->held_job.emplace(ops::PackJob{"/home/u/old.zip"}, ops::Refresh{0, ops::kNoSide});
    {
        auto* form = h.open_pack({"/nowhere"});
        ASSERT_NE(form, nullptr);
        form->packer = h.packer_index("zip");
    }
    h.pack(pack::Confirm{});
    // One launch, not two: the old job was replaced, not queued beside the new one.
    ASSERT_EQ(h.launched.size(), 1u);
    EXPECT_EQ(h.launched_pack()->archive, "/home/u/b.zip");
}

TEST(PackSymlinkNotice, TheRealScanFindsTheLinks) {
    zorvik::test_support::TempFolder t;
    const std::string top = t.mkdir("top");
    t.write("top/f", "x");
    // Seven links, l0 to l6, all lead to the one regular file, two more than the notice lists.
    for (int i = 0; i < 7; ++i) ASSERT_EQ(::symlink("f", (top + "/l" + std::to_string(i)).c_str()), 0);
    H h;
    {
        auto* form = h.open_pack({top});
        ASSERT_NE(form, nullptr);
        form->packer = h.packer_index("zip");
    }
    h.pack(pack::Confirm{});
    auto* n = h.dlg<dialog::PackSymlinks>();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->link_count, 7u);
    EXPECT_EQ(n->paths.size(), 5u);
    EXPECT_TRUE(h.launched.empty());
    ASSERT_NE(h.held(), nullptr);
    // Just the regular file counts; the links are reported but not added to the total.
    EXPECT_EQ(h.held()->total_files, 1u);
}

// ------------------------------------------------------------ attributes

TEST(AttributesDialog, OpensWithTheCursorEntrysBits) {
    H h;
    h.cursor_to("run.sh");
    h.command(CommandId::FileProperties);
    auto* a = h.dlg<dialog::Attributes>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->paths, std::vector<std::string>{"/home/u/run.sh"});
    // The entry's mode is 0100755; the file type is cut off and the permission bits remain. The
    // text always starts out with four digits.
    EXPECT_EQ(a->bits, 0755u);
    EXPECT_EQ(a->octal, "0755");
    h.named(NamedKey::Escape);
    // Marks are the targets; the bits are the cursor entry's.
    h.app->active_tab().marked = {"b.txt", "docs"};
    h.command(CommandId::FileProperties);
    a = h.dlg<dialog::Attributes>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->paths.size(), 2u);
    EXPECT_EQ(a->bits, 0755u);
    h.named(NamedKey::Escape);
    h.send(msg::Panel{panel::SetCursor{0}, kLeft});  // the ".." row
    h.command(CommandId::FileProperties);
    // There is no entry on this row to take bits from, and the dialog then starts at 0755.
    EXPECT_EQ(h.dlg<dialog::Attributes>()->bits, 0755u);
}

TEST(AttributesDialog, EverySubMessage) {
    // Each case starts from 0644 with matching text. A toggle flips its bits, so 0644 with 0100
    // becomes 0744, and writes the text anew. Typed text is kept as typed, spaces included, while
    // the bits follow if it reads as octal up to 7777. Otherwise they stay at 0644 with the error
    // set; an empty text keeps them too but is no error.
    struct Case {
        const char* what;
        AttributesMsg message;
        std::uint32_t bits;
        std::string octal;
        bool error;
    } cases[] = {
        {"tick owner execute", attributes::BitsToggled{0100}, 0744, "0744", false},
        {"tick SUID", attributes::BitsToggled{04000}, 04644, "4644", false},
        {"octal", attributes::OctalEdited{"0755"}, 0755, "0755", false},
        {"octal trimmed", attributes::OctalEdited{" 4755 "}, 04755, " 4755 ", false},
        {"short octal", attributes::OctalEdited{"7"}, 07, "7", false},
        {"all", attributes::OctalEdited{"7777"}, 07777, "7777", false},
        {"above 7777", attributes::OctalEdited{"17777"}, 0644, "17777", true},
        {"not octal", attributes::OctalEdited{"9"}, 0644, "9", true},
        {"letters", attributes::OctalEdited{"abc"}, 0644, "abc", true},
        {"a sign", attributes::OctalEdited{"+644"}, 0644, "+644", true},
        {"being retyped", attributes::OctalEdited{""}, 0644, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        H h;
        h.app->dialog = dialog::Attributes{{"/home/u/b.txt"}, "0644", 0644, false};
        h.attr(c.message);
        auto* a = h.dlg<dialog::Attributes>();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->bits, c.bits);
        EXPECT_EQ(a->octal, c.octal);
        EXPECT_EQ(a->error, c.error);
    }
    // Unticking comes back; a toggle after a bad text rewrites it.
    H h;
    h.app->dialog = dialog::Attributes{{"/home/u/b.txt"}, "0644", 0644, false};
    h.attr(attributes::BitsToggled{0100});
    // The same bit flipped twice gives 0644 again.
    h.attr(attributes::BitsToggled{0100});
    EXPECT_EQ(h.dlg<dialog::Attributes>()->octal, "0644");
    h.attr(attributes::OctalEdited{"8"});
    // The unreadable "8" left the bits at 0644, so the toggle works on those: 0644 with 0002 is
    // 0646, and the rewritten text clears the error.
    h.attr(attributes::BitsToggled{0002});
    EXPECT_EQ(h.dlg<dialog::Attributes>()->octal, "0646");
    EXPECT_FALSE(h.dlg<dialog::Attributes>()->error);
    // An unreadable text is not applied.
    h.attr(attributes::OctalEdited{"999"});
    h.attr(attributes::Apply{});
    // Apply is refused while the error stands: the dialog remains and the file system is not
    // called.
    ASSERT_NE(h.dlg<dialog::Attributes>(), nullptr);
    EXPECT_TRUE(h.fs->perms.empty());
    h.attr(attributes::Close{});
    EXPECT_FALSE(h.app->dialog);
    // Without the dialog the edits do nothing.
    h.attr(attributes::BitsToggled{1});
    EXPECT_FALSE(h.app->dialog);
}

TEST(AttributesDialog, ApplyChangesEveryPathAndReportsTheFailures) {
    H h;
    // The middle one of three fails, which shows both that the work goes on after a failure and
    // that the alert names just the failed path.
    h.fs->refuse = {"/home/u/docs"};
    h.app->dialog = dialog::Attributes{{"/home/u/b.txt", "/home/u/docs", "/home/u/run.sh"}, "0600", 0600, false};
    // Goes through the general confirmation that Enter or the button uses, where the second half
    // of the test sends Apply itself. The index says which kind of dialog is being confirmed.
    h.send(msg::Inner{inner::DialogConfirm{h.app->dialog->index()}});
    EXPECT_EQ(h.fs->perms, (std::vector<std::pair<std::string, std::uint32_t>>{
                               {"/home/u/b.txt", 0600}, {"/home/u/docs", 0600}, {"/home/u/run.sh", 0600}}));
    auto* alert = h.dlg<dialog::Alert>();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title, "Some files could not be modified");
    EXPECT_EQ(alert->body, "/home/u/docs: " + VfsError(VfsErrorKind::PermissionDenied, "/home/u/docs").text());
    EXPECT_EQ(h.app->active_tab().location, "/home/u");

    // All changed: the dialog closes and the folder of the first path is listed.
    H g;
    // The tab starts in /home/u, so arriving in /home/u/docs shows that the parent of the first
    // path was opened.
    g.app->dialog = dialog::Attributes{{"/home/u/docs/x"}, "0640", 0640, false};
    g.attr(attributes::Apply{});
    EXPECT_FALSE(g.app->dialog);
    EXPECT_EQ(g.fs->perms, (std::vector<std::pair<std::string, std::uint32_t>>{{"/home/u/docs/x", 0640}}));
    EXPECT_EQ(g.app->active_tab().location, "/home/u/docs");
    // No paths: the active tab's own folder.
    g.app->dialog = dialog::Attributes{{}, "0640", 0640, false};
    g.attr(attributes::Apply{});
    // The tab is still in the folder the previous step opened, and with no path to go by it stays
    // there.
    EXPECT_EQ(g.app->active_tab().location, "/home/u/docs");
}
