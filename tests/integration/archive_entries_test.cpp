// The zip and 7z plugins on what the real tools store beside the data:
// symbolic links, Unix modes and modification times. Archives made by zip
// and 7zz are compared with what unzip and 7zz extract from them, and
// archives the plugins pack or add to come back from those tools with the
// modes and times of the packed files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zorvik/test_support/plugin_client.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik {
namespace {

namespace pp = plugin_protocol;
using test_support::q;
using test_support::sh;
using test_support::TempFolder;

#define REQUIRE_TOOLS(...) \
    if (!test_support::have_tools({__VA_ARGS__})) FAIL() << "missing one of: " #__VA_ARGS__

// 2021-03-04 05:06:07 UTC: an odd second, which DOS times cannot hold.
constexpr std::time_t kWhen = 1614834367;

class Plugin : public test_support::PluginClient {
public:
    Plugin(const std::string& program, const std::string& archive)
        : PluginClient({.program = test_support::program_path("plugins/" + program),
                        .args = {archive},
                        .expect_clean_exit = true}) {}
};

struct Kind {
    const char* plugin;
    const char* suffix;
    // Makes `archive` of the folder `src` (links stored as links).
    const char* pack;
    // Extracts `archive` into `out`.
    const char* extract;
};

const Kind kKinds[] = {
    {"zipvane", ".zip", "cd {src} && zip -q -y -r {archive} .", "unzip -q {archive} -d {out}"},
    {"sevenvane", ".7z", "cd {src} && 7zz a -bd -snl {archive} . >/dev/null", "7zz x -bd -snl -o{out} {archive} >/dev/null"},
};

std::string command(const char* pattern, const std::string& src, const std::string& archive, const std::string& out) {
    return fmt::format(fmt::runtime(pattern), fmt::arg("src", q(src)), fmt::arg("archive", q(archive)),
                       fmt::arg("out", q(out)));
}

void set_time(const std::string& path) {
    const timespec times[2] = {{kWhen, 0}, {kWhen, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A script, a private file, a folder with its own mode, a link to a file
// and a link to nothing.
void make_tree(const TempFolder& tmp, const std::string& root) {
    tmp.write(root + "/run.sh", "#!/bin/sh\necho hello\n");
    tmp.write(root + "/private.txt", "mine\n");
    tmp.write(root + "/tools/inner.txt", "inner\n");
    ASSERT_EQ(::chmod(tmp.sub(root + "/run.sh").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tmp.sub(root + "/private.txt").c_str(), 0640), 0);
    ASSERT_EQ(::chmod(tmp.sub(root + "/tools").c_str(), 0750), 0);
    ASSERT_EQ(::symlink("private.txt", tmp.sub(root + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("missing.txt", tmp.sub(root + "/dangling").c_str()), 0);
    for (const char* name : {"run.sh", "private.txt", "tools/inner.txt", "link", "dangling"}) set_time(tmp.sub(root + "/" + name));
}

std::string link_target(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// Each entry of the root of an archive against the file the tool extracted.
TEST(ArchiveEntries, LinksModesAndTimesAsTheToolsExtractThem) {
    REQUIRE_TOOLS("zip", "unzip", "7zz");
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.plugin);
        TempFolder tmp;
        make_tree(tmp, "src");
        const std::string archive = tmp.sub(std::string("made") + kind.suffix);
        sh(command(kind.pack, tmp.sub("src"), archive, ""));
        sh(command(kind.extract, "", archive, tmp.sub("out")));
        Plugin s(kind.plugin, archive);
        auto listed = s.list("/");
        ASSERT_EQ(listed.size(), 5u);
        for (const auto& e : listed) {
            SCOPED_TRACE(e.name);
            const std::string extracted = tmp.sub("out/" + e.name);
            struct stat st;
            ASSERT_EQ(::lstat(extracted.c_str(), &st), 0);
            EXPECT_EQ(e.is_symlink, S_ISLNK(st.st_mode));
            EXPECT_EQ(e.is_dir, S_ISDIR(st.st_mode));
            if (S_ISLNK(st.st_mode)) {
                // Reading a link gives its target.
                EXPECT_EQ(s.read("/" + e.name), link_target(extracted));
                EXPECT_EQ(e.size, static_cast<std::uint64_t>(st.st_size));
                continue;
            }
            EXPECT_EQ(fmt::format("{:o}", e.mode), fmt::format("{:o}", st.st_mode));
            auto stated = s.call(pp::Op::Stat{"/" + e.name});
            auto* one = stated.get_if<pp::Reply::Entry>();
            ASSERT_TRUE(one);
            EXPECT_EQ(fmt::format("{:o}", one->entry.mode), fmt::format("{:o}", st.st_mode & 0777));
            if (!e.is_dir) {
                ASSERT_TRUE(e.mtime);
                EXPECT_EQ(*e.mtime, static_cast<std::uint64_t>(st.st_mtime));
            }
        }
    }
}

// What the plugins pack, and what they add to an archive, comes back from
// unzip and 7zz with its permission bits and exact modification time.
TEST(ArchiveEntries, PackedAndAddedFilesKeepTheirModesAndTimes) {
    REQUIRE_TOOLS("unzip", "7zz");
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.plugin);
        TempFolder tmp;
        make_tree(tmp, "src");
        tmp.write("more/added.sh", "#!/bin/sh\necho added\n");
        ASSERT_EQ(::chmod(tmp.sub("more/added.sh").c_str(), 0700), 0);
        set_time(tmp.sub("more/added.sh"));
        const std::string archive = tmp.sub(std::string("packed") + kind.suffix);
        {
            Plugin s(kind.plugin, tmp.sub(std::string("unused") + kind.suffix));
            pp::Op::Pack pack;
            pack.destination = archive;
            for (const char* name : {"run.sh", "private.txt", "tools"})
                pack.entries.push_back({tmp.sub(std::string("src/") + name), name});
            ASSERT_TRUE(test_support::is_ok(s.call(pack))) << test_support::error_text(s.call(pack));
        }
        {
            Plugin s(kind.plugin, archive);
            ASSERT_TRUE(test_support::is_ok(s.call(pp::Op::AddLocal{{{tmp.sub("more/added.sh"), "added.sh"}}, false})));
        }
        sh(command(kind.extract, "", archive, tmp.sub("out")));
        struct Want {
            const char* name;
            mode_t mode;
            bool exact_time;
        };
        for (const Want& w : {Want{"run.sh", 0100755, true}, Want{"private.txt", 0100640, true},
                              Want{"tools/inner.txt", 0100644, true}, Want{"tools", 040750, false},
                              Want{"added.sh", 0100700, true}}) {
            SCOPED_TRACE(w.name);
            struct stat st;
            ASSERT_EQ(::lstat(tmp.sub(std::string("out/") + w.name).c_str(), &st), 0);
            EXPECT_EQ(fmt::format("{:o}", st.st_mode), fmt::format("{:o}", w.mode));
            if (w.exact_time) {
                EXPECT_EQ(st.st_mtime, kWhen);
            }
        }
        EXPECT_EQ(test_support::read_file(tmp.sub("out/run.sh")), "#!/bin/sh\necho hello\n");
    }
}

}  // namespace
}  // namespace zorvik
