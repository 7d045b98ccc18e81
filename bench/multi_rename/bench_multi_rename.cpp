// The rename plan of 100,000 names with a counter, a date, a regular
// expression with a group and a case conversion, rebuilt several times; the
// best time is printed with its ratio to the 50 ms the preview may take.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "multirename/rename_plan.hpp"

using namespace zorvik::multirename;

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    std::vector<RenameEntry> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        entries.push_back({fmt::format("IMG_{:06}_holiday trip.jpg", i), FileTime{1700000000 + std::int64_t(i), 0}});
    MultiRenamePattern p;
    p.name_mask = "[N]_[C]_[YMD]";
    p.counter_digits = 6;
    p.search = R"(IMG_(\d+))";
    p.replace = "photo-$1";
    p.case_mode = CaseMode::TitleAll;
    double best = 1e9;
    std::size_t conflicts = 0;
    for (int run = 0; run < 7; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        auto rows = compute_rename_plan(entries, p, "Pictures");
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, ms);
        conflicts = 0;
        for (const auto& r : rows) conflicts += r.conflict;
        if (run == 0) fmt::print("first row: {} -> {}\n", rows[0].old_name, rows[0].new_name);
    }
    fmt::print("rename plan of {} names: best {:.1f} ms; budget 50 ms; ratio {:.2f} (<= 1.00 wanted); conflicts {}\n",
               n, best, best / 50.0, conflicts);
    return best <= 50.0 ? 0 : 1;
}
