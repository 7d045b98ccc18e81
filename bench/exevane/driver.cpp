// Runs the executable renderer's whole render step on one file, as the
// plugin does after copying the file out of the input segment, and writes
// the report to standard output.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "exe_report.hpp"
#include "zorvik/plugin_protocol/renderer.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: exevane_bench_driver FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto report = zorvik::exevane::render_exe(std::move(bytes), zorvik::plugin_protocol::kDefaultRenderCapacity);
    if (!report) return 1;
    std::fwrite(report->data(), 1, report->size(), stdout);
    return 0;
}
