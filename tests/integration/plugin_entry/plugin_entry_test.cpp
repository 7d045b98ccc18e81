// What every plugin program of the application folder does at its entry,
// before any host speaks to it: started bare it writes its manifests beside
// itself; with too few arguments or a socket nobody listens on it ends with
// status 101 and the text of its kind of plugin.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugin_programs.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/plugin_host/manifest.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::plugin_entry {
namespace {

namespace fs = std::filesystem;
using plugin_host::PluginKind;
using test_support::TempFolder;

constexpr auto kTimeout = std::chrono::seconds(20);

PluginKind kind_of(const PluginProgram& p) {
    auto parsed = plugin_host::parse_plugin_manifest(test_support::read_text(p.manifests.at(0).source));
    EXPECT_TRUE(parsed) << p.name << ": " << parsed.error().message;
    return parsed ? parsed->kind : PluginKind::Packer;
}

std::string kind_name(PluginKind k) {
    switch (k) {
        case PluginKind::Packer: return "packer";
        case PluginKind::Vfs: return "vfs";
        case PluginKind::Viewer: return "viewer";
    }
    return "?";
}

// Root ignores folder permissions: the runs that must meet them go as nobody.
using test_support::unprivileged;

base::CaptureResult run(std::vector<std::string> argv) {
    auto r = base::run_capture(std::move(argv), kTimeout);
    if (!r) {
        ADD_FAILURE() << "cannot start: " << base::os_error_text(r.error());
        return {};
    }
    return *r;
}

std::string describe(const base::CaptureResult& r) {
    return fmt::format("{}, stdout \"{}\", stderr \"{}\"", base::exit_status_text(r.status), r.out, r.err);
}

TEST(PluginEntry, TheBuildListsEveryPluginWithItsManifests) {
    std::vector<std::string> names;
    for (const auto& p : plugin_programs()) {
        names.push_back(p.name);
        EXPECT_FALSE(p.manifests.empty()) << p.name;
        EXPECT_TRUE(fs::exists(test_support::program_path("plugins/" + p.name))) << p.name;
        // The build puts the manifests beside the program.
        for (const auto& f : p.manifests) {
            EXPECT_EQ(test_support::read_text(test_support::app_dir() + "/plugins/" + f.name),
                      test_support::read_text(f.source))
                << f.name;
        }
    }
    // Every program of plugins/ is in the list, so none escapes the cases
    // below (a folder there holds the plugins' own modules, no program).
    for (const auto& e : fs::directory_iterator(test_support::app_dir() + "/plugins")) {
        if (!e.is_regular_file() || e.path().extension() == ".toml") continue;
        EXPECT_NE(std::find(names.begin(), names.end(), e.path().filename().string()), names.end()) << e.path();
    }
}

// ---- started without arguments ----

struct BareCase {
    const char* what;
    std::string exe_name;  // "{}" is the program's own name
    bool read_only = false;
};

const BareCase kBareCases[] = {
    {"under its own name", "{}"},
    {"with an extension, dropped from the manifest's name", "{}.bin"},
    {"under another name", "copy-of-plugin"},
    {"in a folder it cannot write", "{}", true},
};

// The manifest files a program writes when started as `exe_name`: one named
// after the program's file stem, or several under fixed names.
std::vector<ManifestFile> expected_files(const PluginProgram& p, const std::string& exe_name) {
    if (p.manifests.size() > 1) return p.manifests;
    return {{fs::path(exe_name).stem().string() + ".toml", p.manifests[0].source}};
}

TEST(PluginEntry, StartedBareWritesItsManifestsBesideItself) {
    for (const auto& p : plugin_programs()) {
        for (const auto& c : kBareCases) {
            SCOPED_TRACE(fmt::format("{} {}", p.name, c.what));
            TempFolder tmp;
            const std::string dir = tmp.mkdir("plugins");
            const std::string exe_name = fmt::format(fmt::runtime(c.exe_name), p.name);
            const std::string exe = dir + "/" + exe_name;
            fs::copy_file(test_support::program_path("plugins/" + p.name), exe);
            fs::permissions(exe, fs::perms(0755));
            std::vector<std::string> argv;
            if (c.read_only) {
                fs::permissions(tmp.path(), fs::perms(0755));
                fs::permissions(dir, fs::perms(0555));
                argv = unprivileged();
            }
            argv.push_back(exe);
            auto r = run(argv);
            EXPECT_EQ(r.out, "");
            const auto files = expected_files(p, exe_name);
            if (c.read_only) {
                const std::string denied = base::os_error_text(EACCES);
                const std::string want = files.size() > 1
                                             ? fmt::format("error writing {}/{}: {}\n", dir, files[0].name, denied)
                                             : fmt::format("error writing manifest: {}\n", denied);
                EXPECT_TRUE(r.status.exited && r.status.code == 1) << describe(r);
                EXPECT_EQ(r.err, want);
                for (const auto& f : files) EXPECT_FALSE(fs::exists(dir + "/" + f.name)) << f.name;
                fs::permissions(dir, fs::perms(0755));
                continue;
            }
            EXPECT_TRUE(r.status.success()) << describe(r);
            std::string wrote;
            for (const auto& f : files) wrote += fmt::format("wrote {}/{}\n", dir, f.name);
            EXPECT_EQ(r.err, wrote);
            for (const auto& f : files) {
                const std::string text = test_support::read_text(dir + "/" + f.name);
                EXPECT_EQ(text, test_support::read_text(f.source)) << f.name;
                auto parsed = plugin_host::parse_plugin_manifest(text);
                ASSERT_TRUE(parsed) << f.name << ": " << parsed.error().message;
                EXPECT_EQ(parsed->exe, p.name) << f.name;
            }
            // Nothing else lands in the folder.
            EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())),
                      files.size() + 1);
        }
    }
}

