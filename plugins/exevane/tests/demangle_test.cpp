// Readable forms of Rust (both schemes) and C++ names.
#include "demangle.hpp"

#include <gtest/gtest.h>

namespace zorvik::exevane {
namespace {

struct Case {
    const char* name;
    const char* readable;  // nullptr: no readable form
};

TEST(Demangle, NamesOfEveryScheme) {
    const Case cases[] = {
        // Rust legacy: short form, hash left out, escapes decoded.
        {"_ZN4core3fmt5write17h0123456789abcdefE", "core::fmt::write"},
        {"ZN4core3fmt5write17h0123456789abcdefE", "core::fmt::write"},
        {"__ZN4core3fmt5write17h0123456789abcdefE", "core::fmt::write"},
        {"_ZN4core3fmt5write17h0123456789abcdefE.llvm.1234567", "core::fmt::write"},
        {"_ZN49_$LT$alloc..vec..Vec$LT$T$GT$$u20$as$u20$Drop$GT$4drop17h8e2e4e1d0f9a7c3bE",
         "<alloc::vec::Vec<T> as Drop>::drop"},
        {"_ZN3foo28_$u7b$$u7b$closure$u7d$$u7d$17h1111111111111111E", "foo::{{closure}}"},
        {"_ZN4test23$RF$$BP$$C$$SP$$LP$$RP$17h2222222222222222E", "test::&*,@()"},
        {"_ZN6str.rs3abc17h3333333333333333E", "str.rs::abc"},
        // Rust v0.
        {"_RNvCs1234_7mycrate4main", "mycrate::main"},
        {"_RNvNtCs1234_7mycrate5inner3run", "mycrate::inner::run"},
        {"_RNvCs1234_7mycrate4main.llvm.99", "mycrate::main"},
        // C++ (Itanium), with Mach-O's extra underscore, and Microsoft.
        {"_ZN3foo3barEv", "foo::bar()"},
        {"_ZNSt6vectorIiSaIiEE9push_backERKi", "std::vector<int, std::allocator<int> >::push_back(int const&)"},
        {"__Z3addii", "add(int, int)"},
        {"?add@@YAHHH@Z", "int __cdecl add(int, int)"},
        // Plain names have no readable form; nor does a broken mangling.
        {"main", nullptr},
        {"i", nullptr},
        {"_ZN3foo", nullptr},
        {"_ZN4core3fmt$XX$17h0123456789abcdefE", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = demangle(c.name);
        if (c.readable) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.readable);
        } else {
            EXPECT_FALSE(got.has_value()) << *got;
        }
    }
}

TEST(Demangle, LegacyNeedsTheHashAsLastPart) {
    // Without the hash the same shape is a C++ name, left to the C++ demangler.
    EXPECT_FALSE(demangle_rust_legacy("_ZN3foo3barE").has_value());
    EXPECT_FALSE(demangle_rust_legacy("_ZN17h0123456789abcdef3fooE").has_value());
    EXPECT_FALSE(demangle_rust_legacy("_ZN3foo17h0123456789abcdef").has_value());
    EXPECT_FALSE(demangle_rust_legacy("_ZN99foo17h0123456789abcdefE").has_value());
    EXPECT_EQ(demangle_rust_legacy("_ZN3foo17h0123456789abcdefE").value_or(""), "foo");
}

}  // namespace
}  // namespace zorvik::exevane
