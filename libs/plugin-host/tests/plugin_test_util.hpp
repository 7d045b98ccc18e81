// Helpers of the plugin host's tests: the test plugin programs, short
// time-outs, and looking at the processes a test started.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zorvik/plugin_host/plugin_process.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::plugin_host::testing {

using namespace std::chrono_literals;

inline std::string env_or_program(const char* env, const char* name) {
    if (const char* p = std::getenv(env); p && *p) return p;
    return test_support::program_path(std::string("plugins/") + name);
}

inline std::string fake_plugin() { return env_or_program("ZORVIK_FAKE_PLUGIN", "zorvik_fake_plugin"); }
// Set by ctest: the program is built beside the tests, not in the plugin folder.
inline std::string host_test_plugin() { return env_or_program("ZORVIK_HOST_TEST_PLUGIN", "zorvik_host_test_plugin"); }

// Time-outs short enough for unit tests.
inline HostOptions quick_options() {
    HostOptions o;
    o.spawn_timeout = 5s;
    o.handshake_timeout = 5s;
    o.stop_grace = 500ms;
    o.request_timeout = [](proto::OpKind) { return std::chrono::milliseconds(10'000); };
    return o;
}

inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(slurp(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The process id written to `path` by a plugin (waits for it).
inline pid_t pid_from(const std::string& path) {
    pid_t pid = 0;
    wait_until([&] {
        pid = static_cast<pid_t>(std::atoi(slurp(path).c_str()));
        return pid > 0;
    });
    return pid;
}

// True once no process has that id (our children are reaped, so a gone
// child leaves nothing behind).
inline bool gone(pid_t pid, std::chrono::milliseconds limit = 3s) {
    return wait_until([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, limit);
}

}  // namespace zorvik::plugin_host::testing
