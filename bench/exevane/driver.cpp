// Runs the executable renderer's whole render step on one file, as the
// plugin does after copying the file out of the input segment, and writes
// the report to standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "exe_report.hpp"
#include "zorvik/plugin_protocol/renderer.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: exevane_bench_driver FILE\n");
        return 2;
    }
    int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    // One copy of the whole file, as the plugin copies its input segment.
    std::string bytes;
    bool ok = true;
    bytes.resize_and_overwrite(static_cast<std::size_t>(st.st_size), [&](char* p, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            auto got = ::read(fd, p + done, n - done);
            if (got <= 0) {
                ok = got == 0;
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        return done;
    });
    ::close(fd);
    if (!ok) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    auto report = zorvik::exevane::render_exe(std::move(bytes), zorvik::plugin_protocol::kDefaultRenderCapacity);
    if (!report) return 1;
    std::fwrite(report->data(), 1, report->size(), stdout);
    return 0;
}
