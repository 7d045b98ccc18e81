// The FTP benchmark's client: one whole process that lists, downloads or
// uploads through the plugin's handler, as the plugin program would.
//   ftpvane_bench_driver list|get|put PORT USER LOCAL REMOTE
// The password comes from ZORVIK_BENCH_FTP_PASSWORD.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ftp_plugin.hpp"

int main(int argc, char** argv) {
    using namespace zorvik::ftpvane;
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s list|get|put PORT USER LOCAL REMOTE\n", argv[0]);
        return 2;
    }
    const std::string op = argv[1];
    const char* pw = std::getenv("ZORVIK_BENCH_FTP_PASSWORD");
    FtpPlugin ftp(FtpConnectionArgs{"127.0.0.1", parse_port(argv[2]), argv[3], pw ? pw : ""});
    const std::string local = argv[4], remote = argv[5];
    if (op == "list") {
        auto r = ftp.list(remote);
        if (!r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
        std::printf("%zu\n", r->size());
        return 0;
    }
    auto r = op == "get" ? ftp.download_local(remote, local, 0, ~std::uint64_t{0})
                         : ftp.upload_local(local, remote, 0, ~std::uint64_t{0});
    if (!r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
    return 0;
}
