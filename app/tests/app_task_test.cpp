// Tasks and the deterministic test runtime, with a small state machine of
// its own standing in for the App.
#include <gtest/gtest.h>

#include "app/task.hpp"
#include "app/test_runtime.hpp"

using namespace zorvik::app;
using namespace std::chrono_literals;

namespace {

struct Msg {
    std::string what;
    int n = 0;
};
using T = Task<Msg>;

struct Machine {
    std::vector<std::string> seen;
    T update(Msg m) {
        seen.push_back(m.what + ":" + std::to_string(m.n));
        if (m.what == "start") {
            return T::batch({T::run([] { return Msg{"worked", 1}; }), T::after(100ms, Msg{"tick", 1}),
                             T::now(Msg{"immediate", 0}), T::focus_input("path-bar")});
        }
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
    TestRuntime<Msg> rt([&](Msg m) { return app.update(std::move(m)); });
    rt.send({"start", 0});
    EXPECT_EQ(app.seen, (std::vector<std::string>{"start:0", "immediate:0"}));
    ASSERT_EQ(rt.window_ops.size(), 1u);
    EXPECT_EQ(rt.window_ops[0], (WindowOp{WindowOpKind::FocusInput, "path-bar"}));
    EXPECT_EQ(rt.pending_work(), 1u);
    EXPECT_EQ(rt.run_pending(), 1u);
    EXPECT_EQ(app.seen.back(), "worked:1");
}

TEST(TestRuntime, TimersFireInOrderOnTheFakeClock) {
    Machine app;
    TestRuntime<Msg> rt([&](Msg m) { return app.update(std::move(m)); });
    rt.send({"start", 0});
    app.seen.clear();
    rt.advance(99ms);
    EXPECT_TRUE(app.seen.empty());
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
    rt.send({"paste", 0});
    EXPECT_EQ(app.seen.back(), "/tmp/a:0");
}

TEST(Task, MapTurnsEveryAnswerIntoAnotherMessage) {
    T t = T::batch({T::run([] { return Msg{"a", 1}; }), T::after(5ms, Msg{"b", 2}), T::exit()});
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
