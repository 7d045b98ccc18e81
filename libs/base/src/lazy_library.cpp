/*
 * Wraps dlopen and dlsym so that a failed load returns a message naming the library instead of a
 * null handle.
 */
#include "zorvik/base/lazy_library.hpp"

#include <dlfcn.h>

namespace zorvik::base {

std::expected<void*, std::string> open_library(const std::string& soname) {
    void* library = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) return library;
    // dlerror forgets its message once read, so it is called a single time and kept.
    const char* why = ::dlerror();
    return std::unexpected("cannot load " + soname + ": " + (why != nullptr ? why : "unknown error"));
}

void* library_symbol(void* library, const char* name) { return ::dlsym(library, name); }

}  // namespace zorvik::base
