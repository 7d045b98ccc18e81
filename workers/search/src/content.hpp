// Content queries of a search: a literal needle, a regular expression or a
// hex byte sequence, compiled once per search, and the test of one file.
// Literal and regex queries read the file as lines (a zero byte in the first
// 8192 bytes makes it non-text, more than 64 MiB without a match makes it
// too large); hex queries look for the bytes anywhere. Regular expressions
// run on a linear-time engine (RE2) in UTF-8 mode, or in byte mode for whole
// words and a leading "(?-u)"; what it cannot compile (back references,
// lookaround) is an invalid regex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zorvik/search_protocol/search_protocol.hpp"

namespace zorvik::search {

using search_protocol::ContentQuery;
using search_protocol::SearchMode;

enum class ScanOutcome { Hit, NoHit, NonText, TooLarge, Unreadable };

inline constexpr std::size_t kNulWindow = 8192;
inline constexpr std::size_t kLineLimit = 64u << 20;
// The hex scan's window (at least 65,536 bytes; bigger reads are faster).
inline constexpr std::size_t kHexWindow = 1u << 20;

// A substring search over a buffer: memchr on the needle's rarest byte,
// then a compare; ASCII-folded haystacks for queries that ignore case.
class LiteralFinder {
public:
    LiteralFinder() = default;
    explicit LiteralFinder(std::string needle);
    // Position of the first occurrence at or after `from`, or npos.
    std::size_t find(const char* hay, std::size_t n, std::size_t from = 0) const;
    const std::string& needle() const { return needle_; }

private:
    std::string needle_;
    std::size_t rare_ = 0;  // offset of the byte memchr looks for
};

// What the walk knows about where a file ends, so that a read that reached
// the end needs no further read to find out: the size it saw, or that the
// file's system returns a short read from a regular file only at its end.
struct FileEnd {
    std::optional<std::uint64_t> size;
    bool short_read_is_end = false;
};

class ContentMatcher {
public:
    // The message of an "invalid_content_query" error when the query cannot be used.
    static std::expected<ContentMatcher, std::string> compile(const ContentQuery& query);

    ContentMatcher(ContentMatcher&&) noexcept;
    ContentMatcher& operator=(ContentMatcher&&) noexcept;
    ~ContentMatcher();

    // Tests one file. `follow` false opens without following a link.
    ScanOutcome scan_file(const std::string& path, bool follow = true);
    // The same for `name` inside the open folder `dirfd` (-1: `name` is a path).
    ScanOutcome scan_at(int dirfd, const char* name, bool follow, FileEnd end = {});
    ScanOutcome scan_fd(int fd, FileEnd end = {});


    struct Impl;

private:
    explicit ContentMatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The longest literal that every match of `pattern` contains; empty when
// none can be told safely. With `caseless`, letters whose case variants are
// not plain ASCII pairs end the literal.
std::string required_literal(std::string_view pattern, bool caseless, bool utf);

}  // namespace zorvik::search
