/*
 * Cleans and splits slash-separated paths purely as text, without asking a file system. The
 * functions that return a string_view point into the caller's text, which must outlive the result.
 */
#include "zorvik/plugin_protocol/vfs_path.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace zorvik::plugin_protocol {

std::string normalize_vfs_path(std::string_view path) {
    std::size_t begin = path.find_first_not_of('/');
    // Empty or all-slash input is the root. Otherwise only the outer slashes change: "//a//b/"
    // becomes "/a//b".
    if (begin == std::string_view::npos) return "/";
    std::size_t end = path.find_last_not_of('/');
    std::string out = "/";
    out.append(path.substr(begin, end - begin + 1));
    return out;
}

std::string resolve_vfs_path(std::string_view path) {
    std::vector<std::string_view> stack;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(at, slash - at);
        if (part.empty() || part == ".") {
            // skipped
        } else if (part == "..") {
            // A ".." at the root is dropped, so the result cannot climb above "/". For
            // "/a/b/../../../c" the stack empties and the result is "/c".
            if (!stack.empty()) stack.pop_back();
        } else {
            stack.push_back(part);
        }
        at = slash + 1;
    }
    if (stack.empty()) return "/";
    std::string out;
    for (auto part : stack) {
        out.push_back('/');
        out.append(part);
    }
    return out;
}

std::string vfs_parent(std::string_view path) {
    auto slash = rfind_slash(path);
    // "/a/b" gives "/a", while "/a" and "a" both give "/".
    if (!slash || *slash == 0) return "/";
    return std::string(path.substr(0, *slash));
}

std::string_view vfs_file_name(std::string_view path) {
    auto slash = rfind_slash(path);
    if (!slash) return path;
    return path.substr(*slash + 1);
}

std::string_view trim_leading_slash(std::string_view path) {
    std::size_t begin = path.find_first_not_of('/');
    return begin == std::string_view::npos ? std::string_view() : path.substr(begin);
}

std::optional<std::size_t> rfind_slash(std::string_view text) {
    // Eight bytes at a time from the end, then the rest byte by byte.
    std::size_t end = text.size();
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    constexpr std::uint64_t kSlashes = kOnes * static_cast<unsigned char>('/');
    while (end >= 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + end - 8, 8);
        // A byte equal to '/' becomes zero, and subtracting one from it sets its high bit. A
        // borrow can mark a higher neighbour as well, so the test only tells that a slash is
        // present; the byte loop finds which one is last.
        std::uint64_t x = word ^ kSlashes;
        if (((x - kOnes) & ~x & kHighs) != 0) break;  // some byte of this word is '/'
        end -= 8;
    }
    while (end > 0) {
        --end;
        if (text[end] == '/') return end;
    }
    return std::nullopt;
}

}  // namespace zorvik::plugin_protocol
