// The single-instance guard between real processes of the program: in a
// packaged run with the guard switched on, a second start hands over to the
// running window and exits 0, the first is asked to come to the front, and a
// socket left behind by a killed first instance does not stop a new start.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "zorvik/base/process.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace fs = std::filesystem;

namespace zorvik {
namespace {

using test_support::TempFolder;

// Everything the program writes below `dir`, as one text.
std::string all_text_below(const fs::path& dir) {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied))
        if (e.is_regular_file() && e.path().extension() != ".sock") out += test_support::read_text(e.path().string());
    return out;
}

bool eventually(const std::function<bool()>& f, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return f();
}

struct Home {
    TempFolder tmp;
    fs::path runtime;
    fs::path socket;
    Home() {
        runtime = fs::path(tmp.path()) / "run";
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        socket = runtime / "zorvik/instance.sock";
        fs::create_directories(fs::path(tmp.path()) / ".config/zorvik");
        std::ofstream(fs::path(tmp.path()) / ".config/zorvik/config.toml")
            << "single_instance = true\nauto_check_updates = false\nlog_level = \"info\"\n";
        std::ofstream(fs::path(tmp.path()) / "Zorvik.AppImage") << "stand-in";
    }
    base::Child start() {
        base::SpawnOptions o;
        o.argv = {test_support::program_path("zorvik")};
        o.env_overrides = {{"HOME", tmp.path()},
                           {"XDG_RUNTIME_DIR", runtime.string()},
                           {"XDG_CONFIG_HOME", std::nullopt},
                           {"XDG_DATA_HOME", std::nullopt},
                           {"XDG_STATE_HOME", std::nullopt},
                           {"XDG_CACHE_HOME", std::nullopt},
                           {"ZORVIK_LOG", std::nullopt},
                           {"APPIMAGE", tmp.sub("Zorvik.AppImage")},
                           {"QT_QPA_PLATFORM", "offscreen"}};
        o.stdout_mode = base::Stdio::Null;
        o.stderr_mode = base::Stdio::Null;
        auto child = base::spawn(o);
        EXPECT_TRUE(child.has_value());
        return std::move(*child);
    }
    std::string logs() const { return all_text_below(tmp.path()); }
};

TEST(SingleInstanceProcesses, SecondStartHandsOverAndAStaleSocketIsReclaimed) {
    Home home;
    base::Child first = home.start();
    ASSERT_TRUE(eventually([&] { return fs::exists(home.socket); })) << home.logs();
    EXPECT_EQ(fs::status(home.socket.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    base::Child second = home.start();
    auto status = second.wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "the second start did not end";
    EXPECT_TRUE(status->success()) << base::exit_status_text(*status);
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(eventually([&] { return home.logs().find("another launch asked for focus") != std::string::npos; }))
        << home.logs();

    // Killed: its socket file stays behind, and the next start takes it over.
    first.kill_and_wait();
    ASSERT_TRUE(fs::exists(home.socket));
    base::Child third = home.start();
    EXPECT_TRUE(eventually([&] { return home.logs().find("reclaiming stale single-instance socket") != std::string::npos; }))
        << home.logs();
    base::Child fourth = home.start();
    auto handed = fourth.wait(std::chrono::seconds(20));
    ASSERT_TRUE(handed.has_value());
    EXPECT_TRUE(handed->success());
    EXPECT_TRUE(third.running());
    third.signal(SIGTERM);
    third.wait(std::chrono::seconds(10));
}

}  // namespace
}  // namespace zorvik
