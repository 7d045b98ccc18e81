// Tasks and the deterministic test runtime, with a small state machine of
// its own standing in for the App.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.hpp"
#include "env/default_env.hpp"
#include "zorvik/runtime/task.hpp"
#include "zorvik/runtime/test_runtime.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::app;
using zorvik::env::default_app_env;
using zorvik::runtime::TestRuntime;
using namespace std::chrono_literals;

namespace {

// Each test sends a message or a task into a TestRuntime, whose handler passes messages to an
// update function and takes back the next task. Queued work runs on run_pending and timers fire on
// advance, so the order of those calls decides the order of the messages a test compares.
// Subscription sources run on real threads and are waited for in real time. The last test puts the
// real App behind the same runtime, with a real folder on disk.
struct Msg {
    std::string what;
    int n = 0;
};
using T = Task<Msg>;

// Every message is recorded before it is acted on, so seen is the order of delivery. Messages with
// no branch, such as "worked" or "item", end in T::none() and lead to nothing further.
struct Machine {
    std::vector<std::string> seen;
    T update(Msg m) {
        seen.push_back(m.what + ":" + std::to_string(m.n));
        if (m.what == "start") {
            // The four parts come due at different moments: "immediate" within send, "worked" at
            // run_pending, "tick" after 100 ms of fake time. The focus request sends no message;
            // it is noted in window_ops.
            return T::batch({T::run([] { return Msg{"worked", 1}; }), T::after(100ms, Msg{"tick", 1}),
                             T::now(Msg{"immediate", 0}), T::focus_input("path-bar")});
        }
        // Tick 1 arms 2 and tick 2 arms 3; at 3 the test fails, the update falls through to none
        // and no timer is left.
        if (m.what == "tick" && m.n < 3) return T::after(100ms, Msg{"tick", m.n + 1});
        if (m.what == "stream")
            return T::stream([](const std::function<bool(Msg)>& sink) {
                for (int i = 0; i < 3; ++i) sink(Msg{"item", i});
            });
        if (m.what == "paste") return T::read_clipboard([](std::optional<std::string> s) { return Msg{s.value_or("none"), 0}; });
        return T::none();
    }
};

}  // namespace

TEST(TestRuntime, ImmediateMessagesComeAfterTheUpdateAndWorkWaits) {
    Machine app;
    // The handler holds app by reference, so app is declared first and outlives the runtime.
    TestRuntime<Msg> rt([&](Msg m) { return app.update(std::move(m)); });
    rt.send({"start", 0});
    EXPECT_EQ(app.seen, (std::vector<std::string>{"start:0", "immediate:0"}));
    ASSERT_EQ(rt.window_ops.size(), 1u);
    EXPECT_EQ(rt.window_ops[0], (WindowOp{WindowOpKind::FocusInput, "path-bar"}));
    // Only the run task counts as pending work; the 100 ms timer is also outstanding but is
    // counted by pending_timers.
    EXPECT_EQ(rt.pending_work(), 1u);
    EXPECT_EQ(rt.run_pending(), 1u);
    EXPECT_EQ(app.seen.back(), "worked:1");
}

TEST(TestRuntime, TimersFireInOrderOnTheFakeClock) {
    Machine app;
    TestRuntime<Msg> rt([&](Msg m) { return app.update(std::move(m)); });
    rt.send({"start", 0});
    // Leaves only ticks to compare. "worked" stays queued, since advance does not run pending
    // work.
    app.seen.clear();
    rt.advance(99ms);
    EXPECT_TRUE(app.seen.empty());
    // The clock goes from 99 to 349 ms in one call. Each new timer must count from the moment the
    // last one fired: counted from 349, only tick:1 would be seen.
    rt.advance(250ms);  // 100, 200 and 300 ms: the chain re-arms itself
    EXPECT_EQ(app.seen, (std::vector<std::string>{"tick:1", "tick:2", "tick:3"}));
    EXPECT_EQ(rt.pending_timers(), 0u);
}

TEST(TestRuntime, StreamsAndClipboard) {
    Machine app;
    TestRuntime<Msg> rt([&](Msg m) { return app.update(std::move(m)); });
    rt.send({"stream", 0});
    rt.run_pending();
    EXPECT_EQ(app.seen, (std::vector<std::string>{"stream:0", "item:0", "item:1", "item:2"}));
    rt.clipboard = "/tmp/a";
    // The clipboard is answered within send, with no run_pending, unlike the stream above.
    rt.send({"paste", 0});
    EXPECT_EQ(app.seen.back(), "/tmp/a:0");
}

