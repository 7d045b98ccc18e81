// The bookmark list and its sub-messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include "config/config.hpp"

namespace zorvik::app {

namespace dialog {
struct Bookmarks {
    std::vector<config::Bookmark> rows;
    std::size_t selected = 0;
};
}  // namespace dialog

// The sub-messages of the bookmark list.
namespace bookmarks {
struct Open { std::size_t index = 0; };
struct Remove { std::size_t index = 0; };
struct Close {};
}  // namespace bookmarks
using BookmarksMsg = std::variant<bookmarks::Open, bookmarks::Remove, bookmarks::Close>;

namespace request {
struct Bookmarks {};
}  // namespace request

}  // namespace zorvik::app
