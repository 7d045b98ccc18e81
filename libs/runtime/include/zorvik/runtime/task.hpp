// Tasks: the work App::update asks for, as data where it can be. A Task is a
// batch of items; a Runtime carries them out and feeds the answers back to
// the state as messages, one at a time, on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zorvik::runtime {

// Things only the window can do; the runtime hands them to the view.
enum class WindowOpKind : std::uint8_t {
    FocusInput,      // give the keyboard focus to the text input `id`
    WriteClipboard,  // put `text` on the clipboard
    RaiseWindow,     // leave the minimized state, come to the front, take the focus
    Exit,            // end the application
};

struct WindowOp {
    WindowOpKind kind;
    std::string text;  // the input id or the clipboard text
    friend bool operator==(const WindowOp&, const WindowOp&) = default;
};

template <class M>
class Task {
public:
    // Blocking work on the pool; its result is one message.
    struct Run {
        std::function<M()> work;
    };
    // Blocking work that sends several messages; `sink` blocks while the
    // window is behind and returns false once nobody listens any more.
    struct Stream {
        std::function<void(const std::function<bool(M)>& sink)> work;
    };
    // A message after a delay.
    struct After {
        std::chrono::milliseconds delay;
        M message;
    };
    // A message handled right after the current update.
    struct Now {
        M message;
    };
    // The clipboard's text (nothing when it holds none) turned into a message.
    struct ReadClipboard {
        std::function<M(std::optional<std::string>)> answer;
    };
    // The desktop's chooser of one file to open, titled `title`, whose
    // answer (nothing when the user cancels) becomes a message. The window
    // shows it without waiting in a loop of its own.
    struct ChooseFile {
        std::string title;
        std::function<M(std::optional<std::string>)> answer;
    };
    using Item = std::variant<Run, Stream, After, Now, ReadClipboard, ChooseFile, WindowOp>;

    Task() = default;
    static Task none() { return {}; }
    static Task run(std::function<M()> work) { return Task(Item{Run{std::move(work)}}); }
    static Task stream(std::function<void(const std::function<bool(M)>&)> work) {
        return Task(Item{Stream{std::move(work)}});
    }
    static Task after(std::chrono::milliseconds delay, M message) {
        return Task(Item{After{delay, std::move(message)}});
    }
    static Task now(M message) { return Task(Item{Now{std::move(message)}}); }
    static Task read_clipboard(std::function<M(std::optional<std::string>)> answer) {
        return Task(Item{ReadClipboard{std::move(answer)}});
    }
    static Task choose_file(std::string title, std::function<M(std::optional<std::string>)> answer) {
        return Task(Item{ChooseFile{std::move(title), std::move(answer)}});
    }
    static Task window(WindowOp op) { return Task(Item{std::move(op)}); }
    static Task focus_input(std::string id) { return window({WindowOpKind::FocusInput, std::move(id)}); }
    static Task write_clipboard(std::string text) { return window({WindowOpKind::WriteClipboard, std::move(text)}); }
    static Task exit() { return window({WindowOpKind::Exit, {}}); }

    static Task batch(std::vector<Task> tasks) {
        Task out;
        for (auto& t : tasks) out.add(std::move(t));
        return out;
    }

    Task& add(Task other) {
        for (auto& i : other.items_) items_.push_back(std::move(i));
        return *this;
    }

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    const std::vector<Item>& items() const { return items_; }
    std::vector<Item> take() { return std::exchange(items_, {}); }

    // Turns the messages of every item into another message type.
    template <class N, class F>
    Task<N> map(F f) && {
        Task<N> out;
        for (auto& item : items_) {
            std::visit(
                [&](auto& it) {
                    using T = std::decay_t<decltype(it)>;
                    if constexpr (std::is_same_v<T, Run>) {
                        out.add(Task<N>::run([w = std::move(it.work), f]() { return f(w()); }));
                    } else if constexpr (std::is_same_v<T, Stream>) {
                        out.add(Task<N>::stream([w = std::move(it.work), f](const std::function<bool(N)>& sink) {
                            w([&](M m) { return sink(f(std::move(m))); });
                        }));
                    } else if constexpr (std::is_same_v<T, After>) {
                        out.add(Task<N>::after(it.delay, f(std::move(it.message))));
                    } else if constexpr (std::is_same_v<T, Now>) {
                        out.add(Task<N>::now(f(std::move(it.message))));
                    } else if constexpr (std::is_same_v<T, ReadClipboard>) {
                        out.add(Task<N>::read_clipboard(
                            [a = std::move(it.answer), f](std::optional<std::string> s) { return f(a(std::move(s))); }));
                    } else if constexpr (std::is_same_v<T, ChooseFile>) {
                        out.add(Task<N>::choose_file(
                            it.title,
                            [a = std::move(it.answer), f](std::optional<std::string> s) { return f(a(std::move(s))); }));
                    } else {
                        out.add(Task<N>::window(it));
                    }
                },
                item);
        }
        return out;
    }

private:
    explicit Task(Item item) { items_.push_back(std::move(item)); }
    std::vector<Item> items_;
};

// The runtimes are the boundary for exceptions: a message type that
// specialises TaskFailure gets, for a task's work that throws, the message
// `make` builds from the exception's text instead of a lost answer (and a
// program ended by an exception escaping a worker thread).
template <class M>
struct TaskFailure {
    static constexpr bool defined = false;
};

template <class M, class F>
M run_guarded(F&& work) {
    if constexpr (TaskFailure<M>::defined) {
        try {
            return work();
        } catch (const std::exception& e) {
            return TaskFailure<M>::make(e.what());
        } catch (...) {
            return TaskFailure<M>::make("unknown exception");
        }
    } else {
        return work();
    }
}

// The same for a stream's or a source's work: the failure is its last message.
template <class M, class F, class Sink>
void run_guarded_stream(F&& work, Sink&& sink) {
    if constexpr (TaskFailure<M>::defined) {
        try {
            work();
        } catch (const std::exception& e) {
            sink(TaskFailure<M>::make(e.what()));
        } catch (...) {
            sink(TaskFailure<M>::make("unknown exception"));
        }
    } else {
        work();
    }
}

// A keyed source of messages that lives while App::subscriptions names it.
template <class M>
struct Subscription {
    // Identity: a source is kept while a source with the same key is listed.
    std::string key;
    // A timer: `message()` every `interval`.
    std::optional<std::chrono::milliseconds> interval;
    std::function<M()> message;
    // Or a source run on its own thread: it calls `sink` for every message
    // and returns once `stopped()` turns true.
    std::function<void(const std::function<bool(M)>& sink, const std::function<bool()>& stopped)> source;
};

// What every runtime does with a new list of subscriptions: `stop` and drop
// each running source whose key is no longer listed, `start` each listed one
// whose key is new; a source whose key stays keeps running as it is.
template <class M, class Running, class Start, class Stop>
void apply_subscriptions(std::map<std::string, Running>& running, std::vector<Subscription<M>> list, Start&& start,
                         Stop&& stop) {
    std::map<std::string, Subscription<M>> wanted;
    for (auto& sub : list) wanted.emplace(sub.key, std::move(sub));
    for (auto it = running.begin(); it != running.end();) {
        if (wanted.count(it->first)) {
            ++it;
            continue;
        }
        stop(it->second);
        it = running.erase(it);
    }
    for (auto& [key, sub] : wanted) {
        if (!running.count(key)) start(key, std::move(sub));
    }
}

}  // namespace zorvik::runtime
