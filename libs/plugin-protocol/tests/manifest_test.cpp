// The manifest files of the plugin folders and their values, and the manifest
// writer as the plugin programs run it (through the fake plugin program
// started without arguments).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zorvik/base/os_error.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/plugin_protocol/manifest.hpp"
#include "zorvik/test_support/test_support.hpp"

#ifdef ZORVIK_HAVE_TOMLPLUSPLUS
#include <toml++/toml.h>
#endif

namespace zorvik::plugin_protocol {
namespace {

using test_support::TempFolder;

// Spelled as UTF-8 bytes, the form in which a parsed value comes back whether the manifest writes
// an escape or the character itself.
constexpr const char* kIconZip = "\xEF\x90\x90";       // U+F410
constexpr const char* kIconRar = "\xEE\xB7\xA9";       // U+EDE9
constexpr const char* kIconTar = "\xF3\xB0\xBF\xBA";   // U+F0FFA

// A manifest file of the source tree, relative to plugins/.
std::string shipped(const std::string& relative) {
    // EXPECT is used because ASSERT cannot return from a function with a result. A missing
    // variable is therefore recorded as a failure and the path falls back to the current folder,
    // so no std::string is built from a null pointer.
    const char* src = std::getenv("ZORVIK_SOURCE_DIR");
    EXPECT_NE(src, nullptr) << "ZORVIK_SOURCE_DIR is not set";
    return test_support::read_text(std::string(src ? src : ".") + "/plugins/" + relative);
}

// One row of expected values, used twice: against the raw text, where order and spelling count,
// and against the parsed table.
struct Packer {
    std::string file;  // the manifest file below plugins/
    std::string id, name, version, exe;
    // An empty `levels` matches a missing key as well as an empty array, since strings() returns
    // an empty list for both.
    std::vector<std::string> extensions, mime, levels;
    bool can_pack, password;
    // Three states: nullopt demands that the key is absent from the manifest, which is not the
    // same as false.
    std::optional<bool> encrypt_names;
    std::string icon;
};

std::vector<Packer> packers() {
    std::vector<std::string> four = {"Store", "Fast", "Normal", "Best"};
    std::vector<std::string> three = {"Fast", "Normal", "Best"};
    // The tar manifests share one executable, version and icon. The id doubles as the only
    // extension, so "tar.gz" and "tgz" need separate manifests although their MIME type is the
    // same.
    auto tar = [&](std::string file, std::string id, std::string name, std::string mime, std::vector<std::string> levels) {
        return Packer{"tarvane/manifests/" + file, id, name, "1.5.1", "tarvane", {id}, {mime}, levels, true, false,
                      std::nullopt, kIconTar};
    };
    return {
        {"zipvane/manifest.toml", "zip", "Zip archive", "1.4.2", "zipvane", {"zip"}, {"application/zip"}, four, true, true,
         std::nullopt, kIconZip},
        {"sevenvane/manifest.toml", "7z", "7-Zip archive", "1.5.2", "sevenvane", {"7z"}, {"application/x-7z-compressed"}, four,
         true, true, true, kIconZip},
        {"rarvane/manifest.toml", "rar", "RAR archive", "1.1.2", "rarvane", {"rar"},
         {"application/vnd.rar", "application/x-rar-compressed", "application/x-rar"}, {}, false, false,
         std::nullopt, kIconRar},
        {"isovane/manifest.toml", "iso", "ISO 9660 image", "1.0.5", "isovane", {"iso"}, {"application/x-iso9660-image"}, {},
         false, false, std::nullopt, kIconRar},
        tar("tar.toml", "tar", "Tar", "application/x-tar", {}),
        tar("tar-gz.toml", "tar.gz", "Tar.gz", "application/x-compressed-tar", three),
        tar("tgz.toml", "tgz", "Tgz", "application/x-compressed-tar", three),
        tar("tar-bz2.toml", "tar.bz2", "Tar.bz2", "application/x-bzip-compressed-tar", three),
        tar("tar-xz.toml", "tar.xz", "Tar.xz", "application/x-xz-compressed-tar", three),
        tar("tar-zst.toml", "tar.zst", "Tar.zst", "application/x-zstd-compressed-tar", three),
    };
}

std::string text_of(const Packer& p) { return shipped(p.file); }

TEST(ShippedManifests, TopLevelKeysInOrder) {
    for (const auto& p : packers()) {
        std::string text = text_of(p);
        SCOPED_TRACE(p.file);
        // Compared as text because a parsed table would not reveal the order of the keys. The
        // match runs up to the [packer] line, so an additional top-level key before it would fail
        // too.
        std::string head = "id = \"" + p.id + "\"\nname = \"" + p.name + "\"\nversion = \"" + p.version +
                           "\"\nkind = \"packer\"\nexe = \"" + p.exe + "\"\n\n[packer]\n";
        EXPECT_TRUE(text.starts_with(head)) << text;
        EXPECT_NE(text.find("supports_chunking = false\n"), std::string::npos);
        // The key must appear exactly where the row holds a value, which among these rows is 7z
        // alone.
        EXPECT_EQ(text.find("supports_encrypt_names") != std::string::npos, p.encrypt_names.has_value());
    }
    // The icons: escapes for zip, 7z and iso; the character itself for rar and tar.
    EXPECT_NE(shipped("zipvane/manifest.toml").find("icon = \"\\uf410\""), std::string::npos);
    // The doubled backslash makes this a search for the escape as it is spelled in the file, not
    // for the icon character it stands for.
    EXPECT_NE(shipped("sevenvane/manifest.toml").find("icon = \"\\uf410\""), std::string::npos);
    EXPECT_NE(shipped("isovane/manifest.toml").find("icon = \"\\uede9\""), std::string::npos);
    EXPECT_NE(shipped("rarvane/manifest.toml").find(std::string("icon = \"") + kIconRar + "\""), std::string::npos);
}

// The whole file is pinned because the order of `fields` decides the order of the plugin's
// arguments. Host, port, user and password must stay in step with the program that reads them by
// position.
TEST(ShippedManifests, FtpText) {
    EXPECT_EQ(shipped("ftpvane/manifest.toml"),
              "# Plugin manifest \xE2\x80\x94 read by the app at startup. The order of `fields` here is\n"
              "# the order their values are handed to the plugin process as arguments.\n"
              "id = \"ftp\"\n"
              "name = \"FTP\"\n"
              "version = \"1.2.3\"\n"
              "kind = \"vfs\"\n"
              "exe = \"ftpvane\"\n"
              "\n"
              "[connection]\n"
              "fields = [\n"
              "    { key = \"host\", label = \"Host\", kind = \"text\", required = true },\n"
              "    { key = \"port\", label = \"Port\", kind = \"number\", default = \"21\" },\n"
              "    { key = \"user\", label = \"User\", kind = \"text\", default = \"anonymous\" },\n"
              "    { key = \"password\", label = \"Password\", kind = \"secret\" },\n"
              "]\n");
}

#ifdef ZORVIK_HAVE_TOMLPLUSPLUS
// A missing key or a value that is no array gives an empty list. An element that is not a string
// becomes a placeholder instead of being skipped, so the comparison fails at its position and the
// message shows it.
std::vector<std::string> strings(const toml::node_view<const toml::node>& node) {
    std::vector<std::string> out;
    if (auto* a = node.as_array()) {
        for (const auto& v : *a) out.push_back(v.value_or(std::string("<not a string>")));
    }
    return out;
}

TEST(ShippedManifests, ParseToTheirValues) {
    for (const auto& p : packers()) {
        SCOPED_TRACE(p.file);
        toml::table t;
        // The table is declared outside the try block so that the checks can use it afterwards.
        // FAIL() leaves the whole test, so after a parse error the remaining manifests are not
        // looked at.
        try {
            t = toml::parse(text_of(p));
        } catch (const toml::parse_error& e) {
            FAIL() << e.description();
        }
        EXPECT_EQ(t["id"].value_or(std::string()), p.id);
        EXPECT_EQ(t["name"].value_or(std::string()), p.name);
        EXPECT_EQ(t["version"].value_or(std::string()), p.version);
        EXPECT_EQ(t["kind"].value_or(std::string()), "packer");
        EXPECT_EQ(t["exe"].value_or(std::string()), p.exe);
        // Indexing through a const reference yields the const node view that strings() takes.
        const toml::table& ct = t;
        auto packer = ct["packer"];
        EXPECT_EQ(strings(packer["extensions"]), p.extensions);
        EXPECT_EQ(strings(packer["mime"]), p.mime);
        EXPECT_EQ(strings(packer["compression_levels"]), p.levels);
        // Comparing optionals makes the key mandatory: a missing key or a value of another type
        // gives nullopt, which differs from a stored false.
        EXPECT_EQ(packer["can_pack"].value<bool>(), std::optional<bool>(p.can_pack));
        EXPECT_EQ(packer["supports_password"].value<bool>(), std::optional<bool>(p.password));
        EXPECT_EQ(packer["supports_chunking"].value<bool>(), std::optional<bool>(false));
        EXPECT_EQ(packer["supports_encrypt_names"].value<bool>(), p.encrypt_names);
        EXPECT_EQ(packer["icon"].value_or(std::string()), p.icon);
    }
    // For these plugins the test asks only that the manifest parses and that its `exe` equals the
    // name of its folder.
    for (const char* exe : {"ftpvane", "smbvane", "sftpvane", "iconvane", "imagevane", "svgvane", "exevane"}) {
        SCOPED_TRACE(exe);
        toml::table t;
        try {
            t = toml::parse(shipped(std::string(exe) + "/manifest.toml"));
        } catch (const toml::parse_error& e) {
            FAIL() << e.description();
        }
        EXPECT_EQ(t["exe"].value_or(std::string()), exe);
    }
    // No try block is needed for a readable failure here, as the loop above has already parsed
    // this file.
    auto ftp = toml::parse(shipped("ftpvane/manifest.toml"));
    auto* fields = ftp["connection"]["fields"].as_array();
    ASSERT_NE(fields, nullptr);
    ASSERT_EQ(fields->size(), 4u);
    const toml::table& port = *fields->at(1).as_table();
    EXPECT_EQ(port["key"].value_or(std::string()), "port");
    // The default is a TOML string even though the field's kind is "number"; an integer 21 would
    // come back as the empty fallback.
    EXPECT_EQ(port["default"].value_or(std::string()), "21");
    const toml::table& host = *fields->at(0).as_table();
    EXPECT_EQ(host["required"].value<bool>(), std::optional<bool>(true));
}
#endif

TEST(WriteManifest, TargetBesideTheExecutable) {
    TempFolder tmp;
    struct Row {
        std::string exe;
        std::string written;
    };
    // Only the last extension is replaced, so "a.b.c" becomes "a.b.toml". A leading dot does not
    // start an extension, which keeps ".hidden" whole. The byte FF is not valid UTF-8 and turns
    // into U+FFFD, the bytes EF BF BD.
    const Row rows[] = {
        {"zipvane", "zipvane.toml"},
        {"zipvane.bin", "zipvane.toml"},
        {"a.b.c", "a.b.toml"},
        {".hidden", ".hidden.toml"},
        {"bad\xff", "bad\xEF\xBF\xBD.toml"},
    };
    for (const auto& r : rows) {
        // The executable itself is never created here; the target is worked out from the path
        // alone. The first two rows share a target, so the second write replaces the first.
        auto got = write_manifest_beside(tmp.sub(r.exe), "id = \"x\"\n");
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, tmp.sub(r.written));
        EXPECT_EQ(test_support::read_text(*got), "id = \"x\"\n");
    }
    // A bare name has no folder to write into, and a path ending in a slash has no file name to
    // take the stem from. Both are refused with their own message.
    EXPECT_EQ(write_manifest_beside("zipvane", "x").error(), "exe has no parent directory");
    EXPECT_EQ(write_manifest_beside(tmp.path() + "/", "x").error(), "exe has no file stem");

