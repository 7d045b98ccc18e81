// compare_dirs of two listings of 200,000 entries each (in listing order,
// most names on both sides, some on one) against sorting copies of both
// listings by name, best of seven; prints the ratio (at most 2 wanted).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>

#include "compare/compare_dirs.hpp"

using namespace zorvik::compare;

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    // A fixed seed gives the same listings on each run, so results can be compared.
    std::mt19937_64 rng(42);
    std::vector<SyncEntry> left, right;
    for (std::size_t i = 0; i < n; ++i) {
        std::string name = fmt::format("file-{:016x}.dat", rng());
        left.push_back({name, FileTime{1700000000 + std::int64_t(i % 1000), 0}, i});
        // Nine names in ten are on both sides. The times agree up to entry 996 and then drift
        // apart: entry 997 has second 997 on the left and 0 on the right.
        if (i % 10 != 0) right.push_back({std::move(name), FileTime{1700000000 + std::int64_t(i % 997), 0}, i});
        else right.push_back({fmt::format("other-{:016x}.dat", rng()), std::nullopt, i});
    }
    std::shuffle(right.begin(), right.end(), rng);
    // Keeps the shortest of seven rounds, the one least disturbed by other load.
    auto best_of = [](auto&& f) {
        double best = 1e9;
        for (int r = 0; r < 7; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            f();
            best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        return best;
    };
    std::size_t rows = 0;
    const double compare = best_of([&] { rows = compare_dirs(left, right, CompareMode::NameSizeTime).size(); });
    const double sort = best_of([&] {
        // The copies are made afresh inside the timed part, since a second round on the same
        // vectors would sort data already in order.
        auto a = left;
        auto b = right;
        auto by = [](const SyncEntry& x, const SyncEntry& y) { return x.name < y.name; };
        std::sort(a.begin(), a.end(), by);
        std::sort(b.begin(), b.end(), by);
    });
    fmt::print("compare_dirs of 2 x {} entries: {:.1f} ms ({} rows); sorting both by name {:.1f} ms; ratio {:.2f} "
               "(<= 2.00 wanted)\n",
               n, compare, rows, sort, compare / sort);
    // The exit status carries the verdict for a calling script: 0 up to twice the sorting time,
    // else 1.
    return compare <= 2 * sort ? 0 : 1;
}
