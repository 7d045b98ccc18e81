// Drives the file-operation engine for the peer comparison in run.sh:
//   ops_bench copy SRC DST            copy SRC to DST as one job
//   ops_bench cancel SRC DST MODE MS  start a copy, set the flags after MS
//                                     (MODE "stop" or "remove"), report how
//                                     long the job took to finish after that
//   ops_bench vfs-cancel SRC DST MODE MS  the same for a copy through the
//                                     file-system interface (4 MiB chunks)
//   ops_bench make-tree DIR N         N files of 0-64 KiB in nested folders
// Prints one line of key=value pairs.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ops/engine.hpp"
#include "ops/job.hpp"
#include "vfs/local_vfs.hpp"

using namespace zorvik::ops;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Runs the job on a second thread while this one drains the events as they come. Any outcome but
// done, a cancelled one included, is reported as failed with its message and gives exit code 1;
// "none" stays if no Finished event arrives.
int copy(const std::string& src, const std::string& dst) {
    CancelFlags flags;
    auto [tx, rx] = make_event_channel(kEventChannelBound);
    auto start = Clock::now();
    // The sender is moved in and on to run_job, so this thread keeps no live sender that could
    // hold the receive loop open once the job is over.
    std::thread worker([src, dst, flags, tx = std::move(tx)]() mutable {
        run_job(CopyJob{{{src, dst, false}}}, flags, std::move(tx));
    });
    std::size_t progress = 0;
    double min_gap = 1e9;
    Clock::time_point last{};
    std::string outcome = "none";
    while (auto e = rx.recv()) {
        if (std::holds_alternative<Progress>(*e)) {
            auto now = Clock::now();
            // A gap needs an earlier event, so the first one only sets `last`. Events at 0, 120
            // and 220 ms give gaps of 120 and 100, leaving 100; with fewer than two events the 1e9
            // start value remains and 0.0 is printed instead.
            if (progress > 0) min_gap = std::min(min_gap, ms_between(last, now));
            last = now;
            ++progress;
        } else if (auto* f = std::get_if<Finished>(&*e)) {
            outcome = f->outcome.is_done() ? "done" : "failed:" + f->outcome.message;
        }
    }
    auto end = Clock::now();
    worker.join();
    std::printf("seconds=%.4f progress_events=%zu min_gap_ms=%.1f outcome=%s\n",
                std::chrono::duration<double>(end - start).count(), progress, progress > 1 ? min_gap : 0.0,
                outcome.c_str());
    return outcome == "done" ? 0 : 1;
}

// The worker runs the job, the canceller sets the flags after the delay, and this thread notes
// when Finished arrives. Exit code 0 means the job really ended as cancelled; one that completed
// first counts as a miss.
int cancel(const std::string& src, const std::string& dst, const std::string& mode, int after_ms, bool through_vfs) {
    CancelFlags flags;
    auto [tx, rx] = make_event_channel(kEventChannelBound);
    TransferJob job = CopyJob{{{src, dst, false}}};
    if (through_vfs) {
        auto local = zorvik::vfs::LocalVfs::shared();
        job = VfsTransferJob{{{src, dst, local, local, false, false}}};
    }
    std::thread worker([job = std::move(job), flags, tx = std::move(tx)]() mutable {
        run_job(std::move(job), flags, std::move(tx));
    });
    Clock::time_point set_at{};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        // Stored before `stop`, so that a job which sees the stop already finds the choice about
        // the partial file made. Modes other than "remove" leave this flag alone.
        if (mode == "remove") flags.remove_partial->store(true);
        set_at = Clock::now();
        flags.stop->store(true);
    });
    std::string outcome = "none";
    Clock::time_point finished{};
    while (auto e = rx.recv()) {
        if (auto* f = std::get_if<Finished>(&*e)) {
            finished = Clock::now();
            outcome = f->outcome.is_cancelled() ? "cancelled" : f->outcome.is_done() ? "done" : "failed";
        }
    }
    worker.join();
    // Orders the canceller's write of `set_at` before the read below. A job over at 30 ms with a
    // delay of 50 waits here for the rest of the sleep, and its latency prints as about -20.
    canceller.join();
    std::printf("latency_ms=%.1f outcome=%s\n", ms_between(set_at, finished), outcome.c_str());
    return outcome == "cancelled" ? 0 : 1;
}

int make_tree(const std::string& root, int count) {
    // The fixed seed repeats the same content and sizes from run to run with the same standard
    // library.
    std::mt19937 rng(7);
    std::string blob(65536, '\0');
    for (auto& c : blob) c = static_cast<char>(rng());
    // Both bounds are inclusive: 0 makes an empty file, and 65536 writes the whole blob without
    // reading past its end.
    std::uniform_int_distribution<std::size_t> size(0, blob.size());
    ::mkdir(root.c_str(), 0777);
    for (int i = 0; i < count; ++i) {
        char dir[64], file[32];
        // 200 files share a "d" folder and are dealt over its four "s" folders: i = 405 becomes
        // /d002/s1/f00405.
        std::snprintf(dir, sizeof dir, "/d%03d", i / 200);
        std::string d = root + dir;
        ::mkdir(d.c_str(), 0777);
        std::snprintf(dir, sizeof dir, "/s%d", i % 4);
        d += dir;
        ::mkdir(d.c_str(), 0777);
        std::snprintf(file, sizeof file, "/f%05d", i);
        std::ofstream out(d + file, std::ios::binary);
        out.write(blob.data(), static_cast<std::streamsize>(size(rng)));
        if (!out) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "make-tree" && argc == 4) return make_tree(argv[2], std::atoi(argv[3]));
    if (cmd == "copy" && argc == 4) return copy(argv[2], argv[3]);
    if (cmd == "cancel" && argc == 6) return cancel(argv[2], argv[3], argv[4], std::atoi(argv[5]), false);
    if (cmd == "vfs-cancel" && argc == 6) return cancel(argv[2], argv[3], argv[4], std::atoi(argv[5]), true);
    std::fprintf(stderr, "usage: ops_bench copy SRC DST | [vfs-]cancel SRC DST stop|remove MS\n");
    return 2;
}
