/*
 * Checks how the application's folders follow from HOME and the XDG variables. A test describes
 * the environment in an Env, a Scoped object applies it, and app_dirs is then called and compared,
 * so the Scoped object must be created first and outlive the call. An absolute XDG value replaces
 * the folder under HOME, and "zorvik" is appended either way. The environment belongs to the whole
 * process, so these tests cannot run side by side in threads.
 */
#include <gtest/gtest.h>

#include <optional>

#include "dirs/app_dirs.hpp"
#include "zorvik/test_support/test_support.hpp"

using zorvik::dirs::app_dirs;
using zorvik::test_support::ScopedEnv;

namespace {

// Every variable app_dirs reads, set or cleared for one case.
struct Env {
    // The cases fill these by position, so the order matters. A variable left out is nullopt and
    // is cleared, which keeps the settings of the machine running the tests out of the result.
    std::optional<std::string> home, cache, config, data, runtime, state;
};

struct Scoped {
    explicit Scoped(const Env& e)
        : home("HOME", e.home),
          cache("XDG_CACHE_HOME", e.cache),
          config("XDG_CONFIG_HOME", e.config),
          data("XDG_DATA_HOME", e.data),
          runtime("XDG_RUNTIME_DIR", e.runtime),
          state("XDG_STATE_HOME", e.state) {}
    ScopedEnv home, cache, config, data, runtime, state;
};

}  // namespace

TEST(AppDirs, FromHomeAndXdgVariables) {
    struct Case {
        Env env;
        std::string config, data, cache, state;
        std::optional<std::string> runtime;
    };
    // The trailing slash of "/data/" is not doubled: the result is "/data/zorvik". The runtime
    // folder has no substitute under HOME, so it is nullopt when its variable is missing or
    // relative.
    const Case cases[] = {
        {{"/home/ann"}, "/home/ann/.config/zorvik", "/home/ann/.local/share/zorvik", "/home/ann/.cache/zorvik",
         "/home/ann/.local/state/zorvik", std::nullopt},
        {{"/home/ann", "/c", "/tmp/cfg", "/data/", "/run/user/1000", "/s"}, "/tmp/cfg/zorvik", "/data/zorvik",
         "/c/zorvik", "/s/zorvik", "/run/user/1000/zorvik"},
        // Relative and empty values are ignored.
        {{"/home/ann", "", "cfg", "", "run", ""}, "/home/ann/.config/zorvik", "/home/ann/.local/share/zorvik",
         "/home/ann/.cache/zorvik", "/home/ann/.local/state/zorvik", std::nullopt},
        // A relative HOME is used unchanged.
        {{"work"}, "work/.config/zorvik", "work/.local/share/zorvik", "work/.cache/zorvik",
         "work/.local/state/zorvik", std::nullopt},
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so the next case starts without these values.
        Scoped scoped(c.env);
        auto d = app_dirs();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->config_dir, c.config);
        EXPECT_EQ(d->data_dir, c.data);
        EXPECT_EQ(d->cache_dir, c.cache);
        EXPECT_EQ(d->state_dir, c.state);
        EXPECT_EQ(d->runtime_dir, c.runtime);
    }
}

TEST(AppDirs, ConfigAndPluginPaths) {
    Scoped scoped({"/home/ann"});
    EXPECT_EQ(zorvik::dirs::config_path(), "/home/ann/.config/zorvik/config.toml");
    EXPECT_EQ(zorvik::dirs::plugins_dir(), "/home/ann/.config/zorvik/plugins");
}

// The child answers by exit code: 0 for an absolute path with the expected ending, 1 when no home
// is known, 2 for a wrong path. Code 1 is accepted because it depends on the user running the
// test.
TEST(AppDirs, EmptyHomeFallsBackToThePasswordDatabase) {
    // Run in a child so that the lookup sees our real user entry.
    auto r = zorvik::test_support::run_in_child([] {
        Scoped scoped({""});
        auto d = app_dirs();
        if (!d) return 1;  // this user has no home entry at all
        return d->config_dir.ends_with("/.config/zorvik") && d->config_dir.front() == '/' ? 0 : 2;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_NE(r.code, 2) << r.err;
}

TEST(AppDirs, ChangesAreSeenAtOnce) {
    Scoped scoped({"/home/a"});
    EXPECT_EQ(app_dirs()->data_dir, "/home/a/.local/share/zorvik");
    // Set over the first value while that is still in force. The second call must give the new
    // path, so the folders cannot be computed once and kept.
    ScopedEnv other("HOME", "/home/b");
    EXPECT_EQ(app_dirs()->data_dir, "/home/b/.local/share/zorvik");
}
