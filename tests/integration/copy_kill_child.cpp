// The copy engine in a process of its own, for the tests that kill it half-way:
//   copy_kill_child copy|move SOURCE TARGET
// copies (or moves, across file systems as it were: every rename is refused
// with EXDEV) the folder SOURCE to TARGET and exits 0 when the job is done;
//   copy_kill_child start
// does what the program does about killed copies when it starts.
#include <cerrno>
#include <cstdio>
#include <string>

#include "ops/copy_journal.hpp"
#include "ops/engine.hpp"
#include "ops/job.hpp"
#include "ops/local_copy.hpp"

using namespace zorvik::ops;

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "start") {
        if (auto dir = copy_journal_dir()) recover_copy_journals(*dir);
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: copy_kill_child copy|move SOURCE TARGET\n");
        return 2;
    }
    const std::string mode = argv[1];
    std::vector<CopyItem> items{{argv[2], argv[3], false}};
    struct AcrossFileSystems : CopySteps {
        int rename_failure() const override { return EXDEV; }
    };
    TransferJob job;
    if (mode == "move") {
        job = MoveJob{items, std::make_shared<AcrossFileSystems>()};
    } else {
        job = CopyJob{items};
    }
    auto [tx, rx] = make_event_channel(kEventChannelBound);
    std::thread worker([job = std::move(job), tx = std::move(tx)]() mutable {
        run_job(std::move(job), CancelFlags{}, std::move(tx));
    });
    JobOutcome outcome = JobOutcome::failed("no outcome");
    while (auto e = rx.recv())
        if (auto* f = std::get_if<Finished>(&*e)) outcome = f->outcome;
    worker.join();
    if (!outcome.is_done()) std::fprintf(stderr, "%s\n", outcome.message.c_str());
    return outcome.is_done() ? 0 : 1;
}
