// The permission editor and its octal text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include <string_view>

namespace zorvik::app {

namespace dialog {
// The permission editor. `error`: the octal text does not read as mode bits.
struct Attributes {
    std::vector<std::string> paths;
    std::string octal;
    std::uint32_t bits = 0;
    bool error = false;
};
}  // namespace dialog

// The sub-messages of the attributes dialog.
namespace attributes {
struct OctalEdited { std::string text; };
struct BitsToggled { std::uint32_t mask = 0; };
struct Apply {};
struct Close {};
}  // namespace attributes
using AttributesMsg = std::variant<attributes::OctalEdited, attributes::BitsToggled, attributes::Apply,
                                   attributes::Close>;

namespace request {
// The permission editor for `paths`, starting from `mode`.
struct Attributes { std::vector<std::string> paths; std::uint32_t mode = 0; };
}  // namespace request

// The octal text of the attributes dialog as mode bits: trimmed, octal digits
// only, at most 7777; nothing otherwise.
std::optional<std::uint32_t> parse_octal_mode(std::string_view text);
// Mode bits as four octal digits ("0644").
std::string octal_mode_text(std::uint32_t bits);

}  // namespace zorvik::app
