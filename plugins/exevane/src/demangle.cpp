/*
 * Turns a linker symbol into readable text by trying legacy Rust, then Rust v0, then C++. The
 * order matters: legacy Rust names have the same shape as nested Itanium C++ names and are told
 * apart by their closing hash, so they must be tried before C++. The legacy form is parsed here by
 * hand, while the other two go to LLVM. A parser that does not accept a name returns nothing,
 * which hands the name to the next one.
 */
#include "demangle.hpp"

#include <cstdlib>
#include <memory>

#include <llvm/Demangle/Demangle.h>

namespace zorvik::exevane {
namespace {

// Lower case only; the digit arithmetic in append_escape relies on this.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Any length of hex digits after the h will do, so the caller must also check that the part stands
// last.
bool is_rust_hash(std::string_view part) {
    if (part.size() < 2 || part.front() != 'h') return false;
    for (char c : part.substr(1)) {
        if (!is_hex(c)) return false;
    }
    return true;
}

// Appends the code point as UTF-8; false for values that are no character.
bool append_utf8(std::string& out, unsigned long cp) {
    // Surrogate halves and values above the Unicode range have no UTF-8 form.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // For example 0xE9 becomes 0xC3 0xA9: the upper bits go in the lead byte and the low six
        // in the next.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
}

// One "$..$" escape of a legacy part, without its dollars.
bool append_escape(std::string& out, std::string_view code) {
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"SP", '@'}, {"BP", '*'}, {"RF", '&'}, {"LT", '<'}, {"GT", '>'}, {"LP", '('}, {"RP", ')'}, {"C", ','},
    };
    for (auto [name, ch] : kNamed) {
        if (code == name) {
            out += ch;
            return true;
        }
    }
    // What is left is a code point in hex: "u20" gives 0x20, a space. A bare "u" is refused.
    if (code.size() < 2 || code.front() != 'u') return false;
    unsigned long cp = 0;
    for (char c : code.substr(1)) {
        // Testing the value before each multiplication keeps a long run of digits from overflowing
        // it.
        if (!is_hex(c) || cp > 0x10FFFF) return false;
        cp = cp * 16 + static_cast<unsigned long>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return append_utf8(out, cp);
}

// Undoes the escapes of one part: "_$LT$impl$u20$Foo$GT$" becomes "<impl Foo>" and "alloc..vec"
// becomes "alloc::vec". On false, out may already hold half of the part, so the caller must drop
// it.
bool append_legacy_part(std::string& out, std::string_view part) {
    if (part.starts_with("_$")) part.remove_prefix(1);
    while (!part.empty()) {
        if (part.front() == '$') {
            auto end = part.find('$', 1);
            if (end == std::string_view::npos || !append_escape(out, part.substr(1, end - 1))) return false;
            part.remove_prefix(end + 1);
        } else if (part.front() == '.') {
            if (part.starts_with("..")) {
                out += "::";
                part.remove_prefix(2);
            } else {
                out += '.';
                part.remove_prefix(1);
            }
        } else {
            // The first character is neither a dollar nor a dot here, so at least one is consumed
            // and the loop moves on.
            auto end = part.find_first_of("$.");
            if (end == std::string_view::npos) end = part.size();
            out.append(part.substr(0, end));
            part.remove_prefix(end);
        }
    }
    return true;
}

std::string_view without_llvm_suffix(std::string_view name) {
    auto at = name.find(".llvm.");
    return at == std::string_view::npos ? name : name.substr(0, at);
}

// LLVM returns a malloc'd buffer that the caller must free, or null on failure. The owner frees it
// even if making the string throws.
std::optional<std::string> from_llvm(char* text) {
    if (!text) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    return std::string(owned.get());
}

std::optional<std::string> demangle_rust_v0(std::string_view name) {
    if (name.starts_with("__R")) {
        name.remove_prefix(1);
    } else if (name.starts_with("R")) {
        // The underscore may be dropped; LLVM wants it.
    } else if (!name.starts_with("_R")) {
        return std::nullopt;
    }
    // All accepted prefixes end up as "_R". The copy also supplies the terminating zero that a
    // string_view does not promise.
    std::string mangled = name.starts_with("R") ? "_" + std::string(name) : std::string(name);
    int status = 0;
    return from_llvm(llvm::rustDemangle(mangled.c_str(), nullptr, nullptr, &status));
}

std::optional<std::string> demangle_cxx(std::string_view name) {
    std::string mangled(name);
    // Mach-O puts one more underscore before every C name.
    if (name.starts_with("__Z")) mangled.erase(0, 1);
    // A name with three underscores was not shortened above, as its third character is no Z, and
    // goes to LLVM whole.
    if (mangled.starts_with("_Z") || mangled.starts_with("___Z")) {
        int status = 0;
        return from_llvm(llvm::itaniumDemangle(mangled.c_str(), nullptr, nullptr, &status));
    }
    if (name.starts_with("?")) {
        int status = 0;
        return from_llvm(llvm::microsoftDemangle(mangled.c_str(), nullptr, nullptr, nullptr, &status));
    }
    return std::nullopt;
}

}  // namespace

// Reads parts that each follow their decimal length: "_ZN4core3fmt17h0123456789abcdefE" gives
// "core::fmt". The suffix has to go first, or the check for the closing E would fail.
std::optional<std::string> demangle_rust_legacy(std::string_view name) {
    name = without_llvm_suffix(name);
    if (name.starts_with("__ZN")) {
        name.remove_prefix(4);
    } else if (name.starts_with("_ZN")) {
        name.remove_prefix(3);
    } else if (name.starts_with("ZN")) {
        name.remove_prefix(2);
    } else {
        return std::nullopt;
    }
    if (!name.ends_with('E')) return std::nullopt;
    name.remove_suffix(1);
    std::string out;
    bool hashed = false;
    bool first = true;
    while (!name.empty()) {
        if (hashed) return std::nullopt;  // the hash is the last part
        std::size_t len = 0;
        std::size_t digits = 0;
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') {
            len = len * 10 + static_cast<std::size_t>(name[digits] - '0');
            // Stopping as soon as the length exceeds the remaining text also keeps it from
            // overflowing on many digits.
            if (len > name.size()) return std::nullopt;
            ++digits;
        }
        if (digits == 0 || len == 0 || digits + len > name.size()) return std::nullopt;
        auto part = name.substr(digits, len);
        name.remove_prefix(digits + len);
        // A part that looks like a hash but has others after it is kept as an ordinary name.
        if (is_rust_hash(part) && name.empty()) {
            hashed = true;
            continue;
        }
        if (!first) out += "::";
        first = false;
        if (!append_legacy_part(out, part)) return std::nullopt;
    }
    // Without the hash this is a C++ name of the same shape.
    if (!hashed || first) return std::nullopt;
    return out;
}

std::optional<std::string> demangle(std::string_view name) {
    if (name.size() > kMaxDemangledName) return std::nullopt;
    auto readable = demangle_rust_legacy(name);
    if (!readable) readable = demangle_rust_v0(without_llvm_suffix(name));
    if (!readable) readable = demangle_cxx(name);
    // An empty, oversized or unchanged result counts as no result, so a caller that gets a value
    // has a text that differs from the symbol.
    if (readable && (readable->empty() || readable->size() > kMaxReadableName || *readable == name))
        return std::nullopt;
    return readable;
}

}  // namespace zorvik::exevane
