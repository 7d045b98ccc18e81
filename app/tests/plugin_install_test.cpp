// Installing a plugin program: the digest of the chosen file, the real fake
// plugin installed into a folder of its own, and the programs that must be
// refused (no manifest, hanging, failing, a taken id, changed bytes), each
// leaving nothing behind and never touching another plugin's folder.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "plugin_install/plugin_install.hpp"
#include "zorvik/plugin_host/selection.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorvik::plugin_install;
using zorvik::test_support::TempFolder;

// An unset variable gives an empty string, because building a std::string from a null pointer is
// undefined. The test that needs the plugin checks for empty and fails with a message.
std::string fake_plugin() {
    const char* p = std::getenv("ZORVIK_FAKE_PLUGIN");
    return p ? p : "";
}

// A user plugin folder with another plugin already in it, and a program
// folder whose shipped plugins include "zip".
struct Fixture {
    // Declared first because user and base are initialised from it. Members are built in
    // declaration order, so moving it below them would use it before it exists.
    TempFolder tmp;
    std::string user = tmp.sub("config/plugins");
    std::string base = tmp.sub("app");
    Fixture() {
        // The folder is called zipvane but the manifest says id "zip". A clash with this plugin
        // can therefore be found only by reading manifests, not by comparing folder names.
        tmp.write(
            "app/plugins/zipvane/manifest.toml",
            "id = \"zip\"\nname = \"Zip\"\nkind = \"packer\"\nexe = \"zipvane\"\n[packer]\nextensions = [\"zip\"]\n");
        tmp.write(
            "config/plugins/other/other.toml",
            "id = \"other\"\nname = \"Other\"\nkind = \"packer\"\nexe = \"other\"\n[packer]\nextensions = [\"oth\"]\n");
        tmp.write("config/plugins/other/other", "#!/bin/sh\n");
    }
    // A program in the download folder, executable, with its digest.
    std::string program(const std::string& name, const std::string& body) {
        // Calling this again with the same name rewrites the file at the same path, which is how
        // one test below changes a program after its approval.
        const std::string p = tmp.write("downloads/" + name, body);
        ::chmod(p.c_str(), 0755);
        return p;
    }
    // The digest is taken at the moment of this call. Whatever is written to the source afterwards
    // no longer matches approved_sha256, so call it once the program has its final content, unless
    // the mismatch is the point.
    InstallRequest request(const std::string& source) {
        InstallRequest r;
        r.source = source;
        r.target = install_target(user, source);
        r.approved_sha256 = digest_file(source).sha256;
        r.base_dir = base;
        r.user_plugin_dir = user;
        // Short enough that the hanging program ends its case quickly. The value also shows up in
        // that case's expected text: 400 ms is printed as "0.4s", so the two must change together.
        r.timeout = std::chrono::milliseconds(400);
        return r;
    }
    bool other_untouched() const { return fs::exists(user + "/other/other.toml") && fs::exists(user + "/other/other"); }
};