    // An existing manifest is overwritten, not appended to.
    tmp.write("over.toml", std::string(100, 'z'));
    // The old content is longer than the new, so a write that did not truncate would leave some of
    // the z characters behind.
    ASSERT_TRUE(write_manifest_beside(tmp.sub("over"), "short\n"));
    EXPECT_EQ(test_support::read_text(tmp.sub("over.toml")), "short\n");
}

// Copies the fake plugin program under `name` into `dir` and runs it without arguments.
base::CaptureResult run_copy(const std::string& dir, const std::string& name, const std::string& which) {
    // The program derives its manifest's name from its own file name, which is why the tests run a
    // copy under a chosen name. If the variable is missing, src is empty and copy_file throws, so
    // nothing is run.
    const char* fake = std::getenv("ZORVIK_FAKE_PLUGIN");
    EXPECT_NE(fake, nullptr) << "ZORVIK_FAKE_PLUGIN is not set";
    std::string src = fake ? fake : "";
    std::string exe = dir + "/" + name;
    std::filesystem::copy_file(src, exe, std::filesystem::copy_options::overwrite_existing);
    // Must be set before the program starts, because a child process receives its environment at
    // launch. The guard has to live until run_capture returns.
    test_support::ScopedEnv env("ZORVIK_FAKE_MANIFEST", which);
    auto r = base::run_capture({exe}, std::chrono::seconds(20));
    EXPECT_TRUE(r.has_value());
    // After a failed start the caller gets a default result, so it never dereferences an empty
    // one; the failure is already recorded above.
    return r ? *r : base::CaptureResult{};
}

TEST(WriteManifest, PluginProgramWithoutArguments) {
    TempFolder tmp;
    auto fake = run_copy(tmp.path(), "fakevane.bin", "");
    EXPECT_TRUE(fake.status.success());
    EXPECT_EQ(fake.out, "");
    // The report goes to standard error and standard output stays empty.
    EXPECT_EQ(fake.err, "wrote " + tmp.sub("fakevane.toml") + "\n");
    EXPECT_TRUE(test_support::read_text(tmp.sub("fakevane.toml")).starts_with("id = \"fake\"\n"));

    // The target cannot be written (a folder stands in its place).
    TempFolder blocked;
    // A folder at the target makes opening it for writing fail with EISDIR. Unlike removed write
    // permission, this also works when the tests run as root.
    blocked.mkdir("sevenvane.toml");
    auto fail = run_copy(blocked.path(), "sevenvane", "");
    // Checked apart from the code, as a program ended by a signal has no exit code to compare.
    EXPECT_TRUE(fail.status.exited);
    EXPECT_EQ(fail.status.code, 1);
    EXPECT_EQ(fail.err, "error writing manifest: " + base::os_error_text(EISDIR) + "\n");
}

TEST(WriteManifest, SeveralUnderTheirOwnNames) {
    TempFolder tmp;
    // In this mode the file names come from the manifests and not from the executable, so nothing
    // called "whatever-name.toml" may appear.
    auto several = run_copy(tmp.path(), "whatever-name", "several");
    EXPECT_TRUE(several.status.success()) << several.err;
    std::string want;
    for (const char* name : {"fake-a.toml", "fake-b.toml", "fake-c.toml"}) {
        // Built in loop order, which also fixes the order in which the program writes and reports
        // its files.
        want += "wrote " + tmp.sub(name) + "\n";
        EXPECT_TRUE(test_support::read_text(tmp.sub(name)).starts_with("id = \"fake."));
    }
    EXPECT_EQ(several.err, want);
    EXPECT_FALSE(std::filesystem::exists(tmp.sub("whatever-name.toml")));

    // The third file is blocked: two written, then the error and status 1.
    TempFolder blocked;
    blocked.mkdir("fake-c.toml");
    // Files are handled one after another and the first error ends the run. The two earlier
    // reports stay in the output, and the error names the full path because several targets are
    // possible.
    auto fail = run_copy(blocked.path(), "tarvane", "several");
    EXPECT_EQ(fail.status.code, 1);
    EXPECT_EQ(fail.err, "wrote " + blocked.sub("fake-a.toml") + "\nwrote " + blocked.sub("fake-b.toml") +
                            "\nerror writing " + blocked.sub("fake-c.toml") + ": " + base::os_error_text(EISDIR) + "\n");
}

}  // namespace
}  // namespace zorvik::plugin_protocol
