// Runs the App's tasks in the Qt application: blocking work on the shared
// pool, answers posted back to the GUI thread as queued calls, timers as Qt
// timers, window operations and file choosers handed to the view. Streams
// are paced: a worker waits while 64 of its messages are still undelivered.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "zorvik/runtime/task.hpp"
#include "zorvik/base/thread_pool.hpp"

namespace zorvik::runtime {

// Every message, whatever its origin, enters through send(), waits in queue_ and reaches deliver_
// in drain(), whose returned task goes straight to submit() and may queue further messages. Work
// on the pool and on source threads touches neither queue_ nor the maps; it posts a queued call to
// context_, which then calls send(). Those calls can outlive the runtime, so they carry a copy of
// alive_ and check it before using the object. The unlocked members rely on sends, submits and
// subscription changes staying on the thread context_ lives in.
template <class M>
class QtRuntime {
public:
    using Deliver = std::function<Task<M>(M)>;
    using WindowHandler = std::function<void(const WindowOp&)>;
    using ClipboardReader = std::function<std::optional<std::string>()>;
    // Shows a file chooser and returns at once; `done` gets the answer
    // later, on the GUI thread (nothing when the user cancelled).
    using FileChooser =
        std::function<void(const std::string& title, std::function<void(std::optional<std::string>)> done)>;

    static constexpr std::size_t kStreamWindow = 64;

    QtRuntime(QObject* context, Deliver deliver, WindowHandler window, ClipboardReader clipboard,
              std::function<void()> after_updates, base::ThreadPool& pool = base::ThreadPool::shared())
        : context_(context),
          deliver_(std::move(deliver)),
          window_(std::move(window)),
          clipboard_(std::move(clipboard)),
          after_updates_(std::move(after_updates)),
          pool_(pool),
          alive_(std::make_shared<std::atomic<bool>>(true)) {}

    QtRuntime(const QtRuntime&) = delete;
    QtRuntime& operator=(const QtRuntime&) = delete;

    ~QtRuntime() {
        // Clearing the flag wakes nobody by itself: a worker blocked on a full window rechecks it
        // only when notified, which the close() calls below do.
        alive_->store(false);
        for (auto& [key, s] : subscriptions_) stop(s);
        for (auto& st : streams_) st->close();
    }

    // The window's file chooser; without one every chooser is cancelled.
    void set_file_chooser(FileChooser chooser) { chooser_ = std::move(chooser); }

    // A message from the view (a widget signal) or from outside.
    void send(M message) {
        // Only queues, so deliver_ never runs inside the caller's stack, for instance in the
        // middle of a widget's signal.
        queue_.push_back(std::move(message));
        schedule_drain();
    }

    void submit(Task<M> task) {
        for (auto& item : task.take()) {
            // Overload resolution picks the submit_item for the item's type, so a new alternative
            // in Task::Item needs an overload here to compile.
            std::visit([&](auto& it) { submit_item(it); }, item);
        }
    }

    // Starts sources whose key is new and stops those no longer listed.
    void set_subscriptions(std::vector<Subscription<M>> list) {
        // If the list names a key twice, the first entry wins. Stops happen before starts.
        apply_subscriptions<M>(
            subscriptions_, std::move(list),
            [this](const std::string& key, Subscription<M> sub) { start(key, std::move(sub)); },
            [](Running& r) { stop(r); });
    }

    std::vector<std::string> subscription_keys() const {
        std::vector<std::string> keys;
        for (auto& [k, v] : subscriptions_) keys.push_back(k);
        return keys;
    }

private:
    using TaskT = Task<M>;

    // In-flight accounting of one stream.
    struct StreamState {
        // Guards in_flight and closed, which the worker and the GUI thread both change.
        std::mutex mutex;
        std::condition_variable cv;
        std::size_t in_flight = 0;
        bool closed = false;
        void close() {
            std::lock_guard l(mutex);
            closed = true;
            cv.notify_all();
        }
    };

    // A timer subscription fills only timer; a source fills only stop_flag and state.
    struct Running {
        std::unique_ptr<QTimer> timer;
        std::shared_ptr<std::atomic<bool>> stop_flag;
        std::shared_ptr<StreamState> state;
    };

    void submit_item(typename TaskT::Now& it) { send(std::move(it.message)); }

    void submit_item(typename TaskT::After& it) {
        auto alive = alive_;
        // Qt drops the shot if context_ is destroyed first; the flag covers the opposite case,
        // where the runtime goes and context_ stays.
        QTimer::singleShot(it.delay, context_, [this, alive, m = std::move(it.message)]() mutable {
            if (*alive) send(std::move(m));
        });
    }

    void submit_item(typename TaskT::Run& it) {
        auto alive = alive_;
        QPointer<QObject> ctx(context_);
        pool_.spawn([this, alive, ctx, work = std::move(it.work)]() mutable {
            // The work runs here on the pool thread, and the message is held by pointer so that
            // the queued functor can be copied without copying M.
            auto message = std::make_shared<M>(run_guarded<M>(work));
            if (!*alive || !ctx) return;
            QMetaObject::invokeMethod(
                ctx, [this, alive, message]() mutable {
                    if (*alive) send(std::move(*message));
                },
                Qt::QueuedConnection);
        });
    }

