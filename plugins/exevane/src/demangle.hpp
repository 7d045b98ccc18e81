// Readable forms of mangled symbol names: Rust (the legacy scheme by our own
// decoder, version 0 by LLVM's), then C++ (Itanium, then Microsoft).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::exevane {

// The short form of a Rust legacy name ("_ZN", "ZN" or "__ZN" followed by
// length-prefixed parts ending in an "h<hex>" hash and "E"): the parts
// joined by "::" with their "$..$" escapes decoded and the hash left out.
// Nothing when the name is not in that scheme.
std::optional<std::string> demangle_rust_legacy(std::string_view name);

// Names longer than this are shown as they are: the demanglers recurse once
// per nesting level, and a longer name could nest deeper than the stack the
// report is built on holds.
inline constexpr std::size_t kMaxDemangledName = 64 * 1024;
// A readable form longer than this is left out (substitutions let a short
// name stand for an exponentially long one).
inline constexpr std::size_t kMaxReadableName = 64 * 1024;

// The readable form of a symbol name, or nothing when no demangler knows it,
// the name or its readable form is too long, or the readable form is the
// name itself. A trailing ".llvm." suffix is ignored for Rust names.
std::optional<std::string> demangle(std::string_view name);

}  // namespace zorvik::exevane
