// The transfer queue: conflicts settled before anything is queued, the split
// into one job per item, the waiting queue, the running slot and the target
// check of other file systems.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "ops/engine.hpp"
#include "ops/target_check.hpp"
#include "ops/transfer_queue.hpp"
#include "ops_fake_vfs.hpp"
#include "ops_test_util.hpp"
#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::ops;
using zorvik::ops::test::FakeVfs;
using zorvik::vfs::VfsError;
using zorvik::test_support::TempFolder;

namespace {

const Refresh kBoth{0, 1};

// Which targets of `items` exist, "/t/1" ... when listed in `existing`.
std::vector<bool> there(const std::vector<CopyItem>& items, const std::set<std::string>& existing) {
    return targets_existing(items, [&](const std::string& p) { return existing.count(p) != 0; });
}

std::vector<CopyItem> items(int n) {
    std::vector<CopyItem> out;
    for (int i = 1; i <= n; ++i) out.push_back({"/s/" + std::to_string(i), "/t/" + std::to_string(i), false});
    return out;
}

// The items of every job started or waiting, in order: "target:overwrite".
std::vector<std::string> planned(const TransferQueue& q, const std::vector<StartedJob>& started) {
    std::vector<std::string> out;
    auto add = [&](const TransferJob& j) {
        if (auto* c = std::get_if<CopyJob>(&j))
            for (auto& i : c->items) out.push_back(i.target + (i.overwrite ? ":o" : ""));
        if (auto* m = std::get_if<MoveJob>(&j))
            for (auto& i : m->items) out.push_back("move " + i.target + (i.overwrite ? ":o" : ""));
        if (auto* v = std::get_if<VfsTransferJob>(&j))
            for (auto& i : v->items) out.push_back(i.destination + (i.overwrite ? ":o" : ""));
    };
    for (auto& s : started) add(s.job);
    for (const auto& w : q.waiting()) add(w.job);
    return out;
}

}  // namespace

TEST(OpsQueue, ConflictAnswers) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> answers;
        std::vector<std::string> expected;  // jobs once the sequence ends
    };
    // Items 1..4; 2, 3 and 4 exist at the target.
    std::vector<Case> cases{
        {"skip, overwrite, skip", {0, 2, 0}, {"/t/1", "/t/3:o"}},
        {"skip all", {1}, {"/t/1"}},
        {"overwrite, skip all", {2, 1}, {"/t/1", "/t/2:o"}},
        {"overwrite all", {3}, {"/t/1", "/t/2:o", "/t/3:o", "/t/4:o"}},
        {"cancel", {2, 255}, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransferQueue q;
        auto started = q.queue_local_transfer(false, items(4), there(items(4), {"/t/2", "/t/3", "/t/4"}), kBoth);
        EXPECT_TRUE(started.empty()) << "nothing runs before the conflicts are settled";
        ASSERT_TRUE(q.conflict_dialog());
        EXPECT_EQ(q.conflict_dialog()->path, "/t/2");
        EXPECT_EQ(q.conflict_dialog()->total, 3u);
        EXPECT_EQ(q.conflict_dialog()->index, 0u);
        EXPECT_EQ(q.conflict_dialog()->focus, ConflictChoice::Overwrite);
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            auto s = q.answer_conflict(c.answers[i]);
            started.insert(started.end(), std::make_move_iterator(s.begin()), std::make_move_iterator(s.end()));
            if (i + 1 < c.answers.size()) {
                ASSERT_TRUE(q.conflict_dialog());
                EXPECT_EQ(q.conflict_dialog()->index, i + 1);
            }
        }
        EXPECT_FALSE(q.conflict_dialog());
        EXPECT_FALSE(q.has_pending_conflicts());
        EXPECT_EQ(planned(q, started), c.expected);
        EXPECT_LE(started.size(), 1u) << "one job runs at a time";
    }
}

TEST(OpsQueue, MoveRequestsStayMovesThroughTheSequence) {
    TransferQueue q;
    EXPECT_TRUE(q.queue_local_transfer(true, items(2), there(items(2), {"/t/1"}), kBoth).empty());
    auto started = q.answer_conflict(static_cast<std::uint8_t>(ConflictChoice::Overwrite));
    EXPECT_EQ(planned(q, started), (std::vector<std::string>{"move /t/2", "move /t/1:o"}));
}

