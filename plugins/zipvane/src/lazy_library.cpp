#include "lazy_library.hpp"

#include <cstdlib>
#include <ctime>

namespace zorvik::zipvane {
namespace {

// The names the libraries of Debian 12 go by.
const base::LazyLibrary<LibZip> kLibZip("libzip.so.4", [](void* library, LibZip& table) -> const char* {
    ZIPVANE_LIBZIP_FUNCTIONS(ZORVIK_BIND_FUNCTION)
    return nullptr;
});
const base::LazyLibrary<LibCrypto> kLibCrypto("libcrypto.so.3", [](void* library, LibCrypto& table) -> const char* {
    ZIPVANE_LIBCRYPTO_FUNCTIONS(ZORVIK_BIND_FUNCTION)
    return nullptr;
});
const base::LazyLibrary<LibArchive> kLibArchive("libarchive.so.13",
                                                [](void* library, LibArchive& table) -> const char* {
                                                    ZIPVANE_LIBARCHIVE_FUNCTIONS(ZORVIK_BIND_FUNCTION)
                                                    return nullptr;
                                                });

// libzip reads every entry's DOS time as local time (mktime) when it opens
// an archive to write it anew; with TZ unset the C library looks at the
// time-zone file again on each of those conversions. Naming the same file
// in TZ makes it read once: the local time stays the same. Only the
// writing requests load libzip, so a process that only reads never looks
// at the time zone.
void settle_time_zone() {
    static const bool settled = [] {
        if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
        ::tzset();
        return true;
    }();
    (void)settled;
}

template <class Table>
const Table& loaded(const std::expected<const Table*, std::string>& table) {
    if (!table) std::abort();  // a caller that did not load it first
    return **table;
}

}  // namespace

std::expected<const LibZip*, std::string> load_libzip() {
    settle_time_zone();
    return kLibZip.load();
}
std::expected<const LibCrypto*, std::string> load_libcrypto() { return kLibCrypto.load(); }
std::expected<const LibArchive*, std::string> load_libarchive() { return kLibArchive.load(); }

const LibZip& libzip() { return loaded(load_libzip()); }
const LibCrypto& libcrypto() { return loaded(load_libcrypto()); }
const LibArchive& libarchive() { return loaded(load_libarchive()); }

}  // namespace zorvik::zipvane