TEST(PluginInstallDigest, SizeAndSha256OrTheErrorText) {
    TempFolder tmp;
    const auto p = digest_file(tmp.write("abc", "abc"));
    EXPECT_EQ(p.size, 3u);
    EXPECT_EQ(p.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const auto missing = digest_file(tmp.sub("missing"));
    EXPECT_EQ(missing.size, 0u);
    // A failed read puts its marker into the same field as a real digest. Code that uses sha256
    // has to tell the two apart with is_sha256_text, as the checks below do.
    EXPECT_EQ(missing.sha256, kHashError);
    EXPECT_TRUE(is_sha256_text(p.sha256));
    EXPECT_FALSE(is_sha256_text(kHashError));
    // The right length of 64 and valid hex digits, yet refused: digests are accepted in lower case
    // only.
    EXPECT_FALSE(is_sha256_text(std::string(64, 'A')));
}

TEST(PluginInstallTarget, EachPluginGetsAFolderNamedAfterItsStem) {
    const std::optional<std::string> dir = std::string("/u/plugins");
    // The folder takes the stem while the file keeps its whole name, so foo.bin lands in
    // foo/foo.bin. A leading dot does not start an extension, so .hidden is its own stem. Without
    // a user plugin folder only the bare file name is left.
    EXPECT_EQ(install_target(dir, "/tmp/foo"), "/u/plugins/foo/foo");
    EXPECT_EQ(install_target(dir, "/tmp/foo.bin"), "/u/plugins/foo/foo.bin");
    EXPECT_EQ(install_target(dir, "/tmp/.hidden"), "/u/plugins/.hidden/.hidden");
    EXPECT_EQ(install_target(std::nullopt, "/tmp/foo"), "foo");
}

TEST(PluginInstall, TheFakePluginIsInstalledWithItsManifest) {
    if (fake_plugin().empty()) GTEST_FAIL() << "ZORVIK_FAKE_PLUGIN not set";
    Fixture f;
    const std::string src = f.tmp.sub("downloads/zorvik_fake_plugin");
    fs::create_directories(f.tmp.sub("downloads"));
    fs::copy_file(fake_plugin(), src);
    auto r = f.request(src);
    // The fixture's 400 ms is meant for scripts that misbehave; a real program gets more time to
    // start and write its manifest.
    r.timeout = std::chrono::seconds(10);
    auto result = install_plugin(r);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].id, "fake");
    EXPECT_EQ((*result)[0].manifest_dir, f.user + "/zorvik_fake_plugin");
    struct stat st {};
    ASSERT_EQ(::stat(r.target.c_str(), &st), 0);
    // The mask also covers the setuid, setgid and sticky bits, so the check fails if one of them
    // is set on the installed file.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(digest_file(r.target).sha256, r.approved_sha256);
    // Discovery finds it in its folder, and it serves its file type from there.
    auto found = zorvik::plugin_host::load_plugin_manifests(f.base, f.user);
    const auto* m = zorvik::plugin_host::select_plugin_for_file(found, zorvik::plugin_host::PluginKind::Packer,
                                                                "a.fake", "application/octet-stream", {});
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->id, "fake");
    // The exe named in the manifest must lead back to the very file that was installed, which ties
    // the manifest, its folder and the target together.
    EXPECT_EQ(zorvik::plugin_host::resolve_plugin_exe(*m, f.base), r.target);
    // The same program again is refused and the first stays.
    auto again = install_plugin(r);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "'zorvik_fake_plugin' is already installed — remove it first to reinstall.");
    EXPECT_TRUE(fs::exists(r.target));
    EXPECT_TRUE(f.other_untouched());
    // No stray temporary copies.
    for (const auto& e : fs::directory_iterator(f.user + "/zorvik_fake_plugin"))
        EXPECT_FALSE(e.path().filename().string().starts_with(".install-")) << e.path();
}

