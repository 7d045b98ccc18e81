// The viewer program as the main program starts it: its standard input a
// pipe that keeps it alive, the window system from the environment.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "zorvik/base/process.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::viewer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string viewer() { return test_support::program_path("zorvik_viewer"); }

std::string fake_renderer() {
    const char* p = std::getenv("ZORVIK_FAKE_RENDERER_EXE");
    return p ? p : "";
}

// Everything a child wrote on a pipe until its end.
std::string drain(base::UniqueFd& fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return out;
    }
}

// The render segments of process `pid` that exist in /dev/shm.
std::vector<std::string> segments_of(pid_t pid) {
    std::vector<std::string> out;
    const std::string in = "zv-ri-" + std::to_string(pid) + "-", res = "zv-ro-" + std::to_string(pid) + "-";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(in) || name.starts_with(res)) out.push_back(name);
    }
    return out;
}

// The viewer ends while a render waits for its answer: the first one, or a
// batch of an animation's frames after the first frame was shown.
TEST(ViewerProcess, EndingDuringARenderLeavesNoSharedMemory) {
    ASSERT_FALSE(fake_renderer().empty());
    test_support::TempFolder dir;
    const std::string file = dir.write("slow.bin", "some bytes");
    const std::string log = dir.sub("log");
    // The main program goes away (the viewer's standard input ends), or the
    // viewer is told to stop.
    for (const char* mode : {"noanswer", "stall"}) {
        for (bool by_signal : {false, true}) {
            SCOPED_TRACE(testing::Message() << mode << (by_signal ? " by signal" : " by the end of the input"));
            fs::remove(log);
            base::SpawnOptions o;
            // "--plugin" is the viewer's: the toolkit must not read it as its own.
            o.argv = {viewer(), file, "--plugin", fake_renderer()};
            o.env_overrides = {
                {"QT_QPA_PLATFORM", "offscreen"}, {"ZORVIK_FAKE_RENDERER", mode}, {"ZORVIK_FAKE_RENDERER_LOG", log}};
            o.stdin_mode = base::Stdio::Pipe;
            o.stderr_mode = base::Stdio::Pipe;
            auto child = base::spawn(o);
            ASSERT_TRUE(child);
            // The renderer has both segments and never answers (a batch,
            // after the first frame).
            const bool batch = std::string(mode) == "stall";
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while ((segments_of(child->pid()).size() < 2 || (batch && !fs::exists(log))) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            ASSERT_EQ(segments_of(child->pid()).size(), 2u);
            ASSERT_EQ(fs::exists(log), batch);
            if (by_signal)
                child->signal(SIGTERM);
            else
                child->stdin_pipe().reset();
            auto status = child->wait(10s);
            ASSERT_TRUE(status);
            if (by_signal)
                EXPECT_EQ(status->signal, SIGTERM) << base::exit_status_text(*status);
            else
                EXPECT_TRUE(status->success()) << base::exit_status_text(*status);
            EXPECT_TRUE(segments_of(child->pid()).empty());
            const std::string err = drain(child->stderr_pipe());
            EXPECT_EQ(err.find("No such plugin"), std::string::npos) << err;
        }
    }
}

// A display number no X server on this machine has taken (neither its
// socket nor its lock file exists).
std::string free_display() {
    for (int n = 97; n < 1000; ++n) {
        std::error_code ec;
        if (!fs::exists(fmt::format("/tmp/.X11-unix/X{}", n), ec) && !fs::exists(fmt::format("/tmp/.X{}-lock", n), ec))
            return fmt::format(":{}", n);
    }
    return ":999";
}

TEST(ViewerProcess, NoDisplayIsAnErrorWithStatusOne) {
    test_support::TempFolder dir;
    const std::string file = dir.write("a.txt", "text\n");
    const std::string absent = free_display();
    for (const char* display : {"", absent.c_str()}) {
        base::SpawnOptions o;
        o.argv = {viewer(), file};
        o.env_overrides = {{"QT_QPA_PLATFORM", "xcb"},
                           {"WAYLAND_DISPLAY", std::nullopt},
                           {"DISPLAY", *display ? std::optional<std::string>(display) : std::nullopt}};
        o.stdin_mode = base::Stdio::Pipe;
        o.stderr_mode = base::Stdio::Pipe;
        auto child = base::spawn(o);
        ASSERT_TRUE(child);
        const std::string err = drain(child->stderr_pipe());
        auto status = child->wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exited && status->code == 1) << base::exit_status_text(*status) << "\n" << err;
        EXPECT_TRUE(err.starts_with("Error: ")) << err;
        EXPECT_NE(err.find("Qt platform plugin"), std::string::npos) << err;
        EXPECT_TRUE(err.ends_with("\n")) << err;
    }
}

}  // namespace
}  // namespace zorvik::viewer
