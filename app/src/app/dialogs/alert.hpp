// The message dialog: a title and a text, closed with OK.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvik::app {

namespace dialog {
struct Alert { std::string title; std::string body; };
}  // namespace dialog

namespace request {
struct Alert { std::string title; std::string body; };
}  // namespace request

}  // namespace zorvik::app