TEST(PluginInstall, RefusedProgramsLeaveNothingBehind) {
    // The quotes are escaped twice. In the script they read \" inside the double-quoted argument
    // of printf, and the shell turns that into a plain quote in clash.toml.
    const std::string clash_manifest =
        "id = \\\"zip\\\"\nname = \\\"Mine\\\"\nkind = \\\"packer\\\"\nexe = \\\"clash\\\"\n[packer]\nextensions = "
        "[\\\"zip\\\"]\n";
    struct Case {
        std::string name;
        std::string body;
        std::string error;
    };
    // Each name serves as file name and, having no extension, as plugin folder name too. Text on
    // standard error is added after the exit code, and without any the colon is dropped as well. A
    // program ended by a signal has no exit code and is reported as -1.
    const std::vector<Case> cases = {
        {"silent", "#!/bin/sh\nexit 0\n", "binary ran but wrote no .toml manifest file"},
        {"hangs", "#!/bin/sh\nsleep 30\n", "timed out after 0.4s — binary did not emit a manifest"},
        {"fails", "#!/bin/sh\necho bad >&2\nexit 3\n", "binary exited with code 3: bad"},
        {"quiet-fail", "#!/bin/sh\nexit 3\n", "binary exited with code 3"},
        {"killed", "#!/bin/sh\nkill -9 $$\n", "binary exited with code -1"},
        {"garbage", "#!/bin/sh\necho 'not toml [' > \"$(dirname \"$0\")/m.toml\"\n",
         "could not parse any of the emitted manifest files"},
        {"clash", "#!/bin/sh\nprintf \"" + clash_manifest + "\" > \"$(dirname \"$0\")/clash.toml\"\n",
         "a plugin with id 'zip' is already installed — remove it first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for every case, so that something left behind by one program cannot
        // change the result of the next.
        Fixture f;
        const auto r = f.request(f.program(c.name, c.body));
        auto result = install_plugin(r);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_FALSE(fs::exists(f.user + "/" + c.name));
        EXPECT_TRUE(f.other_untouched());
    }
}

TEST(PluginInstall, OnlyTheApprovedBytesAreInstalled) {
    Fixture f;
    const std::string src = f.program("tool", "#!/bin/sh\necho 'id = \"t\"' > \"$(dirname \"$0\")/t.toml\"\n");
    // The request holds the digest of the first script. The second script is then written to the
    // same path, so only the bytes differ from what was approved.
    auto r = f.request(src);
    // Changed after the user approved it.
    f.program("tool", "#!/bin/sh\necho evil\n");
    auto changed = install_plugin(r);
    ASSERT_FALSE(changed);
    EXPECT_NE(changed.error().find("changed after it was approved"), std::string::npos) << changed.error();
    EXPECT_FALSE(fs::exists(f.user + "/tool"));
    // A file that could not be digested is never installed.
    r.approved_sha256 = std::string(kHashError);
    // The marker for a failed digest is turned down with a text of its own, before it could count
    // as an ordinary mismatch.
    auto none = install_plugin(r);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find("SHA-256 is unknown"), std::string::npos) << none.error();
    EXPECT_FALSE(fs::exists(f.user + "/tool"));
    EXPECT_TRUE(f.other_untouched());
}

TEST(PluginInstall, TheProgramRunsInTheUserPluginFolderWithAPlainEnvironment) {
    Fixture f;
    // Set in the test process, the parent of the probe. Its absence from env.txt shows that the
    // plugin program does not simply inherit the environment, while HOME and TMPDIR must still be
    // there.
    zorvik::test_support::ScopedEnv secret("ZORVIK_SECRET_TEST", std::string("leak"));
    // The script writes its findings next to itself, found through $0, because its working
    // directory is a different folder. The files are still there after a successful install, so
    // they can be read below.
    const std::string body =
        "#!/bin/sh\nd=\"$(dirname \"$0\")\"\n"
        "pwd > \"$d/cwd.txt\"\n"
        "env | sort > \"$d/env.txt\"\n"
        "ls /proc/self/fd > \"$d/fds.txt\"\n"
        "printf 'id = \"probe\"\\nname = \"Probe\"\\nkind = \"packer\"\\nexe = \"probe\"\\n[packer]\\nextensions = "
        "[\"prb\"]\\n' > \"$d/probe.toml\"\n";
    auto r = f.request(f.program("probe", body));
    auto result = install_plugin(r);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)[0].id, "probe");
    const std::string dir = f.user + "/probe/";
    // The working directory is the folder that holds all user plugins, not the probe's own. The
    // path is made canonical because pwd may print it with symbolic links resolved.
    EXPECT_EQ(zorvik::test_support::read_text(dir + "cwd.txt"), fs::canonical(f.user).string() + "\n");
    const std::string env = zorvik::test_support::read_text(dir + "env.txt");
    EXPECT_EQ(env.find("ZORVIK_SECRET_TEST"), std::string::npos);
    EXPECT_NE(env.find("HOME="), std::string::npos);
    EXPECT_NE(env.find("TMPDIR="), std::string::npos);
    // ls itself opens one descriptor for the listing: 0, 1, 2 and that one.
    const std::string fds = zorvik::test_support::read_text(dir + "fds.txt");
    // A descriptor passed on from the test process would appear as one more number in this list.
    EXPECT_EQ(fds, "0\n1\n2\n3\n") << fds;
}

}  // namespace
