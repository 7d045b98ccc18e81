// The Qt runtime: answers come back on the GUI thread after the update that
// asked for them, timers and subscriptions run, and a stream's worker waits
// while the window is behind.
#include <QtTest/QtTest>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "zorvik/runtime_qt/qt_runtime.hpp"

using namespace zorvik;
using namespace std::chrono_literals;

namespace {
// Drives QtRuntime with a small message type and checks what reaches the update function, on which
// thread and in what order. Each slot builds its own runtime around a lambda that records messages
// and may answer with further tasks, then lets QTRY macros run the event loop until the expected
// results are in. The text tells messages apart, and the number carries a stream item's position.
struct Msg {
    std::string what;
    int n = 0;
};
using T = runtime::Task<Msg>;
}  // namespace

// Work that throws answers "failed: <text>".
template <>
struct zorvik::runtime::TaskFailure<Msg> {
    static constexpr bool defined = true;
    // Turns the exception's text into an ordinary message, so "boom" reaches the update function
    // as "failed: boom".
    static Msg make(std::string what) { return Msg{"failed: " + what}; }
};

// In each slot the context object and the captured locals are declared before the runtime, so they
// are destroyed after it and its callbacks never refer to dead variables.
class RuntimeTest : public QObject {
    Q_OBJECT
private slots:
    void work_that_throws_answers_with_its_failure() {
        QObject ctx;
        std::vector<std::string> seen;
        runtime::QtRuntime<Msg> rt(
            &ctx,
            [&](Msg m) {
                seen.push_back(m.what);
                if (m.what == "go")
                    return T::batch({T::run([]() -> Msg { throw std::runtime_error("boom"); }),
                                     T::stream([](const std::function<bool(Msg)>& sink) {
                                         // An item sent before the throw still counts: the stream
                                         // yields "first" as well as its failure, which with "go"
                                         // and the other task's failure makes four messages.
                                         sink(Msg{"first"});
                                         throw std::runtime_error("midway");
                                     })});
                return T::none();
            },
            nullptr, nullptr, [] {});
        rt.send({"go"});
        QTRY_COMPARE(seen.size(), size_t(4));
        // The two tasks run independently, so the order of their answers is not fixed. Sorting
        // from index 1 leaves "go" in front and puts the rest in alphabetical order.
        std::sort(seen.begin() + 1, seen.end());
        QCOMPARE(seen[1], std::string("failed: boom"));
        QCOMPARE(seen[2], std::string("failed: midway"));
        QCOMPARE(seen[3], std::string("first"));
    }

    void work_answers_on_the_gui_thread() {
        QObject ctx;
        std::vector<std::string> seen;
        std::thread::id gui = std::this_thread::get_id();
        bool on_gui = true;
        int refreshes = 0;
        runtime::QtRuntime<Msg> rt(
            &ctx,
            [&](Msg m) {
                // Once a message arrives on another thread the flag stays false, so one check at
                // the end covers them all.
                on_gui = on_gui && std::this_thread::get_id() == gui;
                seen.push_back(m.what);
                if (m.what == "go")
                    return T::batch({T::run([] {
                                         // The 10 ms sleep places this answer after the immediate
                                         // message and before the 30 ms timer, which gives the
                                         // order checked below.
                                         std::this_thread::sleep_for(10ms);
                                         return Msg{"done"};
                                     }),
                                     T::now(Msg{"now"}), T::after(30ms, Msg{"later"})});
                return T::none();
            },
            nullptr, nullptr, [&] { ++refreshes; });
        rt.send({"go"});
        QTRY_COMPARE(seen.size(), size_t(4));
        QCOMPARE(seen[0], std::string("go"));
        QCOMPARE(seen[1], std::string("now"));
        QCOMPARE(seen[2], std::string("done"));
        QCOMPARE(seen[3], std::string("later"));
        QVERIFY(on_gui);
        // Only a lower bound, since several messages may share one refresh.
        QVERIFY(refreshes >= 1);
    }

    void a_stream_is_paced_by_the_window() {
        QObject ctx;
        // Atomic because the worker counts up while the test thread reads.
        std::atomic<int> sent = 0;
        std::vector<int> got;
        runtime::QtRuntime<Msg> rt(
            &ctx,
            [&](Msg m) {
                if (m.what == "item") got.push_back(m.n);
                return T::none();
            },
            nullptr, nullptr, nullptr);
        rt.submit(T::stream([&](const std::function<bool(Msg)>& sink) {
            for (int i = 0; i < 200; ++i) {
                // A false from the sink ends the work. Only accepted items are counted, so the
                // counter stops when the sink blocks.
                if (!sink(Msg{"item", i})) return;
                ++sent;
            }
        }));
        // Without the event loop running nothing is delivered: the worker
        // stops after one window full and stays there.
        const int window = int(runtime::QtRuntime<Msg>::kStreamWindow);
        // Sleeps instead of using a QTRY macro, which would run the event loop and deliver items.
        // It waits at most 400 × 5 ms, two seconds, for the window to fill.
        for (int i = 0; i < 400 && sent.load() < window; ++i) std::this_thread::sleep_for(5ms);
        // Gives a worker that failed to stop the time to overrun the window before the exact
        // comparison.
        std::this_thread::sleep_for(50ms);
        QCOMPARE(sent.load(), window);
        // This runs the event loop, so items are delivered and the worker can go on to the end.
        // The loop below checks that none was lost, repeated or reordered.
        QTRY_COMPARE(got.size(), size_t(200));
        for (int i = 0; i < 200; ++i) QCOMPARE(got[static_cast<size_t>(i)], i);
    }

    void subscriptions_start_and_stop_by_key() {
        QObject ctx;
        int ticks = 0;
        runtime::QtRuntime<Msg> rt(
            &ctx,
            [&](Msg m) {
                if (m.what == "tick") ++ticks;
                return T::none();
            },
            nullptr, nullptr, nullptr);
        runtime::Subscription<Msg> timer{"idle", 10ms, [] { return Msg{"tick"}; }, nullptr};
        rt.set_subscriptions({timer});
        QTRY_VERIFY(ticks >= 2);
        rt.set_subscriptions({timer});  // same key: kept, not restarted
        QCOMPARE(rt.subscription_keys(), std::vector<std::string>{"idle"});
        rt.set_subscriptions({});
        const int stopped_at = ticks;
        QTest::qWait(50);
        // Allows for one tick that was already on its way when the subscription was dropped.
        QVERIFY(ticks <= stopped_at + 1);
    }

    void window_operations_go_to_the_view() {
        QObject ctx;
        std::vector<runtime::WindowOp> ops;
        runtime::QtRuntime<Msg> rt(
            &ctx, [](Msg) { return T::none(); }, [&](const runtime::WindowOp& op) { ops.push_back(op); },
            [] { return std::optional<std::string>("clip"); }, nullptr);
        rt.submit(T::batch({T::write_clipboard("x"), T::exit()}));
        // Checked without running the event loop, so submit has to hand window operations to the
        // view before it returns, and in the batch's order.
        QCOMPARE(ops.size(), size_t(2));
        QCOMPARE(ops[1].kind, runtime::WindowOpKind::Exit);
    }
};

QTEST_MAIN(RuntimeTest)
#include "ui_runtime_test.moc"
