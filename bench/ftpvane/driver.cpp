// The FTP benchmark's client: one whole process that lists, downloads or
// uploads through the plugin's handler, as the plugin program would.
//   ftpvane_bench_driver list|get|put PORT USER LOCAL REMOTE
//   ftpvane_bench_driver up-many|down-many PORT USER LOCAL_DIR REMOTE_DIR
// up-many and down-many send the copy engine's requests for a folder of
// small files (network_copy.hpp).
// The password comes from ZORVIK_BENCH_FTP_PASSWORD.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../network_copy.hpp"
#include "zorvik/base/text.hpp"
#include "ftp_plugin.hpp"

int main(int argc, char** argv) {
    using namespace zorvik::ftpvane;
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s list|get|put|up-many|down-many PORT USER LOCAL REMOTE\n", argv[0]);
        return 2;
    }
    const std::string op = argv[1];
    const char* pw = std::getenv("ZORVIK_BENCH_FTP_PASSWORD");
    FtpPlugin ftp(FtpConnectionArgs{"127.0.0.1", zorvik::base::parse_port(argv[2], 21), argv[3], pw ? pw : ""});
    const std::string local = argv[4], remote = argv[5];
    if (op == "list") {
        auto r = ftp.list(remote);
        if (!r) return zorvik::bench::copy_failed(r.error().message);
        std::printf("%zu\n", r->size());
        return 0;
    }
    if (op == "up-many") return zorvik::bench::upload_many(ftp, local, remote);
    if (op == "down-many") return zorvik::bench::download_many(ftp, remote, local);
    auto r = op == "get" ? ftp.download_local(remote, local, 0, ~std::uint64_t{0})
                         : ftp.upload_local(local, remote, 0, ~std::uint64_t{0});
    if (!r) return zorvik::bench::copy_failed(r.error().message);
    return 0;
}
