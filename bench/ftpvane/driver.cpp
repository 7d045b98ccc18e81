// The FTP benchmark's client: one whole process that lists, downloads or
// uploads through the plugin's handler, as the plugin program would.
//   ftpvane_bench_driver list|get|put PORT USER LOCAL REMOTE
//   ftpvane_bench_driver up-many|down-many PORT USER LOCAL_DIR REMOTE_DIR
// up-many and down-many send, for every file of a folder, the requests the
// copy engine sends: is the target there, make its folder, upload, check
// its size; or list the folder, then stat and download each file.
// The password comes from ZORVIK_BENCH_FTP_PASSWORD.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ftp_plugin.hpp"

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zorvik::ftpvane;
    namespace fs = std::filesystem;
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s list|get|put|up-many|down-many PORT USER LOCAL REMOTE\n", argv[0]);
        return 2;
    }
    const std::string op = argv[1];
    const char* pw = std::getenv("ZORVIK_BENCH_FTP_PASSWORD");
    FtpPlugin ftp(FtpConnectionArgs{"127.0.0.1", parse_port(argv[2]), argv[3], pw ? pw : ""});
    const std::string local = argv[4], remote = argv[5];
    if (op == "list") {
        auto r = ftp.list(remote);
        if (!r) return fail(r.error().message);
        std::printf("%zu\n", r->size());
        return 0;
    }
    if (op == "up-many") {
        (void)ftp.mkdir(remote);
        for (const auto& e : fs::directory_iterator(local)) {
            const std::string target = remote + "/" + e.path().filename().string();
            if (ftp.stat(target)) return fail("target exists: " + target);
            (void)ftp.mkdir(remote);
            const auto size = static_cast<std::uint64_t>(e.file_size());
            if (auto r = ftp.upload_local(e.path().string(), target, 0, size); !r) return fail(r.error().message);
            auto st = ftp.stat(target);
            if (!st || st->size != size) return fail("size check failed: " + target);
        }
        return 0;
    }
    if (op == "down-many") {
        auto entries = ftp.list(remote);
        if (!entries) return fail(entries.error().message);
        for (const auto& e : *entries) {
            const std::string src = remote + "/" + e.name;
            auto st = ftp.stat(src);
            if (!st) return fail(st.error().message);
            if (auto r = ftp.download_local(src, local + "/" + e.name, 0, st->size); !r) return fail(r.error().message);
        }
        return 0;
    }
    auto r = op == "get" ? ftp.download_local(remote, local, 0, ~std::uint64_t{0})
                         : ftp.upload_local(local, remote, 0, ~std::uint64_t{0});
    if (!r) return fail(r.error().message);
    return 0;
}