    void submit_item(typename TaskT::Stream& it) {
        auto state = std::make_shared<StreamState>();
        // Kept so the destructor can wake a worker waiting for room; drain() drops it once it is
        // closed and empty.
        streams_.push_back(state);
        auto alive = alive_;
        QPointer<QObject> ctx(context_);
        pool_.spawn([this, alive, ctx, state, work = std::move(it.work)]() mutable {
            auto sink = [&](M m) { return post_from_worker(alive, ctx, state, std::move(m)); };
            run_guarded_stream<M>([&] { work(sink); }, sink);
            // Marks the end of the work. Messages already posted still arrive, since the queued
            // calls look only at alive_.
            state->close();
        });
    }

    void submit_item(typename TaskT::ReadClipboard& it) {
        send(it.answer(clipboard_ ? clipboard_() : std::nullopt));
    }

    void submit_item(typename TaskT::ChooseFile& it) {
        if (!chooser_) {
            send(it.answer(std::nullopt));
            return;
        }
        auto alive = alive_;
        chooser_(it.title, [this, alive, answer = std::move(it.answer)](std::optional<std::string> path) {
            if (*alive) send(answer(std::move(path)));
        });
    }

    void submit_item(WindowOp& op) {
        if (window_) window_(op);
    }

    // Called on a worker thread: waits for room in the stream's window.
    bool post_from_worker(const std::shared_ptr<std::atomic<bool>>& alive, const QPointer<QObject>& ctx,
                          const std::shared_ptr<StreamState>& state, M m) {
        // Runs on a worker: touches nothing of the runtime itself, which may
        // be gone; the queued call checks `alive` on the GUI thread first.
        {
            std::unique_lock l(state->mutex);
            // With 64 messages in flight the 65th waits here until a queued call brings the count
            // down to 63, or until the stream closes.
            state->cv.wait(l, [&] { return state->closed || !*alive || state->in_flight < kStreamWindow; });
            if (state->closed || !*alive) return false;
            ++state->in_flight;
        }
        auto message = std::make_shared<M>(std::move(m));
        if (!ctx) return false;
        QMetaObject::invokeMethod(
            ctx, [this, alive, state, message]() mutable {
                {
                    // The slot is given back before the message is passed on, and even when the
                    // runtime is gone. The inner scope releases the lock before send().
                    std::lock_guard l(state->mutex);
                    --state->in_flight;
                    state->cv.notify_all();
                }
                if (*alive) send(std::move(*message));
            },
            Qt::QueuedConnection);
        return true;
    }

    void schedule_drain() {
        // Several sends before the event loop turns share one drain: three messages give one
        // queued call, three deliveries and one after_updates_.
        if (drain_scheduled_) return;
        drain_scheduled_ = true;
        auto alive = alive_;
        QMetaObject::invokeMethod(
            context_, [this, alive] {
                if (*alive) drain();
            },
            Qt::QueuedConnection);
    }

    void drain() {
        // Reset before delivering, so a send made during the loop schedules another drain. The
        // loop usually takes that message itself, and the later drain then finds the queue empty.
        drain_scheduled_ = false;
        while (!queue_.empty()) {
            // Taken off the queue before deliver_ runs, because that call may append to the queue.
            M m = std::move(queue_.front());
            queue_.pop_front();
            submit(deliver_(std::move(m)));
        }
        // A closed stream stays until its last posted message has been counted down.
        std::erase_if(streams_, [](const std::shared_ptr<StreamState>& s) {
            std::lock_guard l(s->mutex);
            return s->closed && s->in_flight == 0;
        });
        // Runs once per drain, after the queue is empty, rather than once per message.
        if (after_updates_) after_updates_();
    }

    void start(const std::string& key, Subscription<M> sub) {
        Running r;
        // An interval takes precedence over a source when both are set.
        if (sub.interval) {
            r.timer = std::make_unique<QTimer>();
            r.timer->setInterval(*sub.interval);
            // Needs no alive_ check: the timer belongs to subscriptions_ and is destroyed with the
            // runtime.
            QObject::connect(r.timer.get(), &QTimer::timeout, context_,
                             [this, make = sub.message] { send(make()); });
            r.timer->start();
        } else if (sub.source) {
            r.stop_flag = std::make_shared<std::atomic<bool>>(false);
            r.state = std::make_shared<StreamState>();
            auto alive = alive_;
            QPointer<QObject> ctx(context_);
            // Detached, so stopping a source never makes the GUI thread wait for it. The thread
            // owns shared copies of its flag and state, and a later start under the same key
            // creates fresh ones, leaving the old thread stopped.
            std::thread([this, alive, ctx, state = r.state, stop = r.stop_flag, source = std::move(sub.source)] {
                auto sink = [&](M m) { return !*stop && post_from_worker(alive, ctx, state, std::move(m)); };
                run_guarded_stream<M>([&] { source(sink, [&] { return stop->load() || !*alive; }); }, sink);
            }).detach();
        }
        // Recorded even with neither interval nor source, so the key counts as running and is not
        // started again.
        subscriptions_.emplace(key, std::move(r));
    }

    static void stop(Running& r) {
        if (r.timer) r.timer->stop();
        if (r.stop_flag) r.stop_flag->store(true);
        // Wakes a source blocked on a full window; its sink then returns false.
        if (r.state) r.state->close();
    }

    QObject* context_;
    Deliver deliver_;
    WindowHandler window_;
    ClipboardReader clipboard_;
    FileChooser chooser_;
    std::function<void()> after_updates_;
    base::ThreadPool& pool_;
    // Shared with pending callbacks so that it can still be read after the runtime is destroyed.
    std::shared_ptr<std::atomic<bool>> alive_;
    std::deque<M> queue_;
    bool drain_scheduled_ = false;
    std::vector<std::shared_ptr<StreamState>> streams_;
    std::map<std::string, Running> subscriptions_;
};

}  // namespace zorvik::runtime