TEST(OpsQueue, JobsRunOneAtATimeInOrder) {
    TransferQueue q;
    auto started = q.enqueue_transfer_jobs(DeleteJob{{"/a", "/b", "/c", "/d", "/e"}, false}, {0, 2});
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(q.waiting().size(), 4u);
    EXPECT_EQ(q.running()->label, (JobLabel{"op-trash", "a"}));
    EXPECT_EQ(q.waiting()[0].label, (JobLabel{"op-trash", "b"}));
    const std::uint64_t second_queue_id = q.waiting()[1].id;
    q.remove_queued(second_queue_id);
    q.remove_queued(9999);
    ASSERT_EQ(q.waiting().size(), 3u);
    EXPECT_EQ(q.waiting()[1].label.name, "d");

    // The window hears of the request's jobs from the worker of its first.
    const std::uint64_t id = started[0].id;
    const auto chain = started[0].chain;
    ASSERT_TRUE(chain);
    ChainReport other;
    other.chain = std::make_shared<JobChain>(nullptr, std::deque<JobSpan>{}, 0, CancelFlags{});
    other.job_id = id;
    other.phase = JobPhase::Preparing;
    other.outcome = JobOutcome::done();
    EXPECT_FALSE(q.apply_chain_report(other)) << "reports of another chain are ignored";
    EXPECT_EQ(q.running()->phase, JobPhase::Running);
    EXPECT_FALSE(q.running()->outcome);
    ChainReport r;
    r.chain = chain;
    r.job_id = id;
    r.label = started[0].label;
    r.flags = started[0].flags;
    r.phase = JobPhase::Preparing;
    r.preparing_files = 3;
    EXPECT_FALSE(q.apply_chain_report(r));
    EXPECT_EQ(q.running()->phase, JobPhase::Preparing);
    EXPECT_EQ(q.running()->preparing_files, 3u);
    r.phase = JobPhase::Running;
    r.current_item = "a";
    EXPECT_FALSE(q.apply_chain_report(r));
    EXPECT_EQ(q.running()->phase, JobPhase::Running);
    EXPECT_EQ(q.running()->current_item, "a");
    // "a" failed and the worker took "b": the failure is kept, "b" runs
    // under a new id and its row leaves the queue.
    auto b = chain->take_next();
    ASSERT_TRUE(b);
    r.job_id = b->first.job_id;
    r.label = b->first.label;
    r.flags = b->second;
    r.queue_id = b->first.queue_id;
    r.current_item.clear();
    r.jobs_done = 1;
    r.failures = {{id, started[0].label, "x"}};
    EXPECT_FALSE(q.apply_chain_report(r));
    EXPECT_GT(q.running()->id, id) << "a started job gets a new id";
    EXPECT_EQ(q.running()->label.name, "b");
    ASSERT_EQ(q.failed().size(), 1u);
    EXPECT_EQ(q.failed()[0].message, "x");
    EXPECT_EQ(q.waiting().size(), 2u);

    q.cancel_all();
    EXPECT_TRUE(q.waiting().empty());
    EXPECT_FALSE(chain->take_next()) << "nothing more starts";
    EXPECT_TRUE(q.running()->flags.stopped());
    EXPECT_FALSE(q.running()->flags.removing_partial());
    r.failures.clear();
    r.outcome = JobOutcome::cancelled();
    EXPECT_TRUE(q.apply_chain_report(r));
    auto last = q.job_finished(q.running()->id);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->reload_sides, (std::vector<std::uint8_t>{0}));
    EXPECT_FALSE(last->next);
    EXPECT_TRUE(last->dismiss_later);
    // A request while a finished job is still shown starts at once.
    EXPECT_EQ(q.enqueue_transfer_jobs(PackJob{"/x/a.zip"}, {1, 1}).size(), 1u);
    EXPECT_EQ(q.running()->label, (JobLabel{"op-pack", "a.zip"}));
    q.quit();
    EXPECT_TRUE(q.running()->flags.removing_partial());
    EXPECT_TRUE(q.running()->flags.stopped());
}

TEST(OpsQueue, LabelsPerKind) {
    auto fake = std::make_shared<FakeVfs>();
    EXPECT_EQ(job_label(CopyJob{{{"/a/x.txt", "/b", false}}}), (JobLabel{"op-copy", "x.txt"}));
    EXPECT_EQ(job_label(MoveJob{{{"/a/y", "/b", false}}}), (JobLabel{"op-move", "y"}));
    EXPECT_EQ(job_label(VfsTransferJob{{{"/z", "/b", fake, fake, true, false}}}), (JobLabel{"op-move", "z"}));
    EXPECT_EQ(job_label(DeleteJob{{"/"}, true}), (JobLabel{"op-delete", "?"}));
    EXPECT_EQ(job_label(VfsDeleteJob{{}, fake}), (JobLabel{"op-delete", ""}));
    EXPECT_TRUE(is_in_process_scheme("search"));
    EXPECT_FALSE(is_in_process_scheme("file2"));
}

