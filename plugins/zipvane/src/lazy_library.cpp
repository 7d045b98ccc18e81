#include "lazy_library.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace zorvik::zipvane {
namespace {

// The names the libraries of Debian 12 go by.
constexpr const char* kLibZip = "libzip.so.4";
constexpr const char* kLibCrypto = "libcrypto.so.3";
constexpr const char* kLibArchive = "libarchive.so.13";

template <class Function>
bool bind(void* library, const char* name, Function& slot) {
    void* found = ::dlsym(library, name);
    if (found == nullptr) return false;
    slot = reinterpret_cast<Function>(found);
    return true;
}

std::string dl_text() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "unknown error";
}

// Loads a table once: the table, or the error of its one attempt.
template <class Table, class Fill>
std::expected<const Table*, std::string> load_once(const char* soname, Fill fill) {
    static Table table;
    static const std::optional<std::string> error = [&]() -> std::optional<std::string> {
        void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return fmt::format("cannot load {}: {}", soname, dl_text());
        if (const char* missing = fill(library, table)) return fmt::format("cannot load {}: no {}", soname, missing);
        return std::nullopt;  // kept open for the life of the process
    }();
    if (error) return std::unexpected(*error);
    return &table;
}

template <class Table>
const Table& loaded(const std::expected<const Table*, std::string>& table) {
    if (!table) std::abort();  // a caller that did not load it first
    return **table;
}

#define ZIPVANE_BIND(name) \
    if (!bind(library, #name, table.name)) return #name;

}  // namespace

std::expected<const LibZip*, std::string> load_libzip() {
    return load_once<LibZip>(kLibZip, [](void* library, LibZip& table) -> const char* {
        ZIPVANE_LIBZIP_FUNCTIONS(ZIPVANE_BIND)
        return nullptr;
    });
}

std::expected<const LibCrypto*, std::string> load_libcrypto() {
    return load_once<LibCrypto>(kLibCrypto, [](void* library, LibCrypto& table) -> const char* {
        ZIPVANE_LIBCRYPTO_FUNCTIONS(ZIPVANE_BIND)
        return nullptr;
    });
}

std::expected<const LibArchive*, std::string> load_libarchive() {
    return load_once<LibArchive>(kLibArchive, [](void* library, LibArchive& table) -> const char* {
        ZIPVANE_LIBARCHIVE_FUNCTIONS(ZIPVANE_BIND)
        return nullptr;
    });
}

const LibZip& libzip() { return loaded(load_libzip()); }
const LibCrypto& libcrypto() { return loaded(load_libcrypto()); }
const LibArchive& libarchive() { return loaded(load_libarchive()); }

}  // namespace zorvik::zipvane
