// Libraries opened on first use: a present library's functions are called
// through the table, and a missing library or function is told by name, once
// and for every later load.
#include <gtest/gtest.h>

#include <cstring>

#include "zorvik/base/lazy_library.hpp"

using namespace zorvik::base;

namespace {

struct LibC {
    ZORVIK_FUNCTION_POINTER(strlen)
    std::size_t (*missing)(const char*) = nullptr;
};

const char* fill_strlen(void* library, LibC& table) {
    ZORVIK_BIND_FUNCTION(strlen)
    return nullptr;
}

const char* fill_with_missing(void* library, LibC& table) {
    ZORVIK_BIND_FUNCTION(strlen)
    if (!bind_function(library, "zorvik_no_such_function", table.missing)) return "zorvik_no_such_function";
    return nullptr;
}

}  // namespace

TEST(LazyLibrary, LoadsOnceAndTellsWhatIsMissing) {
    const LazyLibrary<LibC> libc("libc.so.6", fill_strlen);
    auto table = libc.load();
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ((*table)->strlen("four"), 4u);
    EXPECT_EQ(*libc.load(), *table);

    const LazyLibrary<LibC> absent("libzorvik-no-such-library.so.7", fill_strlen);
    for (int i = 0; i < 2; ++i) {
        auto failed = absent.load();
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().find("cannot load libzorvik-no-such-library.so.7: "), std::string::npos)
            << failed.error();
    }

    const LazyLibrary<LibC> incomplete("libc.so.6", fill_with_missing);
    auto partial = incomplete.load();
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error(), "cannot load libc.so.6: no zorvik_no_such_function");
}