TEST(OpsQueue, TargetsOnOtherFileSystemsAreCheckedFirst) {
    auto src = std::make_shared<FakeVfs>("file");
    auto archive = std::make_shared<FakeVfs>("zip");
    archive->add_file("/two", "exists");
    std::vector<VfsTransferItem> request;
    for (auto n : {"one", "two", "three"})
        request.push_back({std::string("/l/") + n, std::string("/") + n, src, archive, false, false});
    TransferQueue q;
    auto checked = target_check_task(request, 0, 1);
    ASSERT_EQ(checked.items.size(), 3u);
    EXPECT_FALSE(checked.items[0].exists);
    EXPECT_TRUE(checked.items[1].exists);
    EXPECT_FALSE(checked.items[2].exists);
    EXPECT_EQ(checked.refresh_second, 1);
    EXPECT_TRUE(q.enqueue_transfer_batch(std::move(checked.items), kBoth).empty());
    ASSERT_TRUE(q.conflict_dialog());
    EXPECT_EQ(q.conflict_dialog()->path, "/two");
    auto started = q.answer_conflict(static_cast<std::uint8_t>(ConflictChoice::Skip));
    EXPECT_EQ(planned(q, started), (std::vector<std::string>{"/one", "/three"}));

    // A file system that fails every request: every item counts as clean.
    auto broken = std::make_shared<FakeVfs>("sftp");
    broken->fail("stat", "/x", VfsError::io("lost"));
    auto flags = target_check_task({{"/l/x", "/x", src, broken, false, false}}, 2, 2);
    EXPECT_FALSE(flags.items[0].exists);
}

TEST(OpsQueue, SameFileSystemOnBothSidesIsForkedOnce) {
    struct ForkingVfs : FakeVfs {
        mutable int forks = 0;
        std::shared_ptr<Vfs> fork_connection() const override {
            ++forks;
            return std::make_shared<FakeVfs>("sftp");
        }
    };
    auto panel = std::make_shared<ForkingVfs>();
    auto [a, b] = pair_vfs_handles(panel, panel);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, panel);
    EXPECT_EQ(panel->forks, 1);
    auto plain = std::make_shared<FakeVfs>();
    EXPECT_EQ(fork_or_share_vfs(plain), plain);
}

// The real engine behind a chain: its events reach the window as reports,
// the last one with the job's outcome.
TEST(OpsQueue, ChainRunsTheEngineAndReportsItsEnd) {
    TempFolder t;
    t.write("a", "1");
    t.write("b", "2");
    TransferQueue q;
    auto started = q.enqueue_transfer_jobs(DeleteJob{{t.sub("a"), t.sub("b")}, true}, {0, 0});
    ASSERT_EQ(started.size(), 1u);
    std::vector<ChainReport> reports;
    run_chain(std::move(started[0]), [&](ChainReport r) {
        reports.push_back(std::move(r));
        return true;
    });
    ASSERT_FALSE(reports.empty());
    bool ended = false;
    for (auto& r : reports) ended = q.apply_chain_report(std::move(r));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(q.running()->outcome->is_done());
    EXPECT_EQ(q.running()->label.name, "b");
    EXPECT_TRUE(q.waiting().empty());
    EXPECT_TRUE(q.failed().empty());
    EXPECT_FALSE(std::filesystem::exists(t.sub("a")));
    EXPECT_FALSE(std::filesystem::exists(t.sub("b")));
}

