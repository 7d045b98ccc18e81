// Requests of many files through the App with the real engine: the jobs of
// one request run one after the other on their worker, so the window hears a
// few reports instead of a round trip per file; a failure on the way stays
// in the drawer, and the rest of the request still runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "app/app.hpp"
#include "env/default_env.hpp"
#include "zorvik/runtime/test_runtime.hpp"
#include "i18n/i18n.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::app;
using zorvik::env::default_app_env;
using zorvik::runtime::TestRuntime;
namespace ops = zorvik::ops;
namespace ts = zorvik::test_support;
using zorvik::cmd::CommandId;

namespace {

constexpr int kFiles = 1000;

std::size_t count(const std::string& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

struct Window {
    ts::TempFolder t;
    std::string src, dst;
    std::unique_ptr<App> app;
    std::optional<TestRuntime<Message>> rt;
    std::size_t delivered = 0;  // messages the App was handed
    std::size_t job_reports = 0;

    Window() {
        zorvik::i18n::install_catalogues("en");
        src = t.mkdir("src");
        dst = t.mkdir("dst");
        for (int i = 0; i < kFiles; ++i) t.write(fmt::format("src/f{:04}.txt", i), "x");
        zorvik::config::Config c;
        c.left_tabs = {src};
        c.right_tabs = {dst};
        AppEnv env = default_app_env();
        env.save_config = [](const std::string&, const zorvik::config::Config&, std::uint64_t) {
            return std::optional<std::string>();
        };
        auto [a, task] = App::start(std::move(c), t.sub("config.toml"), env);
        app = std::move(a);
        rt.emplace([this](Message m) {
            ++delivered;
            if (std::holds_alternative<msg::JobChainProgress>(m) || std::holds_alternative<msg::JobFinished>(m))
                ++job_reports;
            return app->step(std::move(m));
        });
        rt->submit(std::move(task));
        rt->run_pending();
    }
    void send(Message m) {
        rt->send(std::move(m));
        rt->run_pending();
    }
    // Marks every entry of the left panel, runs the command and confirms its
    // dialog; the messages counted are those from the confirmation on.
    void run_on_all(CommandId id) {
        app->active_side = kLeft;
        send(msg::RunCommand{Command(CommandId::SelectAll)});
        ASSERT_EQ(app->active_tab().marked.size(), static_cast<std::size_t>(kFiles));
        send(msg::RunCommand{Command(id)});
        ASSERT_TRUE(app->dialog.has_value());
        delivered = job_reports = 0;
        send(msg::Inner{inner::DialogConfirm{app->dialog->index()}});
    }
};

}  // namespace

TEST(AppJobChain, AThousandFilesRunWithoutARoundTripPerFile) {
    Window w;
    w.run_on_all(CommandId::Copy);
    EXPECT_EQ(count(w.dst), static_cast<std::size_t>(kFiles));
    EXPECT_FALSE(w.app->transfers.busy());
    EXPECT_TRUE(w.app->transfers.waiting().empty());
    ASSERT_TRUE(w.app->transfers.running());
    ASSERT_TRUE(w.app->transfers.running()->outcome);
    EXPECT_TRUE(w.app->transfers.running()->outcome->is_done());
    // One job per file still: the last one's label names the last file.
    EXPECT_EQ(w.app->transfers.running()->label, (ops::JobLabel{"op-copy", "f0999.txt"}));
    // Before, every file cost a start, its events and its end in the window
    // (thousands of messages); progress reports come per time slice, so a
    // slow machine sees more of them, never one per file.
    EXPECT_LT(w.job_reports, static_cast<std::size_t>(kFiles) / 4);
    EXPECT_LT(w.delivered, static_cast<std::size_t>(kFiles) / 2);
    // The right panel lists what arrived.
    EXPECT_EQ(w.app->panels[kRight].active_tab().entries.size(), static_cast<std::size_t>(kFiles));

    w.app->active_side = kLeft;
    w.run_on_all(CommandId::DeleteToTrash);  // for good
    EXPECT_EQ(count(w.src), 0u);
    EXPECT_LT(w.job_reports, 60u);
    EXPECT_TRUE(w.app->panels[kLeft].active_tab().entries.empty());
}

TEST(AppJobChain, AFailureOnTheWayStaysAndTheRestStillRuns) {
    Window w;
    w.app->active_side = kLeft;
    w.send(msg::RunCommand{Command(CommandId::SelectAll)});
    w.send(msg::RunCommand{Command(CommandId::DeleteToTrash)});
    ASSERT_TRUE(w.app->dialog.has_value());
    // Two files go away before the request runs.
    ASSERT_EQ(::unlink((w.src + "/f0100.txt").c_str()), 0);
    ASSERT_EQ(::unlink((w.src + "/f0999.txt").c_str()), 0);
    w.send(msg::Inner{inner::DialogConfirm{w.app->dialog->index()}});
    EXPECT_EQ(count(w.src), 0u);
    const auto& q = w.app->transfers;
    EXPECT_FALSE(q.busy());
    // The one on the way is kept until dismissed; the last one's failure
    // is the running slot's, which stays too.
    ASSERT_EQ(q.failed().size(), 1u);
    EXPECT_EQ(q.failed()[0].label, (ops::JobLabel{"op-delete", "f0100.txt"}));
    ASSERT_TRUE(q.running() && q.running()->outcome);
    EXPECT_TRUE(q.running()->outcome->is_failed());
    w.rt->advance(std::chrono::seconds(6));
    EXPECT_TRUE(q.running()) << "a failure never closes by itself";
    w.send(msg::JobDismiss{q.failed()[0].id});
    EXPECT_TRUE(q.failed().empty());
}

TEST(AppJobChain, CancelAllStopsTheRequestsWaitingJobs) {
    Window w;
    w.app->active_side = kLeft;
    w.send(msg::RunCommand{Command(CommandId::SelectAll)});
    w.send(msg::RunCommand{Command(CommandId::DeleteToTrash)});
    ASSERT_TRUE(w.app->dialog.has_value());
    // The confirmation queues the request; its worker has not run yet.
    w.rt->send(msg::Inner{inner::DialogConfirm{w.app->dialog->index()}});
    ASSERT_TRUE(w.app->transfers.busy());
    ASSERT_EQ(w.app->transfers.waiting().size(), static_cast<std::size_t>(kFiles - 1));
    // Remove takes a waiting job back; Cancel all drops the rest.
    const std::uint64_t second = w.app->transfers.waiting()[0].id;
    w.rt->send(msg::RemoveQueuedJob{second});
    EXPECT_EQ(w.app->transfers.waiting().size(), static_cast<std::size_t>(kFiles - 2));
    w.rt->send(msg::CancelAll{});
    EXPECT_TRUE(w.app->transfers.waiting().empty());
    w.rt->run_pending();
    EXPECT_FALSE(w.app->transfers.busy());
    // The first job had its stop flag set before it began: nothing went.
    EXPECT_EQ(count(w.src), static_cast<std::size_t>(kFiles));
}
