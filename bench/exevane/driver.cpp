// Runs the executable renderer's render exchange on one file as the plugin
// does, with the file in a shared-memory input segment and the report
// written into an output segment, and writes the report to standard output.
//   exevane_bench_driver put FILE IN OUT   makes the two segments (the host's part)
//   exevane_bench_driver render IN OUT     the plugin's part, which is timed
//   exevane_bench_driver drop IN OUT       removes the segments
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "exe_report.hpp"
#include "zorvik/plugin_protocol/renderer.hpp"

namespace pp = zorvik::plugin_protocol;

namespace {

std::string shm_path(const char* name) { return std::string("/") + name; }

bool make_segment(const char* name, std::size_t size, int source) {
    int fd = ::shm_open(shm_path(name).c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return false;
    bool ok = true;
    if (source >= 0) {
        void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ok = base != MAP_FAILED;
        for (std::size_t done = 0; ok && done < size;) {
            auto got = ::read(source, static_cast<char*>(base) + done, size - done);
            ok = got > 0;
            done += ok ? static_cast<std::size_t>(got) : 0;
        }
        if (base != MAP_FAILED) ::munmap(base, size);
    }
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "put" && argc == 5) {
        int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
            std::fprintf(stderr, "cannot open %s\n", argv[2]);
            return 1;
        }
        bool ok = make_segment(argv[3], static_cast<std::size_t>(st.st_size), fd) &&
                  make_segment(argv[4], pp::kDefaultRenderCapacity, -1);
        ::close(fd);
        if (!ok) std::fprintf(stderr, "cannot make the segments\n");
        return ok ? 0 : 1;
    }
    if (mode == "render" && argc == 4) {
        // The render reads the whole input segment: a longer length is cut to its size.
        pp::Op::Render request{argv[2], UINT64_MAX, argv[3], pp::kDefaultRenderCapacity};
        auto reply = pp::render_exchange(request, pp::framed(zorvik::exevane::render_exe_into));
        auto* rendered = reply.get_if<pp::Reply::Rendered>();
        if (!rendered) {
            std::fprintf(stderr, "the render failed\n");
            return 1;
        }
        auto out = pp::open_segment(argv[3]);
        if (!out) return 1;
        std::fwrite(out->data(), 1, static_cast<std::size_t>(rendered->bytes_written), stdout);
        return 0;
    }
    if (mode == "drop" && argc == 4) {
        ::shm_unlink(shm_path(argv[2]).c_str());
        ::shm_unlink(shm_path(argv[3]).c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: exevane_bench_driver put FILE IN OUT | render IN OUT | drop IN OUT\n");
    return 2;
}
