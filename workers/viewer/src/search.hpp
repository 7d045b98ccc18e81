// The viewer's find: the background search over the viewed bytes (text:
// ASCII letters without regard to case, every other byte exact; hex: the
// bytes of a hex-pair query), run in chunks straight over the shared bytes,
// never copying them, and abandoned as soon as a newer query exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "source.hpp"
#include "zorvik/widget_ext/text_layout.hpp"

namespace zorvik::viewer {

using widget_ext::ByteMatch;
using widget_ext::LineIndex;
using widget_ext::TextMatch;
using TextMatches = std::shared_ptr<const std::vector<TextMatch>>;
using ByteMatches = std::shared_ptr<const std::vector<ByteMatch>>;

// The generation of the newest query; a search whose own generation differs
// stops at its next chunk.
using LiveGeneration = std::shared_ptr<std::atomic<std::uint64_t>>;

struct SearchRequest {
    std::string query;
    Bytes bytes;
    std::shared_ptr<LineIndex> lines;  // for line numbers of text matches; may be null
    std::uint64_t generation = 0;
    bool hex = false;
    LiveGeneration live;
};

struct SearchResults {
    TextMatches text_matches;
    ByteMatches byte_matches;
    std::uint64_t generation = 0;
    bool cancelled = false;
};

// Bytes searched between two looks at the live generation.
inline constexpr std::size_t kSearchChunk = 16u << 20;

// Every occurrence without overlap, from the start. Blocking.
SearchResults search_file(const SearchRequest& request);

// Offsets of every occurrence of `needle` in `hay` without overlap, ASCII
// letters folded when `fold`; stops (returning false) when `cancelled` says so.
bool find_all(std::string_view hay, std::string_view needle, bool fold, std::vector<std::uint64_t>& out,
              const std::function<bool()>& cancelled);

}  // namespace zorvik::viewer
