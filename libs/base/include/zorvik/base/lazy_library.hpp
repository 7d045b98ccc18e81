// System libraries opened on first use, so that a program that never needs
// one never maps it and what it pulls in at start.
//
// A library is a table of function pointers with the names and types of the
// library's own declarations, filled by its `Fill` function:
//
//     #define MY_FUNCTIONS(X) X(magic_open) X(magic_close)
//     struct LibMagic { MY_FUNCTIONS(ZORVIK_FUNCTION_POINTER) };
//     const base::LazyLibrary<LibMagic> kMagic("libmagic.so.1", [](void* library, LibMagic& table) -> const char* {
//         MY_FUNCTIONS(ZORVIK_BIND_FUNCTION)
//         return nullptr;
//     });
//     auto magic = kMagic.load();  // the table, or why the library cannot be used
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace zorvik::base {

// Opens the shared library `soname` with its symbols bound now and kept to
// itself; the error names the library and says why it could not be opened.
// The library stays open for the life of the process.
std::expected<void*, std::string> open_library(const std::string& soname);

// The address of `name` in `library` (or in what it links), null when none.
void* library_symbol(void* library, const char* name);

// Sets `slot` to the function `name` of `library`; false when it has none.
template <class Function>
bool bind_function(void* library, const char* name, Function& slot) {
    void* found = library_symbol(library, name);
    if (found == nullptr) return false;
    slot = reinterpret_cast<Function>(found);
    return true;
}

// One library's table, opened and filled on the first `load` (from any
// thread); every later call gives that first call's answer.
template <class Table>
class LazyLibrary {
public:
    // Fills the table from the open library; returns the name of a function
    // it lacks, or null when all are there.
    using Fill = const char* (*)(void* library, Table& table);

    LazyLibrary(std::string soname, Fill fill) : soname_(std::move(soname)), fill_(fill) {}
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    std::expected<const Table*, std::string> load() const {
        std::call_once(once_, [this] {
            auto library = open_library(soname_);
            if (!library) {
                error_ = library.error();
            } else if (const char* missing = fill_(*library, table_)) {
                error_ = "cannot load " + soname_ + ": no " + missing;
            }
        });
        if (error_) return std::unexpected(*error_);
        return &table_;
    }

private:
    std::string soname_;
    Fill fill_;
    mutable std::once_flag once_;
    mutable Table table_{};
    mutable std::optional<std::string> error_;
};

}  // namespace zorvik::base

// A table member for the library function `name`, with its declared type.
#define ZORVIK_FUNCTION_POINTER(name) decltype(&::name) name = nullptr;

// In a `Fill` function (parameters `library` and `table`): binds `name`, or
// returns it as the missing one.
#define ZORVIK_BIND_FUNCTION(name) \
    if (!::zorvik::base::bind_function(library, #name, table.name)) return #name;