// A chain of trashings writes the records of its next jobs ahead: jobs the
// window takes back after their record was written, and the jobs after the
// window stops the chain, leave no record behind and stay where they were.
TEST(OpsQueue, TrashChainLeavesRecordsOnlyForWhatItMoved) {
    TempFolder t;
    zorvik::test_support::ScopedEnv data{"XDG_DATA_HOME", t.sub("data")};
    std::vector<std::string> paths;
    for (int i = 0; i < 100; ++i) paths.push_back(t.write(fmt::format("w/f{:03}", i), "x"));
    TransferQueue q;
    auto started = q.enqueue_transfer_jobs(DeleteJob{paths, false}, {0, 1});
    ASSERT_EQ(started.size(), 1u);
    const auto chain = started[0].chain;
    ASSERT_TRUE(chain);
    const std::set<int> taken_back{20, 25};
    std::vector<std::string> ran;
    run_chain(
        std::move(started[0]), [&](ChainReport) { return true; },
        [&](TransferJob job, CancelFlags flags, EventSender events) {
            const std::string p = std::get<DeleteJob>(job).paths.at(0);
            ran.push_back(p);
            run_job(std::move(job), std::move(flags), std::move(events));
            if (p == paths[10]) {
                // Both lie within the records written ahead by now.
                std::vector<std::uint64_t> back;
                for (const auto& w : q.waiting()) {
                    const std::string& path = std::get<DeleteJob>(w.job).paths.at(0);
                    if (path == paths[20] || path == paths[25]) back.push_back(w.id);
                }
                for (auto id : back) q.remove_queued(id);
            }
            if (p == paths[60]) chain->close();
        });
    ASSERT_EQ(ran.size(), 59u);  // 0..60 but for the two taken back
    std::set<std::string> files, records;
    for (const auto& e : std::filesystem::directory_iterator(t.sub("data/Trash/files"))) files.insert(e.path().filename());
    for (const auto& e : std::filesystem::directory_iterator(t.sub("data/Trash/info"))) records.insert(e.path().filename());
    for (int i = 0; i < 100; ++i) {
        const std::string name = fmt::format("f{:03}", i);
        const bool moved = i <= 60 && !taken_back.contains(i);
        EXPECT_EQ(files.contains(name), moved) << name;
        EXPECT_EQ(records.contains(name + ".trashinfo"), moved) << name;
        EXPECT_EQ(std::filesystem::exists(paths[i]), !moved) << name;
    }
    EXPECT_EQ(files.size(), 59u);
    EXPECT_EQ(records.size(), 59u);
}

// A chained request: the worker of its first job runs the rest itself and
// the window only hears throttled reports and the end.
TEST(OpsQueue, ChainedRequestRunsOnItsWorkerAndReportsInBatches) {
    TransferQueue q;
    std::vector<std::string> paths;
    for (int i = 0; i < 1000; ++i) paths.push_back("/p/" + std::to_string(i));
    auto started = q.enqueue_transfer_jobs(DeleteJob{paths, true}, {0, 1});
    ASSERT_EQ(started.size(), 1u);
    ASSERT_TRUE(started[0].chain);
    ASSERT_EQ(q.waiting().size(), 999u);
    EXPECT_EQ(started[0].chain->waiting(), 999u);
    // The window takes one job back before the worker reaches it.
    q.remove_queued(q.waiting()[1].id);  // "/p/2"
    EXPECT_EQ(q.waiting().size(), 998u);
    // A second request waits behind the whole first one.
    EXPECT_TRUE(q.enqueue_transfer_jobs(DeleteJob{{"/later"}, true}, {0, 2}).empty());

    std::vector<std::string> ran;
    std::vector<ChainReport> reports;
    run_chain(
        std::move(started[0]), [&](ChainReport r) { reports.push_back(std::move(r)); return true; },
        [&](TransferJob job, CancelFlags, EventSender events) {
            const auto& p = std::get<DeleteJob>(job).paths.at(0);
            ran.push_back(p);
            events.send(Totals{0, 1});
            events.send(Progress{p, 0, 0});
            // "/p/500" fails; a failure never stops the rest of the request.
            events.send(Finished{p == "/p/500" ? JobOutcome::failed("gone") : JobOutcome::done()});
        });
    ASSERT_EQ(ran.size(), 999u);
    EXPECT_EQ(ran[1], "/p/1");
    EXPECT_EQ(ran[2], "/p/3");
    EXPECT_EQ(ran.back(), "/p/999");
    // At most one report per progress interval, and the end.
    ASSERT_FALSE(reports.empty());
    EXPECT_LT(reports.size(), 50u);
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_FALSE(reports[i].outcome);
    ASSERT_TRUE(reports.back().outcome);

    bool ended = false;
    for (auto& r : reports) ended = q.apply_chain_report(std::move(r));
    ASSERT_TRUE(ended);
    ASSERT_EQ(q.failed().size(), 1u);
    EXPECT_EQ(q.failed()[0].label, (JobLabel{"op-delete", "500"}));
    EXPECT_EQ(q.running()->label, (JobLabel{"op-delete", "999"}));
    ASSERT_EQ(q.waiting().size(), 1u) << "only the later request is left";
    EXPECT_EQ(q.waiting()[0].label.name, "later");
    auto end = q.job_finished(q.running()->id);
    ASSERT_TRUE(end && end->next);
    EXPECT_EQ(std::get<DeleteJob>(end->next->job).paths, std::vector<std::string>{"/later"});
    // A report of the old chain changes nothing now.
    ChainReport stale;
    stale.chain = reports.front().chain;
    stale.outcome = JobOutcome::done();
    EXPECT_FALSE(q.apply_chain_report(stale));
}