TEST(Task, MapTurnsEveryAnswerIntoAnotherMessage) {
    T t = T::batch({T::run([] { return Msg{"a", 1}; }), T::after(5ms, Msg{"b", 2}), T::exit()});
    // The function is applied to each answer when it arrives, so {"a", 1} becomes "a1". The exit
    // task has no answer to convert and must come through the mapping intact.
    auto mapped = std::move(t).map<std::string>([](Msg m) { return m.what + std::to_string(m.n); });
    std::vector<std::string> seen;
    TestRuntime<std::string> rt([&](std::string s) {
        seen.push_back(s);
        return Task<std::string>::none();
    });
    rt.submit(std::move(mapped));
    rt.run_pending();
    rt.advance(5ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b2"}));
    ASSERT_EQ(rt.window_ops.size(), 1u);
    EXPECT_EQ(rt.window_ops[0].kind, WindowOpKind::Exit);
}

TEST(TestRuntime, SubscriptionsStartAndStopByKey) {
    Machine app;
    TestRuntime<Msg> rt([&](Msg m) { return app.update(std::move(m)); });
    // Atomic because the source's thread changes it while the test reads it.
    std::atomic<int> running{0};
    auto source = [&](const std::function<bool(Msg)>& sink, const std::function<bool()>& stopped) {
        // Counted before the message is sent, so once "watched" has arrived the count is surely 1.
        ++running;
        sink(Msg{"watched", 1});
        while (!stopped()) std::this_thread::sleep_for(1ms);
        --running;
    };
    // An entry has a key and then either an interval with a message maker, or a source function;
    // the unused half is empty.
    rt.set_subscriptions({{"timer", 100ms, [] { return Msg{"beat", 0}; }, nullptr}, {"watch", std::nullopt, nullptr, source}});
    EXPECT_EQ(rt.subscription_keys(), (std::vector<std::string>{"timer", "watch"}));
    ASSERT_TRUE(rt.wait_for_source_message(5s));
    EXPECT_EQ(running.load(), 1);

    rt.advance(250ms);
    // Beats fall at 100 and 200 ms, leaving 50 ms towards the next one.
    EXPECT_EQ(app.seen, (std::vector<std::string>{"watched:1", "beat:0", "beat:0"}));

    // Listing the same keys again keeps the sources running as they are.
    rt.set_subscriptions({{"timer", 100ms, [] { return Msg{"beat", 0}; }, nullptr}, {"watch", std::nullopt, nullptr, source}});
    EXPECT_EQ(running.load(), 1);
    // This reaches 300 ms, the third beat. A timer restarted at 250 would not fire until 350, and
    // the size would stay 3.
    rt.advance(50ms);
    EXPECT_EQ(app.seen.size(), 4u);  // the timer kept its phase

    // A key no longer listed stops its source (the thread has ended) and its timer.
    rt.set_subscriptions({});
    // Read with no wait, so set_subscriptions must return only after the thread has ended. running
    // is also destroyed before rt, so the thread must not outlive this call.
    EXPECT_EQ(running.load(), 0);
    rt.advance(1s);
    EXPECT_EQ(app.seen.size(), 4u);
}

TEST(TestRuntime, TheAppsFolderWatcherReloadsThePanel) {
    zorvik::i18n::install_catalogues("en");
    zorvik::test_support::TempFolder tmp;
    const std::string left = tmp.sub("left");
    std::filesystem::create_directories(left);
    std::filesystem::create_directories(tmp.sub("right"));
    zorvik::config::Config c;
    c.left_tabs = {left};
    c.right_tabs = {tmp.sub("right")};
    // The loop below advances the fake clock by this same second on each round.
    c.watch_debounce_secs = 1;
    auto [app, task] = App::start(std::move(c), std::nullopt, default_app_env());
    TestRuntime<Message> rt([&](Message m) { return app->step(std::move(m)); });
    rt.submit(std::move(task));
    rt.run_pending();
    rt.set_subscriptions(app->subscriptions());
    const auto keys = rt.subscription_keys();
    EXPECT_TRUE(std::ranges::any_of(keys, [&](const std::string& k) { return k == "folder-watch/0/0/" + left; }));

    // A file made behind the panel's back: the watcher's message reloads it.
    // (The watcher starts on its own thread, so the file is written again
    // until the watcher has seen it.)
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& e : app->panels[kLeft].active_tab().visible_entries()) out.emplace_back(e.name);
        return out;
    };
    // Exactly one, so a reload that listed the file twice would not pass.
    const auto listed = [&] { return std::ranges::count(names(), std::string("new.txt")) == 1; };
    int got = 0;
    for (int i = 0; i < 100 && !listed(); ++i) {
        // The temporary stream closes at the end of the statement, so the write is complete before
        // the wait starts.
        std::ofstream(left + "/new.txt") << i;
        if (rt.wait_for_source_message(100ms)) {
            ++got;
            rt.run_pending();
        }
        // Done even when no message came in this round, so a reload held back by the debounce can
        // still fall due; the run_pending after it does the work that this starts.
        rt.advance(1s);
        rt.run_pending();
    }
    EXPECT_TRUE(listed()) << got << " messages; keys: " << testing::PrintToString(keys);
    rt.set_subscriptions({});
}
