// Builds the tar plugin's index of one archive in-process, for
// bench/tar/run.sh, and prints what it holds:
//   tar_index_stats <archive>
// "entries=<n> nodes=<n> index_bytes=<n> restart_points=<n> restart_bytes=<n>
//  archive_bytes=<n>".
#include <sys/stat.h>

#include <cstdio>

#include "tar_index.hpp"

int main(int argc, char** argv) {
    namespace tv = zorvik::tarvane;
    if (argc != 2) {
        std::fprintf(stderr, "usage: tar_index_stats <archive>\n");
        return 2;
    }
    std::string path = argv[1];
    tv::TarIndex index = tv::tar_build_index(path, tv::tar_detect_compression(path));
    if (index.open_error) {
        std::fprintf(stderr, "tar_index_stats: %s\n", index.open_error->c_str());
        return 1;
    }
    std::size_t restart = 0;
    for (const auto& p : index.restart_points) restart += zorvik::codec::restart_point_bytes(p);
    struct stat st {};
    ::stat(path.c_str(), &st);
    std::printf("entries=%zu nodes=%zu index_bytes=%zu restart_points=%zu restart_bytes=%zu archive_bytes=%lld\n",
                index.record_count(), index.node_count(), index.memory_bytes(), index.restart_points.size(), restart,
                static_cast<long long>(st.st_size));
}