// A request's waiting jobs are spans over its one list: 10,000 waiting
// copies are one run; a Remove in the middle splits it, at an end it only
// shrinks it; each job is built (item, label, id) only when read, in order.
TEST(OpsQueue, WaitingJobsAreSpansOfTheirRequest) {
    TransferQueue q;
    auto started = q.enqueue_transfer_jobs(CopyJob{items(10000)}, kBoth);
    ASSERT_EQ(started.size(), 1u);
    const auto& w = q.waiting();
    ASSERT_EQ(w.size(), 9999u);
    EXPECT_EQ(w.runs().size(), 1u);
    const std::uint64_t first = w.front().id;
    EXPECT_EQ(w.back().id, first + 9998);
    EXPECT_EQ(std::get<CopyJob>(w[4].job).items, (std::vector<CopyItem>{{"/s/6", "/t/6", false}}));
    EXPECT_EQ(w[4].label, (JobLabel{"op-copy", "6"}));
    EXPECT_EQ(w[4].refresh, kBoth);

    q.remove_queued(first + 5000);  // the middle: two runs
    q.remove_queued(first);         // the front: shorter
    q.remove_queued(first + 9998);  // the back: shorter
    q.remove_queued(first + 5000);  // gone already: nothing
    q.remove_queued(first + 123456);
    EXPECT_EQ(w.size(), 9996u);
    EXPECT_EQ(w.runs().size(), 2u);
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < w.size(); ++i) ids.push_back(w[i].id);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(ids.front(), first + 1);
    EXPECT_EQ(ids[4998], first + 4999);
    EXPECT_EQ(ids[4999], first + 5001);
    EXPECT_EQ(ids.back(), first + 9997);
    EXPECT_EQ(w[4999].label.name, "5003");
    // Reading backwards (a drawer scrolled up) gives the same jobs.
    for (std::size_t i = w.size(); i-- > 0;) ASSERT_EQ(w[i].id, ids[i]);

    // The request's worker runs them in order, the removed ones left out,
    // and its last report empties the queue.
    const auto chain = started[0].chain;
    ASSERT_TRUE(chain);
    std::vector<std::string> ran;
    std::optional<ChainLink> last;
    while (auto next = chain->take_next()) {
        ran.push_back(std::get<CopyJob>(next->first.job).items.at(0).source);
        last = std::move(next->first);
    }
    ASSERT_EQ(ran.size(), 9996u);
    EXPECT_EQ(ran.front(), "/s/3");
    EXPECT_EQ(ran[4998], "/s/5001");
    EXPECT_EQ(ran[4999], "/s/5003");
    EXPECT_EQ(ran.back(), "/s/9999");
    ChainReport end;
    end.chain = chain;
    end.job_id = last->job_id;
    end.label = last->label;
    end.queue_id = last->queue_id;
    end.jobs_done = ran.size();
    end.outcome = JobOutcome::done();
    EXPECT_TRUE(q.apply_chain_report(std::move(end)));
    EXPECT_TRUE(q.waiting().empty());
    EXPECT_EQ(q.running()->label.name, "9999");
}

