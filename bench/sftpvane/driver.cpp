// The SFTP benchmark's client: one whole process that lists, downloads or
// uploads through the plugin's handler, as the plugin program would.
//   sftpvane_bench_driver list|get|put PORT USER LOCAL REMOTE
//   sftpvane_bench_driver up-many|down-many PORT USER LOCAL_DIR REMOTE_DIR
// up-many and down-many send the copy engine's requests for a folder of
// small files (network_copy.hpp).
// The password comes from ZORVIK_BENCH_SFTP_PASSWORD; the host key is
// checked against $HOME/.ssh/known_hosts. ZORVIK_BENCH_SFTP_SESSIONS sets
// how many connections a large download may use (1: one, as before).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../network_copy.hpp"
#include "zorvik/base/text.hpp"
#include "sftp_plugin.hpp"

int main(int argc, char** argv) {
    using namespace zorvik::sftpvane;
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s list|get|put PORT USER LOCAL REMOTE\n", argv[0]);
        return 2;
    }
    const std::string op = argv[1];
    const char* pw = std::getenv("ZORVIK_BENCH_SFTP_PASSWORD");
    SftpPlugin sftp(SftpConnectionArgs{"127.0.0.1", zorvik::base::parse_port(argv[2], 22), argv[3], ""});
    (void)sftp.unlock(pw ? pw : "");
    if (const char* n = std::getenv("ZORVIK_BENCH_SFTP_SESSIONS"); n && *n) {
        SftpPlugin::Parallel p;
        p.sessions = static_cast<unsigned>(std::strtoul(n, nullptr, 10));
        sftp.set_parallel(p);
    }
    const std::string local = argv[4], remote = argv[5];
    if (op == "up-many") return zorvik::bench::upload_many(sftp, local, remote);
    if (op == "down-many") return zorvik::bench::download_many(sftp, remote, local);
    if (op == "list") {
        auto r = sftp.list(remote);
        if (!r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
        std::printf("%zu\n", r->size());
        return 0;
    }
    auto r = op == "get" ? sftp.download_local(remote, local, 0, ~std::uint64_t{0})
                         : sftp.upload_local(local, remote, 0, ~std::uint64_t{0});
    if (!r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
    return 0;
}
