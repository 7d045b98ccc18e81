// Writes a stored RAR 5 (or RAR 4) archive of many small entries for
// bench/rarvane/run.sh:  rar_bench_maker <output> <entries> [4|5] [folder]
// (with a folder, every entry is inside it)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rar_maker.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: rar_bench_maker <output stem> <entries> [4|5] [folder]\n");
        return 2;
    }
    const int count = std::atoi(argv[2]);
    namespace t = zorvik::rarvane::testing;
    std::vector<t::RarItem> items;
    items.reserve(static_cast<std::size_t>(count));
    const std::string top = argc > 4 ? std::string(argv[4]) + "/" : "";
    for (int i = 0; i < count; ++i) {
        items.push_back({fmt::format("{}folder{:03}/file_with_a_long_name_{:06}.txt", top, i / 1000, i),
                         std::string(static_cast<std::size_t>(i % 97), 'x')});
    }
    t::RarOptions o;
    o.version = argc > 3 ? std::atoi(argv[3]) : 5;
    auto paths = t::write_volumes(argv[1], t::make_rar(items, o));
    std::printf("%s\n", paths[0].c_str());
}