// The worker of a chain takes its jobs from the same spans: one taken back
// in the middle is skipped, and every job runs under an id of its own that
// only grows.
TEST(OpsQueue, ChainTakesItsJobsFromTheSpans) {
    TransferQueue q;
    auto started = q.enqueue_transfer_jobs(DeleteJob{{"/a", "/b", "/c", "/d", "/e"}, false}, {0, 2});
    ASSERT_EQ(started.size(), 1u);
    auto chain = started[0].chain;
    ASSERT_TRUE(chain);
    q.remove_queued(q.waiting()[1].id);  // "/c"
    EXPECT_EQ(chain->waiting(), 3u);
    std::vector<std::string> paths;
    std::uint64_t last_id = started[0].id;
    while (auto next = chain->take_next()) {
        const auto& job = std::get<DeleteJob>(next->first.job);
        EXPECT_FALSE(job.permanent);
        paths.push_back(job.paths.at(0));
        EXPECT_EQ(next->first.label, (JobLabel{"op-trash", job.paths.at(0).substr(1)}));
        EXPECT_GT(next->first.job_id, last_id);
        last_id = next->first.job_id;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/b", "/d", "/e"}));
    EXPECT_EQ(chain->waiting(), 0u);
    // Taken by the worker: Remove leaves its row until the worker reports it.
    const auto rows = q.waiting().size();
    q.remove_queued(q.waiting()[0].id);
    EXPECT_EQ(q.waiting().size(), rows);
}

TEST(OpsQueue, ChainStopsWhereTheWindowSaysSo) {
    TransferQueue q;
    auto started = q.enqueue_transfer_jobs(DeleteJob{{"/a", "/b", "/c", "/d"}, true}, {0, 2});
    ASSERT_EQ(started.size(), 1u);
    auto chain = started[0].chain;
    // The worker has taken "/b": Remove cannot take it back, its row stays
    // until the worker reports it.
    auto b = chain->take_next();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->first.queue_id, q.waiting()[0].id);
    q.remove_queued(q.waiting()[0].id);
    EXPECT_EQ(q.waiting().size(), 3u);
    // Cancel stops the job the worker runs now; Cancel all also drops the rest.
    q.cancel_running();
    EXPECT_TRUE(b->second.stopped());
    EXPECT_FALSE(b->second.removing_partial());
    q.cancel_all();
    EXPECT_TRUE(q.waiting().empty());
    EXPECT_FALSE(chain->take_next());
    EXPECT_TRUE(q.busy()) << "the running job has not ended yet";

    // Quit lets the running job remove its partial target.
    TransferQueue q2;
    auto s2 = q2.enqueue_transfer_jobs(DeleteJob{{"/a", "/b"}, true}, {0, 2});
    auto b2 = s2[0].chain->take_next();
    ASSERT_TRUE(b2);
    q2.quit();
    EXPECT_TRUE(b2->second.stopped());
    EXPECT_TRUE(b2->second.removing_partial());
    EXPECT_TRUE(q2.waiting().empty());
}

// The conflict check of a large request reads the target folder once: only
// names the folder shows (in any ASCII case) are asked about, and its
// answers stand; a few targets, or a folder that cannot be read, are asked
// about one by one.
TEST(OpsQueue, ManyTargetsInOneFolderAreCheckedAgainstItsListing) {
    TempFolder t;
    t.mkdir("to");
    t.write("to/Report.TXT", "x");
    t.write("to/kept", "x");
    t.mkdir("to/sub");
    ASSERT_EQ(::symlink("nowhere", t.sub("to/dangling").c_str()), 0);
    std::vector<std::string> asked;
    auto exists = [&](const std::string& p) {
        asked.push_back(p);
        return path_exists(p);
    };
    struct Case {
        const char* what;
        std::string folder;
        int fillers;  // names that are not there
        std::vector<std::string> named;
        std::vector<bool> expected;
        std::size_t asked;
    };
    const std::vector<Case> cases = {
        {"a listing",
         t.sub("to"),
         100,
         {"kept", "sub", "dangling", "report.txt", "new"},
         {true, true, false, false, false},
         4},
        {"few targets", t.sub("to"), 3, {"kept", "new"}, {true, false}, 5},
        {"no folder", t.sub("missing"), 100, {"kept"}, {false}, 101},
        {"a folder far larger than the request", t.sub("huge"), 70, {"kept"}, {true}, 71},
    };
    // 3,000 long names: a folder of several hundred KiB for 71 targets.
    t.mkdir("huge");
    for (int i = 0; i < 3000; ++i) t.write("huge/" + std::string(100, 'n') + std::to_string(i), "");
    t.write("huge/kept", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> paths;
        for (int i = 0; i < c.fillers; ++i) paths.push_back(c.folder + "/filler-" + std::to_string(i));
        for (const auto& n : c.named) paths.push_back(c.folder + "/" + n);
        asked.clear();
        const std::vector<bool> got = paths_existing(std::vector<std::string_view>(paths.begin(), paths.end()), exists);
        ASSERT_EQ(got.size(), paths.size());
        for (int i = 0; i < c.fillers; ++i) EXPECT_FALSE(got[static_cast<std::size_t>(i)]);
        for (std::size_t i = 0; i < c.named.size(); ++i)
            EXPECT_EQ(got[static_cast<std::size_t>(c.fillers) + i], c.expected[i]) << c.named[i];
        EXPECT_EQ(asked.size(), c.asked);
    }
}
