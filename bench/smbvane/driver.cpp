// The SMB benchmark's client: one whole process that lists, downloads or
// uploads through the plugin's handler, as the plugin program would, and
// prints its peak memory.
//   smbvane_bench_driver list|get|put PORT USER LOCAL REMOTE
//   smbvane_bench_driver up-many|down-many PORT USER LOCAL_DIR REMOTE_DIR
// up-many and down-many send the copy engine's requests for a folder of
// small files (network_copy.hpp).
// The password comes from ZORVIK_BENCH_SMB_PASSWORD; ZORVIK_BENCH_SMB_SESSIONS
// sets how many connections a large upload may use (1: one, as before).
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../network_copy.hpp"
#include "zorvik/base/text.hpp"
#include "smb_plugin.hpp"

namespace {

void print_peak() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    std::fprintf(stderr, "peak_kib %ld\n", ru.ru_maxrss);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zorvik::smbvane;
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s list|get|put PORT USER LOCAL REMOTE\n", argv[0]);
        return 2;
    }
    const std::string op = argv[1];
    const char* pw = std::getenv("ZORVIK_BENCH_SMB_PASSWORD");
    SmbPlugin smb(SmbConnectionArgs{"127.0.0.1", zorvik::base::parse_port(argv[2], 445), argv[3], pw ? pw : "", std::nullopt},
                  make_libsmb_connector());
    if (const char* n = std::getenv("ZORVIK_BENCH_SMB_SESSIONS"); n && *n) {
        SmbPlugin::Parallel p;
        p.sessions = static_cast<unsigned>(std::strtoul(n, nullptr, 10));
        smb.set_parallel(p);
    }
    const std::string local = argv[4], remote = argv[5];
    if (op == "up-many") return zorvik::bench::upload_many(smb, local, remote);
    if (op == "down-many") return zorvik::bench::download_many(smb, remote, local);
    if (op == "list") {
        auto r = smb.list(remote);
        if (!r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
        std::printf("%zu\n", r->size());
        print_peak();
        return 0;
    }
    if (op == "get") {
        auto st = smb.stat(remote);
        if (!st) return std::fprintf(stderr, "%s\n", st.error().message.c_str()), 1;
        auto r = smb.download_local(remote, local, 0, st->size);
        if (!r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
    } else {
        struct stat st {};
        if (::stat(local.c_str(), &st) != 0) return std::perror(local.c_str()), 1;
        auto r = smb.upload_local(local, remote, 0, static_cast<std::uint64_t>(st.st_size));
        if (!r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
    }
    print_peak();
    return 0;
}