// ---- started with a socket name ----

// Abstract socket names nobody listens on.
const std::string kNobody = fmt::format("zv-plugin-entry-nobody-{}.sock", ::getpid());
const std::string kTooLong(200, 'n');

// What a packer names its second argument in its usage text.
std::string usage_of(const std::string& program) {
    const std::map<std::string, std::string> operand = {{"isovane", "<image>"}};
    auto it = operand.find(program);
    return fmt::format("usage: {} <socket> {}\n", program, it == operand.end() ? "<archive>" : it->second);
}

struct Expected {
    std::string err;     // the whole standard error, or its beginning when `prefix`
    bool prefix = false;
};

struct SocketCase {
    const char* what;
    std::vector<std::string> args;
    // By kind of plugin; the program's name fills in the usage text.
    std::function<Expected(PluginKind, const std::string& program)> expect;
};

std::string connect_text(PluginKind k) { return k == PluginKind::Packer ? "connect to host" : "connect to host socket"; }

const std::vector<SocketCase>& socket_cases() {
    static const std::vector<SocketCase> cases = {
        {"a socket name alone",
         {kNobody},
         [](PluginKind k, const std::string& program) {
             // A packer checks its arguments before it connects.
             if (k == PluginKind::Packer) return Expected{usage_of(program)};
             return Expected{fmt::format("{}: {}\n", connect_text(k), base::os_error_text(ECONNREFUSED))};
         }},
        {"a socket nobody listens on",
         {kNobody, "/nowhere/a.bin"},
         [](PluginKind k, const std::string&) {
             return Expected{fmt::format("{}: {}\n", connect_text(k), base::os_error_text(ECONNREFUSED))};
         }},
        {"a socket name too long for an address",
         {kTooLong, "/nowhere/a.bin"},
         [](PluginKind k, const std::string&) { return Expected{connect_text(k) + ": ", true}; }},
        {"an argument that is not UTF-8",
         {kNobody, "/nowhere/\xff.bin"},
         [](PluginKind, const std::string&) { return Expected{"command-line argument is not valid UTF-8: ", true}; }},
    };
    return cases;
}

TEST(PluginEntry, ArgumentsAndConnectFailuresEndWithStatus101) {
    for (const auto& p : plugin_programs()) {
        const PluginKind kind = kind_of(p);
        for (const auto& c : socket_cases()) {
            SCOPED_TRACE(fmt::format("{} ({}) with {}", p.name, kind_name(kind), c.what));
            std::vector<std::string> argv = {test_support::program_path("plugins/" + p.name)};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            auto r = run(argv);
            const Expected want = c.expect(kind, p.name);
            EXPECT_TRUE(r.status.exited && r.status.code == 101) << describe(r);
            EXPECT_EQ(r.out, "");
            if (want.prefix) {
                EXPECT_TRUE(r.err.starts_with(want.err) && r.err.ends_with("\n") && r.err.size() > want.err.size() + 1)
                    << describe(r);
                // A packer's text is not the longer one of the other kinds.
                if (kind == PluginKind::Packer) {
                    EXPECT_FALSE(r.err.starts_with("connect to host socket")) << r.err;
                }
            } else {
                EXPECT_EQ(r.err, want.err);
            }
        }
    }
}

}  // namespace
}  // namespace zorvik::plugin_entry
